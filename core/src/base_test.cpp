/*
 * Exercises the base layer's building blocks separately: error chains and results, line output,
 * the concurrent map and the coroutine runtime. The output and map tests write from several
 * threads and join them before checking, so a torn line or a lost entry shows up as wrong text or
 * a wrong count.
 */
#include "concurrent_map.h"
#include "error.h"
#include "output.h"
#include "runtime.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vyr {
namespace {

TEST(Error, ChainRendersEachCauseAfterAColon) {
    // Each context call wraps what came before it: the last one becomes the message, the first
    // error the innermost cause.
    Error e = Error("Connection refused").context("tcp connect 1.2.3.4:9443").context("open session");
    EXPECT_EQ(fmt::format("{}", e), "open session");
    EXPECT_EQ(fmt::format("{:#}", e), "open session: tcp connect 1.2.3.4:9443: Connection refused");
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
    Status fine;
    EXPECT_TRUE(fine.ok());
}

TEST(Output, LinesFromManyThreadsArriveWhole) {
    test::LineCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) say("[T{}] line {} {}", t, i, std::string(100, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    auto lines = capture.lines();
    // 8 threads of 200 lines give 1600; interleaved writes would break a prefix or the
    // 100-character tail.
    ASSERT_EQ(lines.size(), 1600u);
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
    EXPECT_FALSE(m.erase_if_value(1, [](auto& v) { return v == "a"; }));
    EXPECT_TRUE(m.erase_if_value(1, [](auto& v) { return v == "b"; }));
    EXPECT_FALSE(m.get(1).has_value());
    // Key 1 is gone by now, so keys 0 to 99 are all new, and erasing the even ones leaves 50.
    for (int i = 0; i < 100; ++i) m.insert_or_assign(i, "v");
    EXPECT_EQ(m.erase_if([](int k, auto&) { return k % 2 == 0; }), 50u);
    EXPECT_EQ(m.size(), 50u);
}

TEST(ConcurrentMap, ParallelWritersKeepEveryEntry) {
    ConcurrentMap<int, int> m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The key ranges do not overlap (thread 3 writes 3000 to 3999), so fewer than 4000
            // entries means a lost insert.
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
        // The 50 ms limit ends well before the 5 s sleep, so r is empty and 42 comes back; 1 would
        // mean the sleep ran to its end.
        auto r = co_await with_timeout(slow(), std::chrono::milliseconds(50));
        co_return r ? *r : 42;
    }());
    EXPECT_EQ(v, 42);
}

}  // namespace
}  // namespace vyr
