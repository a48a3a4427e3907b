/*
 * Exercises the base helpers one by one: error chains and results, whole-line output, the sharded
 * map, a coroutine timeout, UTF-8 checks, trimming and IPv4 parsing. The threaded tests join their
 * workers before they read totals, so the exact counts they expect don't depend on scheduling. The
 * text and address tests run over tables of inputs and print the failing input, so a new case is
 * usually one more row.
 */
#include "base/concurrent_map.h"
#include "base/error.h"
#include "base/output.h"
#include "base/platform_address.h"
#include "base/runtime.h"
#include "base/text.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>
#include <thread>

namespace vyr {
namespace {

TEST(Error, ChainRendersEachCauseAfterAColon) {
    // Each context() makes the error so far the cause of a new one, so the text added last is the
    // outermost and prints first.
    Error e = Error("Connection refused").context("tcp connect 1.2.3.4:9443").context("open session");
    EXPECT_EQ(fmt::format("{}", e), "open session");
    EXPECT_EQ(fmt::format("{:#}", e), "open session: tcp connect 1.2.3.4:9443: Connection refused");
    // Checked fatally because the next line dereferences it; cause() goes one level in, to the
    // middle message, not to the root.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "tcp connect 1.2.3.4:9443");
}

TEST(Error, ResultCarriesValueOrError) {
    Result<int> good = 7;
    Result<int> bad = Error("nope");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "nope");
    // A default Status is a success: failure needs an Error passed in.
    Status fine;
    EXPECT_TRUE(fine.ok());
}

TEST(Output, LinesFromManyThreadsArriveWhole) {
    // Must exist before the first thread starts, or early lines would miss the capture.
    test::LineCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) say("[T{}] line {} {}", t, i, std::string(100, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    auto lines = capture.lines();
    // 8 threads times 200 lines; a lost or split line changes the count.
    ASSERT_EQ(lines.size(), 1600u);
    // With the prefix check below, this catches a line that lost its start or its end to another
    // thread.
    const std::string tail = " " + std::string(100, 'x');
    for (auto& l : lines) {
        ASSERT_EQ(l.rfind("[T", 0), 0u) << l;
        ASSERT_EQ(l.substr(l.size() - tail.size()), tail) << l;
        ASSERT_EQ(l.find('\n'), std::string::npos);
    }
}

TEST(ConcurrentMap, InsertTakeAndConditionalErase) {
    ConcurrentMap<int, std::string> m;
    EXPECT_TRUE(m.insert_or_assign(1, "a"));
    EXPECT_FALSE(m.insert_or_assign(1, "b"));
    EXPECT_EQ(m.get(1), "b");
    // The value is "b" by now, so the predicate refuses and the entry must stay for the next line
    // to remove.
    EXPECT_FALSE(m.erase_if_value(1, [](auto& v) { return v == "a"; }));
    EXPECT_TRUE(m.erase_if_value(1, [](auto& v) { return v == "b"; }));
    EXPECT_FALSE(m.get(1).has_value());
    // Key 1 is gone again, so the map is empty here and ends with keys 0 to 99, of which 50 are
    // even.
    for (int i = 0; i < 100; ++i) m.insert_or_assign(i, "v");
    EXPECT_EQ(m.erase_if([](int k, auto&) { return k % 2 == 0; }), 50u);
    EXPECT_EQ(m.size(), 50u);
}

TEST(ConcurrentMap, ParallelWritersKeepEveryEntry) {
    ConcurrentMap<int, int> m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The key ranges don't overlap (thread 3 writes 3000 to 3999), so the total is exactly
            // 4000 unless an insert is lost.
            for (int i = 0; i < 1000; ++i) m.insert_or_assign(t * 1000 + i, i);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(m.size(), 4000u);
}

TEST(Runtime, BlockOnReturnsTheTaskResultAndTimeoutsFire) {
    Runtime rt(2);
    int v = rt.block_on([]() -> awaitable<int> {
        auto slow = []() -> awaitable<int> {
            co_await sleep_for(std::chrono::seconds(5));
            co_return 1;
        };
        // The limit of 50 ms passes long before the 5 s sleep ends, so r is empty and 42 comes
        // back; a 1 would mean the timeout never fired.
        auto r = co_await with_timeout(slow(), std::chrono::milliseconds(50));
        co_return r ? *r : 42;
    }());
    EXPECT_EQ(v, 42);
}

// --- text ---

TEST(Text, Utf8LossyReplacesEachBrokenSequenceOnce) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    // A byte that can't continue a sequence is kept and read afresh: in C3 28 the C3 becomes one
    // replacement and 28 stays as "(".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii", "plain ascii"},
        {"\xD0\x96 \xD0\xB8 \xE2\x82\xAC", "\xD0\x96 \xD0\xB8 \xE2\x82\xAC"},  // "Ж и €"
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xff", R},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3\x28", R + "("},
        {"cut \xE2\x82", "cut " + R},        // cut short at the end: one replacement
        {"\xF0\x9F\x98" "x", R + "x"},      // a broken 4-byte sequence: one replacement
        {"\xED\xA0\x80", R + R + R},        // surrogate: each byte on its own
        {"a\xC0\xAF" "b", "a" + R + R + "b"},  // overlong
        {"\xF4\x90\x80\x80", R + R + R + R}, // beyond U+10FFFF
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(utf8_lossy(in), want) << in;
        // Valid text comes back unchanged and broken text never does, so comparing the two columns
        // also gives the expected validity.
        EXPECT_EQ(is_utf8(in), in == want) << in;
    }
}

