/*
 * Checks the argument builders, the line cutting and the core lookup with plain calls, then drives
 * an App against real child processes. Most of those are small shell scripts that stand for the
 * node, written into the fixture's temp folder. Output reaches the log through reader threads at
 * no fixed time, so the tests poll until an expected line is there before they look at the rest.
 * Position in the log matters as well: several checks compare its first or last lines, which pins
 * the order of the messages.
 */
#include "supervisor.h"

#include "test_env.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vyr::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using test::has_line;
using test::poll_until;
using test::texts;

constexpr const char* TRACKER = "https://tracker.example/api";
constexpr const char* NODE_ID = "0123abcd-0000-1111-2222-333344445555";

// The value after `option` in an argument list, or "".
std::string value_after(const std::vector<std::string>& args, const std::string& option) {
    // The last argument has no value after it, so the scan stops one short; writing i + 1 on the
    // left also keeps an empty list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1];
    return "";
}

// The arguments with the (random) node id replaced by a marker.
std::vector<std::string> without_node_id(std::vector<std::string> args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--node-id") args[i + 1] = "<id>";
    return args;
}

TEST(CoreArgs, HostCommandLine) {
    Config cfg;
    cfg.host_mode = true;
    // The blanks around port, peer and secret are there to be trimmed, and the entry text passed
    // below must leave no trace in host mode.
    cfg.port = " 9555 ";
    cfg.node_id = NODE_ID;
    cfg.local_test = true;
    cfg.punch_to = " 1.2.3.4:5 ";
    cfg.secret = " s3cret ";
    EXPECT_THAT(core_args(cfg, "ignored entry", TRACKER),
                ElementsAre("--mode", "host", "--port", "9555", "--node-id", NODE_ID, "--advertise", "127.0.0.1",
                            "--punch-peer", "1.2.3.4:5", "--publish-code", "--tracker-host", TRACKER));
    // The secret travels in the environment, trimmed; a blank one not at all.
    auto env = secret_env(cfg.secret);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].name, "VYR_SECRET");
    EXPECT_EQ(env[0].value, "s3cret");
    EXPECT_TRUE(secret_env("   ").empty());

    // Only port, id and secret are set, so the expected list also pins the defaults: host mode, no
    // local test, no peer to punch.
    Config plain;
    plain.port = "not a number";  // tested as 9443 by the start, passed as typed
    plain.node_id = NODE_ID;
    plain.secret = "   ";
    EXPECT_THAT(core_args(plain, "", TRACKER),
                ElementsAre("--mode", "host", "--port", "not a number", "--node-id", NODE_ID, "--publish-code",
                            "--tracker-host", TRACKER));
}

