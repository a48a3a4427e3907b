#include "app.h"

#include "test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyr::gui {
namespace {

using ::testing::ElementsAre;
using test::has_line;

// 63 bytes, above the 41 that push_line asks for; a different fill character gives a different
// token.
std::string token(char c) { return "eyJ" + std::string(60, c); }

class AppLog : public test::TempHome {};

TEST_F(AppLog, PublishedTokensAreKeptNewestFirstFiveAtMost) {
    App app(options());
    // Pushed oldest first, so the expected list runs backwards from E to A.
    for (char c : std::string("ABCDE")) app.push_line("[TOKEN] " + token(c), Level::Info);
    EXPECT_THAT(app.config.recent_tokens, ElementsAre(token('E'), token('D'), token('C'), token('B'), token('A')));

    app.push_line("[TOKEN]   " + token('F') + "  ", Level::Info);  // a sixth pushes out the oldest
    EXPECT_THAT(app.config.recent_tokens, ElementsAre(token('F'), token('E'), token('D'), token('C'), token('B')));
    // Nothing here saves explicitly, so the file can match only if push_line saved after the sixth
    // token.
    auto saved = parse_config(test::read_text(settings_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->recent_tokens, app.config.recent_tokens);

    // A repeated token changes neither the order nor the file.
    std::filesystem::remove(settings_file());
    app.push_line("[TOKEN] " + token('C'), Level::Info);
    EXPECT_THAT(app.config.recent_tokens, ElementsAre(token('F'), token('E'), token('D'), token('C'), token('B')));
    // The file was removed beforehand, so any save would have brought it back.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // Not tokens: too short, a space inside, a non-ASCII character, no prefix.
    app.push_line("[TOKEN] " + std::string(40, 'x'), Level::Info);
    // 61 bytes in total, long enough that only the space can be the reason for refusal. The
    // 40-byte text above is one short of the minimum.
    app.push_line("[TOKEN] " + std::string(30, 'x') + " " + std::string(30, 'y'), Level::Info);
    app.push_line("[TOKEN] " + std::string(50, 'x') + "ё", Level::Info);
    // Without the space after the bracket the line does not match TOKEN_PREFIX at all.
    app.push_line("[TOKEN]" + std::string(50, 'x'), Level::Info);
    EXPECT_EQ(app.config.recent_tokens.front(), token('F'));
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(AppLog, LinesKeepTheirTextAndGetTheirLevel) {
    App app(options());
    // Drops the lines logged by the constructor, so that ElementsAre sees only the five pushed
    // here.
    app.log_lines.clear();
    app.push_line("[PUNCH] FAILED: no answer", Level::Info);
    app.push_line("[!] bad", Level::Info);
    app.push_line("[ui] core exited", Level::Warn);
    app.push_line("[PUNCH] timeout", Level::Info);
    app.push_line("[UDP] ok", Level::Info);
    // Lines pushed as Info are raised by their text: FAILED and "[!]" to Err, timeout to Warn. The
    // one pushed as Warn stays Warn.
    EXPECT_THAT(app.log_lines, ElementsAre(LogLine{"[PUNCH] FAILED: no answer", Level::Err},
                                           LogLine{"[!] bad", Level::Err}, LogLine{"[ui] core exited", Level::Warn},
                                           LogLine{"[PUNCH] timeout", Level::Warn}, LogLine{"[UDP] ok", Level::Info}));
}

TEST(AccessCode, NewestValidCodeLineWins) {
    auto info = [](std::string t) { return LogLine{std::move(t), Level::Info}; };
    EXPECT_EQ(find_access_code({}), std::nullopt);
    // The vector is oldest first, so the last element is the newest.
    EXPECT_EQ(find_access_code({info("[CODE] VYR-ABCD2345"), info("[CODE] VYR-ZZZZ9999")}), "VYR-ZZZZ9999");
    // Spaces around the line and around the code are trimmed, 12 characters is the upper limit,
    // and the missing "VYR-" is added to the result.
    EXPECT_EQ(find_access_code({info("  [CODE]   ABCD23456789  ")}), "VYR-ABCD23456789");
    // Newer lines that fail the test do not hide an older valid one.
    EXPECT_EQ(find_access_code({info("[CODE] VYR-ABCD2345"), info("[CODE] VYR-abcd2345"), info("[CODE] VYR-ABC"),
                                info("[CODE] x -> токен получен (300 симв.)"), info("[CODE] ABCDEFGH123456"),
                                info("[CODE]VYR-ZZZZ9999")}),
              "VYR-ABCD2345");
}

TEST_F(AppLog, ModeTabsAreLockedWhileANodeRuns) {
    // The script stays alive for 60 seconds, far longer than the test, so the node is surely
    // running when the switch is tried. With exec, sleep takes over the shell's process and is
    // what stop ends.
    App app(options(script("sleeper.sh", "echo ready\nexec sleep 60\n")));
    app.config.host_mode = false;
    // A guest start needs a non-blank target; the text itself does not matter to the script.
    app.entry_text = "x";
    app.switch_mode(true);
    EXPECT_TRUE(app.config.host_mode);
    EXPECT_TRUE(parse_config(test::read_text(settings_file()))->host_mode);
    // Back to guest mode, where start makes no UDP port check that a busy port on the test machine
    // could fail.
    app.switch_mode(false);
    app.start();
    app.switch_mode(true);
    EXPECT_FALSE(app.config.host_mode);
    // The warning is certain to be last: the script's "ready" line enters the log only through
    // poll_core or stop's pending-exit path, and neither has run.
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] сначала останови соединение", Level::Warn}));
    app.stop();
}

class HostSelection : public test::TempHome {};

TEST_F(HostSelection, AddingHostsLabelsThemAndSelectsThem) {
    App app(options());
    app.add_host_open = true;

    app.add_host_input = "   ";
    // Blank input is refused before anything changes, so the input row stays open.
    EXPECT_FALSE(app.add_host());
    EXPECT_TRUE(app.add_host_open);

    app.add_host_input = "  vyr-abcd2345 ";
    EXPECT_TRUE(app.add_host());
    EXPECT_FALSE(app.add_host_open);
    EXPECT_EQ(app.add_host_input, "");
    // Trimmed but not upper-cased; only the label shows capitals.
    EXPECT_EQ(app.entry_text, "vyr-abcd2345");
    EXPECT_EQ(app.selected_host, "vyr-abcd2345");
    EXPECT_EQ(app.log_lines.back().text, "[ui] выбран хост по токену/коду");

    const std::string tok = token('T');
    app.add_host_input = tok;
    app.add_host();
    app.add_host_input = "0123abcd-0000-1111-2222-333344445555@10.1.2.3:9443";
    app.add_host();
    EXPECT_EQ(app.config.punch_to, "10.1.2.3:9443");
    EXPECT_EQ(app.entry_text, tok);  // an address leaves the guest's target alone
    EXPECT_EQ(app.log_lines.back().text, "[ui] выбран хост 0123abcd-0000-1111-2222-333344445555@10.1.2.3:9443");
    app.add_host_input = tok;  // again: moves to the front, once
    app.add_host();

    // Four adds leave three rows, because the repeated token was erased before it was inserted
    // again. Its label holds the first 10 characters: "eyJ" and seven T.
    EXPECT_THAT(app.saved_hosts,
                ElementsAre(NodeRow{"токен · eyJTTTTTTT…", "токен", tok, std::nullopt},
                            NodeRow{"узел · 0123abcd", "узел", "0123abcd-0000-1111-2222-333344445555@10.1.2.3:9443",
                                    std::nullopt},
                            NodeRow{"код · VYR-ABCD2345", "код", "vyr-abcd2345", std::nullopt}));
    // Selecting the token last cleared the address set by the node before it.
    EXPECT_EQ(app.config.punch_to, "");
    auto saved = parse_config(test::read_text(settings_file()));
    EXPECT_EQ(saved->last_host, tok);
}

TEST_F(HostSelection, RemovingTheSelectedHostKeepsTheLastHostSetting) {
    App app(options());
    app.add_host_input = "AB12";
    app.add_host();
    app.remove_saved_host("AB12");
    EXPECT_TRUE(app.saved_hosts.empty());
    EXPECT_EQ(app.selected_host, std::nullopt);
    // add_host stored this value, and removal touches only the list and the highlight.
    EXPECT_EQ(app.config.last_host, "AB12");
}

TEST_F(HostSelection, TrackerNodeSetsThePunchTargetNotTheGuestsTarget) {
    App app(options());
    app.entry_text = "VYR-ABCD2345";
    // Two rows share a title but not an address, which shows which of them the lookup takes.
    app.tracker_nodes = {{"node-one-0000", "host", "10.0.0.1:9443", 12},
                         {"node-two-0000", "host", "10.0.0.2:9443", std::nullopt},
                         {"node-one-0000", "host", "10.0.0.3:9443", std::nullopt}};
    app.select_tracker_node("node-one-0000");
    EXPECT_EQ(app.selected_host, "node-one-0000");
    EXPECT_EQ(app.config.last_host, "node-one-0000@10.0.0.3:9443");  // the last row of that id
    EXPECT_EQ(app.config.punch_to, "10.0.0.3:9443");
    EXPECT_EQ(app.entry_text, "VYR-ABCD2345");
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] выбран узел node-one-0000", Level::Info}));
    EXPECT_EQ(parse_config(test::read_text(settings_file()))->punch_to, "10.0.0.3:9443");

    // The target need not be in saved_hosts. Having no '@', it becomes the guest's target and
    // clears the punch address chosen above.
    app.select_saved_host("AB12");
    EXPECT_EQ(app.entry_text, "AB12");
    EXPECT_EQ(app.config.punch_to, "");
    EXPECT_EQ(app.selected_host, "AB12");
}

TEST_F(HostSelection, LastHostIsRestoredAtStartup) {
    const std::string tok = token('R');
    // "older" would be the startup default for entry_text; the last host must replace it.
    write_settings(R"({"host_mode": false, "secret": "", "port": "9443", "recent_tokens": ["older"],
                      "last_host": ")" + tok + R"("})");
    App app(options());
    EXPECT_THAT(app.saved_hosts, ElementsAre(NodeRow{"токен · последний", "последний", tok, std::nullopt}));
    EXPECT_EQ(app.selected_host, tok);
    EXPECT_EQ(app.entry_text, tok);
    EXPECT_EQ(app.log_lines.back(), (LogLine{"[ui] восстановлен узел " + tok, Level::Info}));

    // No punch_to is given here, so finding it in the file at the end proves that the constructor
    // saves after restoring the host.
    write_settings(R"({"host_mode": true, "secret": "", "port": "9443", "recent_tokens": [],
                      "last_host": "0123abcd-0000@10.0.0.9:9443"})");
    App node(options());
    EXPECT_THAT(node.saved_hosts, ElementsAre(NodeRow{"узел · 0123abcd", "последний", "0123abcd-0000@10.0.0.9:9443",
                                                      std::nullopt}));
    EXPECT_EQ(node.config.punch_to, "10.0.0.9:9443");
    // With no recent tokens and an address as last host, nothing fills the guest's target.
    EXPECT_EQ(node.entry_text, "");
    EXPECT_EQ(parse_config(test::read_text(settings_file()))->punch_to, "10.0.0.9:9443");
}

}  // namespace
}  // namespace vyr::gui
