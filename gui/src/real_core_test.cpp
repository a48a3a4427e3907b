// The panel against the real node: a tracker and a host on loopback, the host started by the
// supervisor, the node list fetched through the node and pinged.
#include "supervisor.h"

#include "test_env.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vyr::gui {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::has_line;
using test::poll_until;

using namespace std::chrono_literals;

constexpr const char* SECRET = "s3cret";
constexpr const char* HOST_ID = "44444444-3333-4444-5555-666666666666";

std::uint16_t free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A node process whose lines are collected as they arrive; killed when the test ends.
class NodeProcess {
public:
    explicit NodeProcess(std::vector<std::string> args) {
        args.insert(args.begin(), test::core_path());
        auto spawned = platform::spawn_piped(args);
        if (!spawned) throw std::runtime_error(spawned.error());
        auto [tx, rx] = make_channel<std::string>();
        start_line_reader(std::move(spawned->out), tx);
        start_line_reader(std::move(spawned->err), std::move(tx));
        child_ = std::move(spawned->child);
        rx_.emplace(std::move(rx));
    }
    ~NodeProcess() { child_.terminate_and_wait(); }

    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& l : rx_->take_all()) lines_.push_back(std::move(l));
            for (const auto& l : lines_)
                if (l.find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string text() const { return ::testing::PrintToString(lines_); }

private:
    platform::ChildProcess child_;
    std::optional<Receiver<std::string>> rx_;
    std::vector<std::string> lines_;
};

class RealNode : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        tracker_port = free_port(SOCK_STREAM);
        tracker_url = "http://127.0.0.1:" + std::to_string(tracker_port);
        tracker.emplace(std::vector<std::string>{"--mode", "tracker", "--port", std::to_string(tracker_port),
                                                 "--secret", SECRET});
        ASSERT_TRUE(tracker->wait_for("[TRACKER] listening on", 10s)) << tracker->text();
    }

    AppOptions real_options() const {
        auto o = options();
        o.tracker_url = tracker_url;
        return o;
    }

    static void wait_for_list(App& app) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (app.fetching_nodes() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            app.poll_nodes();
        }
        ASSERT_FALSE(app.fetching_nodes());
    }

    std::uint16_t tracker_port = 0;
    std::string tracker_url;
    std::optional<NodeProcess> tracker;
};

TEST_F(RealNode, NodeListShowsTheRegisteredHostWithItsRoundTrip) {
    const auto host_port = free_port(SOCK_DGRAM);
    NodeProcess host({"--mode", "host", "--port", std::to_string(host_port), "--node-id", HOST_ID,
                      "--no-reflexive", "--advertise", "127.0.0.1", "--secret", SECRET, "--tracker-host",
                      tracker_url});
    ASSERT_TRUE(host.wait_for("[TRACKER] registered on", 20s)) << host.text();

    App app(real_options());
    app.config.secret = SECRET;
    app.refresh_nodes();
    wait_for_list(app);
    ASSERT_EQ(app.tracker_nodes.size(), 1u) << tracker->text();
    const auto& row = app.tracker_nodes.front();
    EXPECT_EQ(row.title, HOST_ID);
    EXPECT_EQ(row.role, "host");
    EXPECT_EQ(row.target, "127.0.0.1:" + std::to_string(host_port));
    ASSERT_TRUE(row.rtt_ms.has_value()) << "the host answers PING with PONG";
    EXPECT_LT(*row.rtt_ms, 800u);

    // A wrong secret: the tracker refuses, the node says so on stderr, the list empties.
    app.config.secret = "wrong";
    app.refresh_nodes();
    wait_for_list(app);
    EXPECT_THAT(app.tracker_nodes, IsEmpty());
}