TEST(CoreArgs, GuestCommandLine) {
    Config cfg;
    cfg.host_mode = false;
    cfg.node_id = NODE_ID;  // the saved id is not used by a guest
    struct Case {
        std::string entry;
        std::string secret;
        bool allow_lan;
        std::vector<std::string> expected;
    };
    // The first entry is a short code and comes out in capitals. The third starts with the same
    // vyr- but is too long for a code, so it must go out as a token with its case kept; it also
    // covers the proxy bound to all addresses.
    const std::vector<Case> cases = {
        {"  vyr-abcd2345 ", "", false,
         {"--node-id", "<id>", "--code", "VYR-ABCD2345", "--socks-serve", "10501", "--socks-bind", "127.0.0.1",
          "--punch-timeout", "120", "--tracker-host", TRACKER}},
        {" ABCDEFGH12345 ", "k", false,
         {"--node-id", "<id>", "--token", "ABCDEFGH12345", "--socks-serve", "10501", "--socks-bind", "127.0.0.1",
          "--punch-timeout", "120", "--tracker-host", TRACKER}},
        {"vyr-abcdefgh12345", "", true,
         {"--node-id", "<id>", "--token", "vyr-abcdefgh12345", "--socks-serve", "10501", "--socks-bind", "0.0.0.0",
          "--punch-timeout", "120", "--tracker-host", TRACKER}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        cfg.secret = c.secret;
        cfg.allow_lan = c.allow_lan;
        auto args = core_args(cfg, c.entry, TRACKER);
        EXPECT_THAT(without_node_id(args), ElementsAreArray(c.expected));
        // The marker hides the id from the list comparison, so its form is checked here: 36
        // characters is a UUID with its four hyphens. The next check shows that the saved id was
        // not used.
        EXPECT_EQ(value_after(args, "--node-id").size(), 36u);
        EXPECT_NE(value_after(args, "--node-id"), NODE_ID);
    }
}

// Reads the node's header as plain text and takes what stands between the marker and the next
// quote, so the source tree must be there when the test runs, and a new spelling of that
// declaration fails it.
TEST(CoreArgs, TrackerIsTheNodesOwnDefault) {
    // The panel cannot ask the node for its default, so both carry the same text.
    std::string header = test::read_text(std::filesystem::path(VYR_SOURCE_DIR) / "core" / "src" / "app" / "cli.h");
    const std::string marker = "DEFAULT_TRACKER_URL = \"";
    auto at = header.find(marker);
    ASSERT_NE(at, std::string::npos) << "the node's default tracker is not in core/src/app/cli.h";
    at += marker.size();
    EXPECT_EQ(header.substr(at, header.find('"', at) - at), DEFAULT_TRACKER_URL);
}

// The feeds break lines at awkward places: "tw" waits for its "o", and the carriage return after
// "three" is held until its line feed comes with the next feed. The byte C3 needs a continuation
// byte after it and 28 is none, so that whole line is dropped, while the empty line before it is
// kept. A carriage return inside a line, as in the last one, stays.
TEST(LineSplitter, CutsLinesLikeTheNodeWritesThem) {
    std::vector<std::string> lines;
    LineSplitter s([&](std::string l) { lines.push_back(std::move(l)); });
    s.feed("one\r\ntw");
    s.feed("o\n\nbad \xC3\x28 line\nthree\r");
    s.feed("\nfour\rfive");
    s.finish();
    EXPECT_THAT(lines, ElementsAre("one", "two", "", "three", "four\rfive"));

    lines.clear();
    LineSplitter t([&](std::string l) { lines.push_back(std::move(l)); });
    t.feed("last\r");
    t.finish();
    EXPECT_THAT(lines, ElementsAre("last\r"));  // only a line feed ends a line
}

class CoreLocation : public test::TempHome {};

TEST_F(CoreLocation, BesideThePanelThenTheFallbackThenTheBareName) {
    auto panel = dir / "bin" / "vyr_gui";
    auto fallback = dir / "dev" / "vyr_core";
    std::filesystem::create_directories(panel.parent_path());
    std::filesystem::create_directories(fallback.parent_path());

    EXPECT_EQ(locate_core(panel, fallback), std::filesystem::path("vyr_core"));
    // An empty file without the execute right is enough, because the lookup asks only whether the
    // path exists.
    test::write_text(fallback, "");
    // This needs a working directory without a vyr_core in it, as the bare name would win over the
    // fallback there.
    EXPECT_EQ(locate_core(panel, fallback), fallback);
    test::write_text(panel.parent_path() / "vyr_core", "");
    EXPECT_EQ(locate_core(panel, fallback), panel.parent_path() / "vyr_core");
    EXPECT_EQ(locate_core(std::nullopt, std::nullopt), std::filesystem::path("vyr_core"));
}

// --- the supervisor with real processes -------------------------------------------------------

class Supervisor : public test::TempHome {
protected:
    // A stand-in node that reports what it was given and how it was started, then ends.
    std::filesystem::path recorder() {
        // Each argument gets a line of its own with a prefix, so one that contains blanks is seen
        // to arrive whole. The secret goes to a file beside the script, with "unset" for a missing
        // variable, which keeps it apart from an empty one. read fails at once when stdin is at
        // its end. The last printf leaves out the line feed to test that the reader hands over an
        // unfinished line.
        return script("recorder.sh",
                      "for a in \"$@\"; do echo \"arg:$a\"; done\n"
                      "printf '%s' \"${VYR_SECRET-unset}\" > \"$(dirname \"$0\")/secret-seen\"\n"
                      "if read x; then echo stdin-open; else echo stdin-closed; fi\n"
                      "echo on-stderr >&2\n"
                      "printf 'last line without line feed'\n");
    }

    std::vector<std::string> args_seen(const App& app) {
        std::vector<std::string> out;
        // The prefix arg: is four characters long, hence substr(4). Order in the log is the order
        // of the arguments, as they all come through the same pipe.
        for (const auto& t : texts(app))
            if (t.rfind("arg:", 0) == 0) out.push_back(t.substr(4));
        return out;
    }

    // Call this before looking at the script's output: until the exit line is there, lines may
    // still be on their way from the reader threads.
    bool exited(App& app) {
        return poll_until(app, [&] { return has_line(app, "[ui] core exited"); });
    }
};

TEST_F(Supervisor, GuestIsStartedWithSeparateArgumentsAndEveryLineArrives) {
    App app(options(recorder()));
    app.config.host_mode = false;
    // The outer blanks are trimmed, but the inner ones must survive as part of a single argument,
    // which would fail if the command line went through a shell that splits words.
    app.entry_text = " token with spaces ";
    std::vector<bool> tray;
    app.on_running_changed = [&](bool r) { tray.push_back(r); };

    app.start();
    EXPECT_EQ(app.status, "Running");
    EXPECT_TRUE(app.running);
    ASSERT_TRUE(exited(app)) << ::testing::PrintToString(texts(app));

    EXPECT_THAT(without_node_id(args_seen(app)),
                ElementsAre("--node-id", "<id>", "--token", "token with spaces", "--socks-serve", "10501",
                            "--socks-bind", "127.0.0.1", "--punch-timeout", "120", "--tracker-host",
                            "http://127.0.0.1:9"));
    EXPECT_TRUE(has_line(app, "stdin-closed"));
    EXPECT_TRUE(has_line(app, "on-stderr"));
    EXPECT_TRUE(has_line(app, "last line without line feed"));
    // The exit line has to be the very last one, so what is still in the pipes when the process
    // ends must be logged before the exit is reported.
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] core exited", Level::Warn}));
    EXPECT_FALSE(app.running);
    EXPECT_FALSE(app.has_child());
    EXPECT_EQ(app.status, "Idle");
    // One call for the start and one for the end; a repeated notice without a change would make
    // the list longer.
    EXPECT_THAT(tray, ElementsAre(true, false));
    // The log view starts afresh with the start.
    EXPECT_EQ(app.log_lines.front(), (LogLine{"[ui] started (guest)", Level::Info}));
    EXPECT_EQ(app.log_lines[1], (LogLine{"[ui] guest: if the host is on THIS machine, its token must be from a "
                                         "Local-test host",
                                         Level::Warn}));
}

