/*
 * Tests the log model in two ways: its functions with fixed times, offsets and texts, and App
 * writing a real log file. The second group prepares the log directory where needed, builds an
 * App, which rotates old logs and opens its file on construction, and then looks at the directory,
 * the file or the lines in memory. The time-zone test changes the process's TZ variable and puts
 * it back at the end.
 */
#include "logfile.h"
#include "platform.h"

#include "test_env.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vyr::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(Classify, CoreLinesGetTheirLevelFromTheirWords) {
    // Each row holds the text, the level given and the level expected. "spawn failed" given as
    // Warn shows that words do not raise a level already set.
    const std::vector<std::tuple<std::string, Level, Level>> cases = {
        {"[PUNCH] FAILED after 20 s", Level::Info, Level::Err},
        {"[TRACKER] registration error: x", Level::Info, Level::Err},
        {"[!] something odd", Level::Info, Level::Err},
        {"[PUNCH] Timeout waiting", Level::Info, Level::Warn},
        {"[X] WARNING: old", Level::Info, Level::Warn},
        {"[UDP] flow 7 open", Level::Info, Level::Info},
        {"[ui] core exited", Level::Warn, Level::Warn},          // given levels stay
        {"[ui] spawn failed: x", Level::Warn, Level::Warn},
        {"[ui] all fine", Level::Err, Level::Err},
    };
    for (const auto& [text, given, expected] : cases) EXPECT_EQ(classify(text, given), expected) << text;
}

TEST(LocalOffset, IsFoldedIntoHalfADay) {
    const std::int64_t day = 86400;
    // In the second row 3600 - 82800 = -79200 lies below -43200, so a day is added: 7200. The
    // third goes the other way, from 79200 to -7200; its ten whole days drop out in the modulo.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases = {
        // local time of day, UTC seconds, offset
        {3 * 3600, 0, 3 * 3600},
        {1 * 3600, 23 * 3600, 2 * 3600},          // local day already turned
        {23 * 3600, 10 * day + 1 * 3600, -2 * 3600},
        {14 * 3600, 0, -10 * 3600},               // +14 h folds to -10 h
        {12 * 3600, 0, 12 * 3600},                // the edges stay
        {0, 12 * 3600, -12 * 3600},
        {5 * 3600 + 30 * 60, 5 * day, 5 * 3600 + 30 * 60},
    };
    for (const auto& [local, utc, expected] : cases) EXPECT_EQ(normalise_offset(local, utc), expected);
    // The machine's own zone decides this value, so only its range can be checked.
    EXPECT_GE(local_offset_secs(), -43200);
    EXPECT_LE(local_offset_secs(), 43200);
}

