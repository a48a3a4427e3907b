#include "config.h"

#include "test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <set>
#include <atomic>

namespace vyr::gui {
namespace {

using test::read_text;
using ::testing::MatchesRegex;

constexpr const char* REQUIRED_ONLY =
    R"({"host_mode": false, "secret": "s3", "port": "9555", "recent_tokens": ["a", "b"]})";

const std::regex UUID_FORM("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

class ConfigFile : public test::TempHome {};

struct LoadCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    Config expected;                  // node_id is checked separately
    std::optional<std::string> warning;
    bool keeps_node_id = false;
};

Config with(std::function<void(Config&)> edit) {
    Config c;
    edit(c);
    return c;
}

const Config REQUIRED_ONLY_CONFIG = with([](Config& c) {
    c.host_mode = false;
    c.secret = "s3";
    c.port = "9555";
    c.recent_tokens = {"a", "b"};
});

TEST_F(ConfigFile, LoadingTakesWhatIsUsableAndDefaultsTheRest) {
    const std::string id = "0123abcd-0000-1111-2222-333344445555";
    const std::vector<LoadCase> cases = {
        {"no file", std::nullopt, Config{}, std::nullopt},
        {"empty object lacks the required keys", "{}", Config{}, std::nullopt},
        {"only the required keys", REQUIRED_ONLY, REQUIRED_ONLY_CONFIG, std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(REQUIRED_ONLY), REQUIRED_ONLY_CONFIG, std::nullopt},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(REQUIRED_ONLY), REQUIRED_ONLY_CONFIG,
         std::nullopt},
        {"trailing white space", std::string(REQUIRED_ONLY) + " \r\n\t", REQUIRED_ONLY_CONFIG, std::nullopt},
        {"text after the value", std::string(REQUIRED_ONLY) + " x", Config{}, std::nullopt},
        {"syntax error", R"({"host_mode": false,)", Config{}, std::nullopt},
        {"not an object", R"(["host_mode"])", Config{}, std::nullopt},
        {"port as a number is the wrong type",
         R"({"host_mode": true, "secret": "", "port": 9443, "recent_tokens": []})", Config{}, std::nullopt},
        {"optional key of the wrong type",
         R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": [], "local_test": "yes"})", Config{},
         std::nullopt},
        {"a token that is not a string",
         R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": [1]})", Config{}, std::nullopt},
        {"a key given twice",
         R"({"host_mode": true, "secret": "", "port": "1", "port": "2", "recent_tokens": []})", Config{},
         std::nullopt},
        {"invalid UTF-8", "{\"host_mode\": true, \"secret\": \"\xC3\x28\", \"port\": \"1\", \"recent_tokens\": []}",
         Config{}, std::nullopt},
        {"port of 70000 stays text",
         R"({"host_mode": true, "secret": "", "port": "70000", "recent_tokens": []})",
         with([](Config& c) { c.port = "70000"; }), std::nullopt},
        {"unknown keys ignored, all optional keys read",
         R"({"host_mode": true, "secret": "k", "port": "1", "recent_tokens": [], "extra": {"x": 1},
             "node_id": ")" + id + R"(", "local_test": true, "punch_to": " 10.0.0.1:9443 ",
             "allow_lan": true, "last_host": "VYR-ABCD2345"})",
         with([&](Config& c) {
             c.secret = "k";
             c.port = "1";
             c.node_id = id;
             c.local_test = true;
             c.punch_to = " 10.0.0.1:9443 ";
             c.allow_lan = true;
             c.last_host = "VYR-ABCD2345";
         }),
         std::nullopt, true},
        {"IPv6 punch target kept",
         R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": [], "punch_to": "[::1]:9443"})",
         with([](Config& c) {
             c.port = "1";
             c.punch_to = "[::1]:9443";
         }),
         std::nullopt},
        {"host name as punch target cleared",
         R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": [], "punch_to": " example.com:9443 "})",
         with([](Config& c) { c.port = "1"; }), "[CONFIG] cleared invalid punch_to: example.com:9443"},
        {"punch target without a port cleared",
         R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": [], "punch_to": "10.0.0.1"})",
         with([](Config& c) { c.port = "1"; }), "[CONFIG] cleared invalid punch_to: 10.0.0.1"},
        {"our tracker key read",
         R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": [], "tracker": "http://10.0.0.5:8080"})",
         with([](Config& c) {
             c.port = "1";
             c.tracker = "http://10.0.0.5:8080";
         }),
         std::nullopt},
        {"tracker of another type ignored, the rest kept",
         R"({"host_mode": false, "secret": "s3", "port": "9555", "recent_tokens": ["a", "b"], "tracker": 8080})",
         REQUIRED_ONLY_CONFIG, std::nullopt},
        {"node id of the wrong length replaced",
         R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": [], "node_id": "short"})",
         with([](Config& c) { c.port = "1"; }), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove(settings_file(), ec);
        if (c.file) write_settings(*c.file);

        auto loaded = load_config();

        EXPECT_EQ(loaded.warning, c.warning);
        EXPECT_TRUE(std::regex_match(loaded.config.node_id, UUID_FORM)) << loaded.config.node_id;
        if (c.keeps_node_id) {
            EXPECT_EQ(loaded.config.node_id, c.expected.node_id);
        }
        Config got = loaded.config;
        got.node_id = c.expected.node_id;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ConfigFile, SavedTextIsPrettyPrintedWithoutFinalLineFeed) {
    Config c;
    c.host_mode = false;
    c.secret = "pass \"word\"";
    c.port = "9443";
    c.recent_tokens = {"tokA", "tokB"};
    c.node_id = "0123abcd-0000-1111-2222-333344445555";
    c.punch_to = "1.2.3.4:5";
    c.last_host = "код";
    save_config(c);

    EXPECT_EQ(read_text(settings_file()),
              "{\n"
              "  \"host_mode\": false,\n"
              "  \"secret\": \"pass \\\"word\\\"\",\n"
              "  \"port\": \"9443\",\n"
              "  \"recent_tokens\": [\n"
              "    \"tokA\",\n"
              "    \"tokB\"\n"
              "  ],\n"
              "  \"node_id\": \"0123abcd-0000-1111-2222-333344445555\",\n"
              "  \"local_test\": false,\n"
              "  \"punch_to\": \"1.2.3.4:5\",\n"
              "  \"allow_lan\": false,\n"
              "  \"last_host\": \"код\"\n"
              "}");
    auto back = parse_config(read_text(settings_file()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
}

TEST_F(ConfigFile, TrackerIsWrittenLastAndOnlyWhenSet) {
    Config c;
    c.node_id = "0123abcd-0000-1111-2222-333344445555";
    const std::string without = serialize_config(c);
    EXPECT_EQ(without.find("tracker"), std::string::npos) << "a file without the setting keeps the nine keys";
    c.tracker = "http://192.0.2.7:8080";
    const std::string with_tracker = serialize_config(c);
    EXPECT_TRUE(with_tracker.ends_with(",\n  \"tracker\": \"http://192.0.2.7:8080\"\n}")) << with_tracker;
    // What a panel without the setting reads from that file: the same nine settings.
    auto nine = parse_config(with_tracker);
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->tracker, "http://192.0.2.7:8080");
    nine->tracker.clear();
    EXPECT_EQ(serialize_config(*nine), without);
}

TEST_F(ConfigFile, LogsOfAnInstalledProgramGoToTheUsersStateDirectory) {
    const auto portable = dir / "portable";
    std::filesystem::create_directories(portable);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    struct Case {
        const char* name;
        std::optional<std::string> xdg_state;
        std::filesystem::path exe;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"installed, no XDG_STATE_HOME", std::nullopt, "/usr/bin/vyr_gui", dir / "home/.local/state/vyr/logs"},
        {"installed, XDG_STATE_HOME", (dir / "state").string(), "/usr/bin/vyr_gui", dir / "state/vyr/logs"},
        {"installed, relative XDG_STATE_HOME passed over", "rel/state", "/usr/local/bin/vyr_gui",
         dir / "home/.local/state/vyr/logs"},
        {"a folder of one's own keeps its logs", (dir / "state").string(), portable / "vyr_gui", portable / "logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.xdg_state) ::setenv("XDG_STATE_HOME", c.xdg_state->c_str(), 1);
        else ::unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(logs_dir(c.exe), c.expected);
    }
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_TRUE(std::filesystem::is_directory(portable / "logs"));
    EXPECT_FALSE(std::filesystem::exists("/usr/bin/logs"));
    // Without a home either, the settings directory's "logs" (as on every system before).
    ::unsetenv("HOME");
    EXPECT_EQ(logs_dir(std::filesystem::path("/usr/bin/vyr_gui")), app_data_dir() / "logs");
}

TEST_F(ConfigFile, EmptyTokenListIsWrittenOnOneLine) {
    EXPECT_THAT(serialize_config(Config{}), ::testing::HasSubstr("\n  \"recent_tokens\": [],\n"));
}

TEST_F(ConfigFile, SettingsFileIsReadableByItsUserOnly) {
    // It holds the network secret.
    write_settings("{}");
    ::chmod(settings_file().c_str(), 0644);
    save_config(Config{});
    struct stat st {};
    ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(settings_file().string() + ".tmp"));
}

TEST_F(ConfigFile, StartupSavesTheRepairedSettings) {
    write_settings(R"({"host_mode": true, "secret": "", "port": "1", "recent_tokens": ["tok"],
                      "punch_to": "nohost:1"})");
    App app(options());