TEST_F(Supervisor, EveryGuestStartHasItsOwnNodeId) {
    App app(options(recorder()));
    app.config.host_mode = false;
    app.entry_text = "127.0.0.1-token";
    app.start();
    ASSERT_TRUE(exited(app));
    EXPECT_THAT(texts(app), Not(::testing::Contains(HasSubstr("[ui] guest: if the host"))));
    auto first = value_after(args_seen(app), "--node-id");
    app.start();
    ASSERT_TRUE(exited(app));
    // value_after returns the first match, so this reads the second id only because the new start
    // has cleared the log of the first run.
    auto second = value_after(args_seen(app), "--node-id");
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(second.size(), 36u);
    EXPECT_NE(first, second);
}

TEST_F(Supervisor, HostStartPassesTheSettingsAndExplainsLocalTest) {
    App app(options(recorder()));
    app.config.host_mode = true;
    app.config.port = std::to_string(0);  // binding port 0 always works
    app.config.secret = "s";
    app.start();
    ASSERT_TRUE(exited(app));
    EXPECT_THAT(args_seen(app), ElementsAre("--mode", "host", "--port", "0", "--node-id", app.config.node_id,
                                            "--publish-code", "--tracker-host", "http://127.0.0.1:9"));
    // Read from the script's file, not from the log, and free of a line feed because the script
    // writes it with printf.
    EXPECT_EQ(test::read_text(dir / "secret-seen"), "s");
    EXPECT_THAT(std::vector<LogLine>(app.log_lines.begin(), app.log_lines.begin() + 3),
                ElementsAre(LogLine{"[ui] started (host)", Level::Info},
                            LogLine{"[ui] local test: OFF -> token advertises the public IP", Level::Warn},
                            LogLine{"[ui] same-machine test needs 'Local test (127.0.0.1)' ticked before Start",
                                    Level::Warn}));

    // The same App is started again after its node ended by itself, so this also shows that an
    // exit leaves it ready for another start.
    app.config.local_test = true;
    app.start();
    ASSERT_TRUE(exited(app));
    EXPECT_EQ(app.log_lines[1], (LogLine{"[ui] local test: ON -> token advertises 127.0.0.1", Level::Info}));
}

// The script does not pass its own arguments on, which is how the node comes to run without
// options. exec puts the node in the shell's place, so the process the panel watches is the node
// itself.
TEST_F(Supervisor, RealCoreThatEndsByItselfIsNoticed) {
    // With no options the node prints its banner and ends.
    App app(options(script("core.sh", std::string("exec '") + test::core_path() + "'\n")));
    app.config.host_mode = false;
    app.entry_text = "x";
    app.start();
    ASSERT_TRUE(exited(app)) << ::testing::PrintToString(texts(app));
    EXPECT_TRUE(has_line(app, "=== VYR Core v0.1 ==="));
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] core exited", Level::Warn}));
    EXPECT_EQ(app.status, "Idle");
}