// The system's time zone, set for the test: 03:04:05 UTC is read as the local time of day the
// zone gives, and the offset follows from it.
TEST(LocalOffset, ComesFromTheSystemTimeZone) {
    const char* saved = std::getenv("TZ");
    // Copied, since setenv may invalidate the pointer from getenv; nullopt records that TZ was
    // unset, which differs from empty.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    const std::time_t t = 1765670400 + 3 * 3600 + 4 * 60 + 5;  // 2025-12-14 03:04:05 UTC
    struct Case {
        const char* tz;
        std::int64_t time_of_day;
        std::int64_t offset;
    };
    // POSIX TZ strings count hours west of UTC, hence signs opposite to the offsets. In the last
    // row 83045 - 11045 = 72000 is over half a day and folds to -14400.
    const Case cases[] = {
        {"UTC0", 3 * 3600 + 4 * 60 + 5, 0},
        {"<+0530>-5:30", 8 * 3600 + 34 * 60 + 5, 19800},     // 08:34:05
        {"<-04>4", 23 * 3600 + 4 * 60 + 5, -14400},          // 23:04:05 the day before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        // Makes the C library reread TZ; POSIX does not oblige localtime_r to do so by itself.
        tzset();
        auto local = platform::local_time_of_day(t);
        ASSERT_TRUE(local);
        EXPECT_EQ(*local, c.time_of_day);
        EXPECT_EQ(normalise_offset(*local, t), c.offset);
    }
    if (before) setenv("TZ", before->c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(LogTimes, TimeOfDayAndFileNameUseTheOffset) {
    const std::int64_t t = 1765670400 + 3 * 3600 + 4 * 60 + 5;  // 2025-12-14 03:04:05 UTC
    EXPECT_EQ(time_of_day_text(t, 0), "03:04:05");
    EXPECT_EQ(time_of_day_text(t, -4 * 3600), "23:04:05");
    EXPECT_EQ(time_of_day_text(t, 2 * 3600 + 30 * 60), "05:34:05");
    EXPECT_EQ(log_file_name(t, 0), "vyr-20251214-030405.log");
    // Four hours back crosses midnight, so the date in the name changes too.
    EXPECT_EQ(log_file_name(t, -4 * 3600), "vyr-20251213-230405.log");
    EXPECT_EQ(log_file_name(951782400, 0), "vyr-20000229-000000.log");  // a leap day
    EXPECT_EQ(log_file_name(100, -3600), "vyr-19700101-000000.log");   // nothing before 1970
}

TEST(LogFileText, TokenIsShortenedAndOtherLinesAreKept) {
    const std::string token(200, 'Q');
    EXPECT_EQ(file_text("[TOKEN] " + token), "[TOKEN] QQQQQQQQ... (200 chars)");
    // The spaces around the token are trimmed, so the count stays 200.
    EXPECT_EQ(file_text("[TOKEN]  " + token + "  "), "[TOKEN] QQQQQQQQ... (200 chars)");
    EXPECT_EQ(file_text("[CODE] VYR-ABCD2345"), "[CODE] VYR-ABCD2345");
    EXPECT_EQ(file_text("[TOKEN] short"), "[TOKEN] short");
    EXPECT_EQ(file_text("[TOKEN] v=4 contacts=1 ip=127.0.0.1 punch=9443"),
              "[TOKEN] v=4 contacts=1 ip=127.0.0.1 punch=9443");
    EXPECT_EQ(file_line(1765670400 + 61, 0, Level::Err, "[ui] x"), "[00:01:01] ERR  [ui] x\n");
    EXPECT_EQ(file_line(1765670400, 0, Level::Warn, "w"), "[00:00:00] WARN w\n");
    EXPECT_EQ(file_line(1765670400, 0, Level::Info, "i"), "[00:00:00] INFO i\n");
}

class LogFile : public test::TempHome {};

TEST_F(LogFile, StartupKeepsNineteenOldLogsAndAddsANewOne) {
    // The old files must exist before App is built, as the rotation happens during construction.
    // Their names sort before the new one, so they count as older.
    std::filesystem::create_directories(logs());
    for (int i = 1; i <= 25; ++i) test::write_text(logs() / fmt::format("vyr-1-{:02}.log", i), "old");
    test::write_text(logs() / "other.txt", "not a log");

    App app(options());

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(logs())) names.push_back(e.path().filename().string());
    // directory_iterator promises no order; once sorted, other.txt comes first and the new log
    // last.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 21u);  // 19 old + the new one + other.txt
    EXPECT_EQ(names.front(), "other.txt");
    EXPECT_EQ(names[1], "vyr-1-07.log");  // 01 ... 06 are gone
    EXPECT_THAT(names.back(), MatchesRegex("vyr-[0-9]{8}-[0-9]{6}\\.log"));
    EXPECT_THAT(test::texts(app), Not(::testing::IsEmpty()));
    EXPECT_EQ(app.log_lines.front().text, "[ui] журнал: " + (logs() / names.back()).string());
}

// The file carries the level the line was given; the view's level is worked out afterwards.
TEST_F(LogFile, LinesAreFiledWithTimeAndLevelAndTheTokenShortened) {
    App app(options());
    const std::string token = "eyJ2Ijox" + std::string(120, 'A');
    app.push_line("[TOKEN] " + token, Level::Info);
    app.push_line("[PUNCH] FAILED", Level::Info);

    // Startup has made one log in the test's directory, so the entry the loop ends on is that
    // file.
    std::filesystem::path file;
    for (const auto& e : std::filesystem::directory_iterator(logs())) file = e.path();
    // App is still alive here, so this passes only if lines reach the file as they are pushed, not
    // when App ends.
    std::string text = test::read_text(file);
    EXPECT_THAT(text, MatchesRegex("\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\] INFO \\[ui\\] журнал: .*\n"
                                   "\\[[0-9:]{8}\\] INFO \\[TOKEN\\] eyJ2Ijox\\.\\.\\. \\(128 chars\\)\n"
                                   "\\[[0-9:]{8}\\] INFO \\[PUNCH\\] FAILED\n"));
    EXPECT_THAT(text, Not(HasSubstr(token)));
    // The window still has the whole token.
    EXPECT_EQ(app.log_lines[1].text, "[TOKEN] " + token);

    // The mask below drops the file-type bits; what remains must be read and write for the owner
    // alone.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, PanelRunsOnWithoutALogFile) {
    std::filesystem::create_directories(dir);
    // A plain file at this path keeps the directory, and so any log in it, from being created.
    test::write_text(logs(), "a file where the directory should be");
    App app(options());
    // front() on an empty container is undefined, so the test stops here if there is no line.
    ASSERT_FALSE(app.log_lines.empty());
    EXPECT_THAT(app.log_lines.front().text, HasSubstr("[ui] журнал: "));
    app.push_line("still shown", Level::Info);
    EXPECT_EQ(app.log_lines.back().text, "still shown");
}

}  // namespace
}  // namespace vyr::gui