TEST_F(RealNode, SupervisedHostPublishesItsTokenAndStops) {
    const auto host_port = free_port(SOCK_DGRAM);
    App app(real_options());
    app.config.host_mode = true;
    app.config.port = std::to_string(host_port);
    app.config.local_test = true;
    app.config.secret = SECRET;
    app.start();
    ASSERT_EQ(app.status, "Running") << ::testing::PrintToString(test::texts(app));
    ASSERT_TRUE(poll_until(app, [&] { return !app.config.recent_tokens.empty(); }, 20s))
        << ::testing::PrintToString(test::texts(app));

    const std::string token = app.config.recent_tokens.front();
    EXPECT_TRUE(has_line(app, "[TOKEN] " + token));
    EXPECT_TRUE(has_line(app, fmt::format("[NODE] listening on 0.0.0.0:{}  NodeID={}", host_port, app.config.node_id)));
    EXPECT_THAT(test::read_text(settings_file()), HasSubstr(token));
    // The published token is in the settings, not in the log file.
    std::filesystem::path log;
    for (const auto& e : std::filesystem::directory_iterator(logs())) log = e.path();
    EXPECT_THAT(test::read_text(log), HasSubstr("[TOKEN] " + token.substr(0, 8) + "..."));
    EXPECT_THAT(test::read_text(log), Not(HasSubstr(token)));
    // Without a short-code service the claim fails, and the line says so in red.
    ASSERT_TRUE(poll_until(app, [&] { return has_line(app, "[CODE] claim failed: claim: no code in response"); }, 15s));
    for (const auto& l : app.log_lines) {
        if (l.text.rfind("[CODE] claim failed", 0) == 0) {
            EXPECT_EQ(l.level, Level::Err);
        }
    }

    app.stop();
    EXPECT_FALSE(app.running);
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] stopped", Level::Info}));
    EXPECT_EQ(platform::udp_bind_error(host_port), std::nullopt) << "the node is gone and its port free";
    EXPECT_EQ(app.access_code(), std::nullopt);
}