// exec matters in the script: without it the sleep would be a child of the shell and could outlive
// it, holding the pipes open. Waiting for "ready" makes sure the script is really running before
// it is stopped.
TEST_F(Supervisor, StopEndsTheNodeAndAlwaysSaysStopped) {
    App app(options(script("sleeper.sh", "echo ready\nexec sleep 60\n")));
    app.config.host_mode = false;
    app.entry_text = "x";
    app.start();
    ASSERT_TRUE(poll_until(app, [&] { return has_line(app, "ready"); }));
    EXPECT_TRUE(app.has_child());

    app.stop();
    EXPECT_FALSE(app.has_child());
    EXPECT_FALSE(app.running);
    EXPECT_EQ(app.status, "Idle");
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] stopped", Level::Info}));
    // A later poll must not report the end of a node that was stopped on request as an exit of its
    // own.
    app.poll_core();
    EXPECT_FALSE(has_line(app, "[ui] core exited"));

    app.stop();  // nothing runs: still logged
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] stopped", Level::Info}));
    // Two stops leave two equal lines, so the one before the last is checked too; the last alone
    // could still be from the first stop.
    EXPECT_EQ(app.log_lines[app.log_lines.size() - 2], (LogLine{"[ui] stopped", Level::Info}));
}

TEST_F(Supervisor, StartWhileRunningChangesNothing) {
    App app(options(script("sleeper.sh", "echo ready\nexec sleep 60\n")));
    app.config.host_mode = false;
    app.entry_text = "x";
    app.start();
    ASSERT_TRUE(poll_until(app, [&] { return has_line(app, "ready"); }));
    // Both are copies taken after "ready", when the script has nothing more to print, so any
    // difference later comes from the second start.
    auto file_before = test::read_text(settings_file());
    auto lines_before = app.log_lines;

    // A start normally saves the settings before its checks. This change would then show up in the
    // file, so the test fails if the test for a running node comes after the save.
    app.config.secret = "changed";
    app.start();
    EXPECT_EQ(test::read_text(settings_file()), file_before);
    EXPECT_EQ(app.log_lines, lines_before);
    app.on_exit();  // saves, ends the node
    EXPECT_FALSE(app.has_child());
    EXPECT_THAT(test::read_text(settings_file()), HasSubstr("\"secret\": \"changed\""));
}

TEST_F(Supervisor, FailedStartsSayWhyAndSpawnNothing) {
    auto not_executable = dir / "plain-file";
    // The file exists, so it passes the check for a missing core, and the failure comes only when
    // the system refuses to execute it.
    test::write_text(not_executable, "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::filesystem::path core;
        std::string entry;
        std::string status;
        std::string line;
    };
    // Each case gets past the checks before its own: the guest without a target has a working
    // core, so only its blank entry can stop it, and the other two have a target that is not
    // blank.
    const std::vector<Case> cases = {
        {"core missing", dir / "no-such-core", "x", "Error: core not found",
         "[ui] core not found: " + (dir / "no-such-core").string()},
        {"guest without a target", recorder(), "   ", "Error: token required", "[ui] guest mode needs an invite token"},
        {"core not executable", not_executable, "x", "Error: Permission denied (os error 13)",
         "[ui] spawn failed: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app(options(c.core));
        app.config.host_mode = false;
        app.entry_text = c.entry;
        // Removed after the App is built, so that finding the file again below proves this start
        // wrote it.
        std::filesystem::remove(settings_file());
        app.start();
        EXPECT_EQ(app.status, c.status);
        EXPECT_EQ(app.log_lines.back(), (LogLine{c.line, Level::Err}));
        EXPECT_FALSE(app.has_child());
        EXPECT_FALSE(app.running);
        EXPECT_TRUE(std::filesystem::exists(settings_file()));  // saved before the checks
    }
}

TEST_F(Supervisor, BusyUdpPortStopsAHostStart) {
    // Takes a port and keeps it. The address has port 0, so the system picks a free one, and
    // getsockname reads back which. Binding to all addresses makes it clash with a bind to any
    // single IPv4 address as well.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    App app(options(recorder()));
    app.config.host_mode = true;
    // The sign and the blanks must not hide the number: the message below has to name the same
    // port.
    app.config.port = " +" + std::to_string(port) + " ";
    // The socket must stay open until start returns; closed earlier, the port would be free and
    // the host would be spawned.
    app.start();
    ::close(fd);

    EXPECT_EQ(app.status, "Error: port busy");
    // An ASSERT, because with fewer than two lines the index size() - 2 below would wrap around.
    // The error comes first and the advice after it, so they are the last two lines.
    ASSERT_GE(app.log_lines.size(), 2u);
    EXPECT_EQ(app.log_lines[app.log_lines.size() - 2],
              (LogLine{fmt::format("[ui] UDP port {} is busy (Address already in use (os error 98)) - another VYR "
                                   "instance may be running",
                                   port),
                       Level::Err}));
    EXPECT_EQ(app.log_lines.back(),
              (LogLine{"[ui] close the other instance (tray -> Exit) or change the port", Level::Warn}));
    EXPECT_FALSE(app.has_child());
}

}  // namespace
}  // namespace vyr::gui
