// Tasks on the multi-threaded runtime: the pieces of one task run one at a time, whichever way
// the task was started; separate tasks run side by side.
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vyr {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Blocks the calling worker until `flag` is set or `limit` has passed; whether it was set.
bool hold_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Two branches of one `||`: the first, once running on a worker, holds it for a while and
// notes whether the second ran meanwhile. On one strand the second cannot run before the first
// lets go; on the bare pool it runs at once on the other worker.
struct Branches {
    std::atomic<bool> second_ran{false};
    std::atomic<bool> overlapped{false};

    awaitable<int> first() {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        overlapped = hold_until(second_ran, 1s);
        co_return 1;
    }
    awaitable<void> second() {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        second_ran = true;
        // Waits to be cancelled when the first ends.
        asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
        co_await forever.async_wait(use_nothrow);
    }
    awaitable<void> race() { (void)co_await (first() || second()); }
};

TEST(Strand, TheBranchesOfAGroupInOneTaskNeverRunAtOnce) {
    using Start = std::function<void(Runtime&, Branches&)>;
    const std::pair<std::string, Start> starts[] = {
        {"block_on", [](Runtime& rt, Branches& b) { rt.block_on(b.race()); }},
        {"spawn",
         [](Runtime& rt, Branches& b) {
             std::promise<void> done;
             spawn(rt.executor(), [](Branches& b, std::promise<void>& done) -> awaitable<void> {
                 co_await b.race();
                 done.set_value();
             }(b, done));
             rt.start();
             done.get_future().wait();
             rt.stop();
         }},
        {"spawn_future",
         [](Runtime& rt, Branches& b) {
             auto done = spawn_future(rt.executor(), b.race());
             rt.start();
             done.get();
             rt.stop();
         }},
        // Spawned from inside a task: on a strand of its own again, not on the bare pool.
        {"spawn from a task",
         [](Runtime& rt, Branches& b) {
             rt.block_on([](Branches& b) -> awaitable<void> {
                 auto ex = co_await asio::this_coro::executor;
                 auto done = std::make_shared<Channel<bool>>(ex, 1);
                 spawn(ex, [](Branches& b, std::shared_ptr<Channel<bool>> done) -> awaitable<void> {
                     co_await b.race();
                     done->try_send(asio::error_code{}, true);
                 }(b, done));
                 co_await done->async_receive(use_nothrow);
             }(b));
         }},
    };
    for (const auto& [how, start] : starts) {
        SCOPED_TRACE(how);
        Runtime rt(2);
        Branches b;
        start(rt, b);
        EXPECT_FALSE(b.overlapped);
        EXPECT_TRUE(b.second_ran);  // it ran, after the first had let go
    }
}

// A task waits for a second task that its own task started; both on strands of their own, the
// second runs while the first holds its worker. Strands made on a task's strand would queue it
// behind the first for good.
TEST(Strand, TasksStartedFromATaskRunSideBySide) {
    Runtime rt(2);
    std::atomic<bool> second_ran{false};
    std::atomic<bool> first_saw{false};
    std::atomic<bool> made_ran{false};
    std::atomic<bool> made_saw{false};
    rt.block_on([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<Channel<bool>>(ex, 2);
        spawn(ex, [](std::atomic<bool>& saw, std::atomic<bool>& other, std::shared_ptr<Channel<bool>> done) -> awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
            saw = hold_until(other, 1min);
            done->try_send(asio::error_code{}, true);
        }(first_saw, second_ran, done));
        spawn(ex, [](std::atomic<bool>& ran, std::shared_ptr<Channel<bool>> done) -> awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
            ran = true;
            done->try_send(asio::error_code{}, true);
        }(second_ran, done));
        for (int i = 0; i < 2; ++i) co_await done->async_receive(use_nothrow);

        // The same with two strands made for an object of this task (a timer here).
        asio::steady_timer object(ex);
        auto one = new_strand(object.get_executor());
        auto two = new_strand(object.get_executor());
        asio::post(one, [&, done] {
            made_saw = hold_until(made_ran, 1min);
            done->try_send(asio::error_code{}, true);
        });
        asio::post(two, [&, done] {
            made_ran = true;
            done->try_send(asio::error_code{}, true);
        });
        for (int i = 0; i < 2; ++i) co_await done->async_receive(use_nothrow);
    }());
    EXPECT_TRUE(first_saw);
    EXPECT_TRUE(made_saw);
}

// An operation that only ends when cancelled, and notes whether the cancellation came to it on
// `strand`.
template <typename Token>
auto until_cancelled(Strand strand, std::shared_ptr<std::atomic<int>> came_on_strand, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [strand, came_on_strand](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            slot.assign([strand, came_on_strand, waiting, slot](asio::cancellation_type) {
                *came_on_strand = strand.running_in_this_thread() ? 1 : 0;
                auto done = waiting;
                auto own = slot;
                own.clear();  // this function object ends here; only the copies go on
                auto ex = asio::get_associated_executor(*done);
                asio::post(ex, [done] { std::move(*done)(asio::error::operation_aborted); });
            });
        },
        token);
}

TEST(Strand, RunOnRunsTheOperationOnItsStrandAndCancelsItThere) {
    Runtime rt(2);
    bool ran_on_strand = false;
    int value = 0;
    auto came_on_strand = std::make_shared<std::atomic<int>>(-1);
    rt.block_on([&]() -> awaitable<void> {
        auto strand = new_strand(co_await asio::this_coro::executor);
        value = co_await run_on(strand, [](Strand strand, bool& on) -> awaitable<int> {
            on = strand.running_in_this_thread();
            co_return 7;
        }(strand, ran_on_strand));
        // The waiting task gives up: the cancellation reaches the operation on its strand.
        auto r = co_await with_timeout(run_on(strand, [](Strand strand, std::shared_ptr<std::atomic<int>> came) -> awaitable<int> {
            co_await until_cancelled(strand, came, use_nothrow);
            co_return 1;
        }(strand, came_on_strand)), 10ms);
        EXPECT_FALSE(r.has_value());
    }());
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(ran_on_strand);
    EXPECT_EQ(came_on_strand->load(), 1);
}

}  // namespace
}  // namespace vyr