// Two panels on one machine, each with its own settings, both pointed at the user's own tracker
// through the setting: the first starts a host, the second lists it. The stand-in for the
// built-in tracker is a closed port, so only the setting can make this work.
TEST_F(RealNode, TrackerSettingCarriesAHostIntoAnotherPanelsList) {
    const auto host_port = free_port(SOCK_DGRAM);
    App host_panel(options());
    host_panel.config.host_mode = true;
    host_panel.config.port = std::to_string(host_port);
    host_panel.config.local_test = true;
    host_panel.config.secret = SECRET;
    host_panel.config.tracker = tracker_url;
    host_panel.start();
    ASSERT_EQ(host_panel.status, "Running");
    auto registered = [&] {
        for (const auto& l : host_panel.log_lines)
            if (l.text.find("[TRACKER] registered on") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(poll_until(host_panel, registered, 20s))
        << ::testing::PrintToString(test::texts(host_panel));

    // The second panel: a settings folder of its own.
    std::filesystem::create_directories(dir / "second");
    ::setenv("XDG_CONFIG_HOME", (dir / "second").c_str(), 1);
    auto second_options = options();
    second_options.logs_dir = dir / "second-logs";
    App guest_panel(second_options);
    EXPECT_NE(guest_panel.config.node_id, host_panel.config.node_id);
    guest_panel.config.host_mode = false;
    guest_panel.config.secret = SECRET;
    guest_panel.config.tracker = tracker_url;
    guest_panel.tracker_changed();
    wait_for_list(guest_panel);
    ASSERT_EQ(guest_panel.tracker_nodes.size(), 1u) << tracker->text();
    EXPECT_EQ(guest_panel.tracker_nodes.front().title, host_panel.config.node_id);
    EXPECT_EQ(guest_panel.tracker_nodes.front().target, "127.0.0.1:" + std::to_string(host_port));

    // The probe asks without the secret: this tracker answers, but keeps its list to holders.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (guest_panel.checking_tracker() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        guest_panel.poll_tracker_check();
    }
    EXPECT_EQ(guest_panel.tracker_check.state, TrackerCheck::State::Refused) << guest_panel.tracker_check.error;
    host_panel.stop();
}

TEST_F(RealNode, TrackerProbeThroughTheRealNode) {
    const auto open_port = free_port(SOCK_STREAM);
    const std::string open_url = "http://127.0.0.1:" + std::to_string(open_port);
    NodeProcess open_tracker({"--mode", "tracker", "--port", std::to_string(open_port)});
    ASSERT_TRUE(open_tracker.wait_for("[TRACKER] listening on", 10s)) << open_tracker.text();
    EXPECT_EQ(probe_tracker(test::core_path(), open_url), (TrackerCheck{TrackerCheck::State::Ok, open_url, 0, ""}));

    auto refused = probe_tracker(test::core_path(), tracker_url);  // the fixture's tracker has a secret
    EXPECT_EQ(refused.state, TrackerCheck::State::Refused) << refused.error;

    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
    auto down = probe_tracker(test::core_path(), nowhere);
    EXPECT_EQ(down.state, TrackerCheck::State::Failed);
    EXPECT_FALSE(down.error.empty());
}

// The panel is killed (no chance to stop its node): the node goes with it and frees its port.
// The secret never shows in the node's command line nor stays in its environment.
TEST_F(RealNode, NodeEndsWhenThePanelIsKilled) {
    // Orphans of the killed panel come to this process, which can then see them end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto host_port = free_port(SOCK_DGRAM);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t panel = ::fork();
    ASSERT_GE(panel, 0);
    if (panel == 0) {
        ::close(ready[0]);
        App app(options());
        app.config.host_mode = true;
        app.config.port = std::to_string(host_port);
        app.config.local_test = true;
        app.config.secret = SECRET;
        app.config.tracker = tracker_url;
        app.start();
        char ok = app.status == "Running" ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');

    // The panel's node: the process whose parent is the panel.
    pid_t node = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (node == 0 && std::chrono::steady_clock::now() < deadline) {
        if (DIR* d = ::opendir("/proc")) {
            while (dirent* e = ::readdir(d)) {
                pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
                if (pid <= 0) continue;
                auto stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
                auto close_paren = stat.rfind(')');
                if (close_paren == std::string::npos) continue;
                int ppid = 0;
                char state = 0;
                if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == panel)
                    node = pid;
            }
            ::closedir(d);
        }
        if (node == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(node, 0);
    // Bound and registered: the node is fully up.
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!platform::udp_bind_error(host_port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(platform::udp_bind_error(host_port).has_value()) << "the node holds its port";

    const std::string proc = "/proc/" + std::to_string(node);
    auto cmdline = test::read_text(proc + "/cmdline");
    EXPECT_THAT(cmdline, HasSubstr("--mode"));
    EXPECT_THAT(cmdline, Not(HasSubstr(SECRET)));
    EXPECT_THAT(test::read_text(proc + "/environ"), Not(HasSubstr(SECRET)));

    ASSERT_EQ(::kill(panel, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(panel, &status, 0), panel);

    // The node ends (and, an orphan now, is reaped here).
    bool ended = false;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(node, &status, WNOHANG);
        if (r == node) ended = true;
        else std::this_thread::sleep_for(20ms);
    }
    if (!ended) ::kill(node, SIGKILL);
    ASSERT_TRUE(ended) << "the node outlived its panel";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(platform::udp_bind_error(host_port), std::nullopt) << "its port is free again";
}

// The same for a child that writes nothing, so that no broken pipe can end it either: only the
// parent-death signal does.
TEST(ChildLifetime, AQuietChildEndsWhenThePanelIsKilled) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t panel = ::fork();
    ASSERT_GE(panel, 0);
    if (panel == 0) {
        ::close(ready[0]);
        auto spawned = platform::spawn_piped({"/bin/sleep", "300"});
        pid_t child = 0;
        if (spawned) {
            // The handle keeps the process id; the panel is about to die anyway.
            child = static_cast<pid_t>(std::stoi(std::string(
                test::read_text("/proc/self/task/" + std::to_string(::getpid()) + "/children"))));
        }
        (void)!::write(ready[1], &child, sizeof child);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(ready[0]);
    ASSERT_GT(child, 0);

    ASSERT_EQ(::kill(panel, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(panel, &status, 0), panel);
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(child, &status, WNOHANG) == child) ended = true;
        else std::this_thread::sleep_for(20ms);
    }
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_TRUE(ended) << "the child outlived its panel";
}

}  // namespace
}  // namespace vyr::gui