TEST(Text, StrictUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xE2\x82\xAC\xF0\x9D\x84\x9E", true},  // "пароль €𝄞"
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
        {"\xEE\x80\x80", true},        // U+E000, just past the surrogates
        {"\xC0\xAF", false},            // overlong '/'
        {"\xE0\x80\xAF", false},       // overlong
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},            // cut short
        {"a\xE2\x82" "b", false},       // cut short inside
        {"\x80", false},                 // lone continuation
        {"\xFF", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_utf8(text), valid) << text;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    // Matching goes by whole characters, not bytes: C0 A0 stays although A0 also ends the no-break
    // space C2 A0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0VYR-AB12C\xE2\x80\x83", "VYR-AB12C"},  // no-break space, em space
        {"\xE3\x80\x80x\xE2\x80\xA8", "x"},             // ideographic space, line separator
        {"\xC0\xA0x", "\xC0\xA0x"},                        // an overlong space is not one
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is not white space
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}


// The same answer on every system: Windows' own parser takes the shorthand and octal forms and a
// port after the address.
TEST(Platform, Ipv4AddressesAreReadOnlyInTheStrictDottedForm) {
    // A part that is just 0 is accepted; only a zero before further digits is refused.
    const std::vector<std::pair<std::string, std::string>> taken = {
        {"1.2.3.4", "1.2.3.4"}, {"0.0.0.0", "0.0.0.0"}, {"255.255.255.255", "255.255.255.255"},
        {"10.0.200.9", "10.0.200.9"},
    };
    for (const auto& [in, want] : taken) {
        auto a = platform::parse_ipv4(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), want);
    }
    // The last entry gives its length, 8, to keep the trailing NUL; built from the bare literal it
    // would end at the NUL and be a valid address. In "1234.1.1.1" the parser takes three digits,
    // then finds 4 where a dot must stand.
    const std::vector<std::string> refused = {
        "", "1.2.3", "1.2.3.4.5", "16909060", "010.0.0.1", "1.2.3.04", "0x1.2.3.4", "256.1.1.1",
        "1.2.3.4:80", "1.2.3.4.", ".1.2.3.4", "1..3.4", "1234.1.1.1", " 1.2.3.4", "1.2.3.4 ",
        "1.2.3.-4", "1.2.3.4%1", std::string("1.2.3.4\0", 8),
    };
    for (const auto& bad : refused) {
        EXPECT_FALSE(platform::parse_ipv4(bad)) << bad;
    }
}

}  // namespace
}  // namespace vyr