    auto saved = parse_config(read_text(settings_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->node_id, app.config.node_id);
    EXPECT_TRUE(std::regex_match(saved->node_id, UUID_FORM));
    EXPECT_EQ(saved->punch_to, "");
    ASSERT_FALSE(app.log_lines.empty());
    EXPECT_EQ(app.log_lines.front(), (LogLine{"[CONFIG] cleared invalid punch_to: nohost:1", Level::Warn}));
    EXPECT_EQ(app.entry_text, "tok");  // the newest token is the guest's first target
}

TEST_F(ConfigFile, SettingsDirectoryFollowsTheUsersConfigHome) {
    EXPECT_EQ(app_data_dir(), dir / "config" / "VYR");

    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", dir.c_str(), 1);
    EXPECT_EQ(app_data_dir(), dir / ".config" / "VYR");

    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: passed over
    EXPECT_EQ(app_data_dir(), dir / ".config" / "VYR");

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(app_data_dir(), std::filesystem::path("."));
}

TEST(GenUuid, IsARandomVersion4Uuid) {
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 100; ++i) {
        auto id = gen_uuid();
        EXPECT_TRUE(std::regex_match(id, UUID_FORM)) << id;
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
    }
}

// Ids made in the same instant, on several threads at once, are all different: nothing of the
// clock decides them.
TEST(GenUuid, ManyIdsMadeAtOnceAreDistinct) {
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 5000;
    std::vector<std::vector<std::string>> made(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < THREADS) {
            }
            for (int i = 0; i < PER_THREAD; ++i) made[t].push_back(gen_uuid());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> distinct;
    for (const auto& ids : made) distinct.insert(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), std::size_t{THREADS * PER_THREAD});
    // Back to back on one thread, too.
    EXPECT_NE(gen_uuid(), gen_uuid());
}

TEST(IsShortCode, TellsCodesFromTokensAndAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"vyr-abcd2345", true},   {"AB12", true},          {"123456789012", true}, {"  VYR-XY7Z9  ", true},
        {"VYR-", false},          {"", false},             {"ABCDEFGH12345", false}, {"VYR-ABCDEFGH12345", false},
        {"AB1I", false},          {"AB1O", false},         {"VYR--ABCD", false},   {"AB CD", false},
        {"1.2.3.4:9443", false},  {"id@1.2.3.4:9", false}, {"VYR-ABCD2345", true},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_short_code(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace vyr::gui
