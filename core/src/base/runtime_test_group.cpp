// Parallel groups (`a && b`, `a || b`) on a multi-threaded runtime: the coroutine awaiting a group
// may be resumed on another thread, and may end, before the thread that started the group's
// operations has returned from starting them.
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <utility>

namespace vyr {
namespace {

// An operation that completes at once on another worker and whose start returns only once
// `released` is set (or a minute has passed, so that a broken build fails instead of hanging).
template <typename Token>
auto complete_then_hold(asio::any_io_executor ex, std::shared_future<void> released, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [ex, released](auto handler) {
            // Once the handler is posted, this function object may go with the coroutine frame
            // that holds it: what the wait needs is copied out first.
            std::shared_future<void> hold = released;
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error_code{}); });
            hold.wait_for(std::chrono::minutes(1));
        },
        token);
}

awaitable<int> one_hop() {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    co_return 1;
}

awaitable<int> completes_then_holds(std::shared_future<void> released) {
    auto [ec] = co_await complete_then_hold(co_await asio::this_coro::executor, std::move(released), use_nothrow);
    co_return ec ? -1 : 2;
}

awaitable<std::pair<int, int>> both(std::shared_future<void> released) {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (one_hop() && completes_then_holds(std::move(released)));
    co_return std::pair{a, b};
}

// The awaiting coroutine is spawned with a cancellation slot of its own, which it hands to the
// groups it awaits; the slot is freed once it has ended, and only then does the thread that
// started the group's operations get on. That thread must not touch the slot any more (under
// AddressSanitizer a late write into it is a use after free; elsewhere it corrupts the heap).
TEST(ParallelGroup, StartingThreadLeavesTheSlotOfACoroutineThatEndedAlone) {
    Runtime rt(2);
    auto ex = rt.executor();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::pair<int, int>> result;
    auto* signal = new asio::cancellation_signal;
    asio::co_spawn(ex, both(released),
                   asio::bind_cancellation_slot(signal->slot(), [&, ex](std::exception_ptr e, std::pair<int, int> r) {
                       EXPECT_FALSE(e);
                       // Off the coroutine's own stack, which is then done with the slot.
                       asio::post(ex, [&, r] { result.set_value(r); });
                   }));
    rt.start();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    // Freed here, off the workers, so that the memory is given back rather than kept for reuse.
    delete signal;
    release.set_value();
    EXPECT_EQ(f.get(), std::make_pair(1, 2));
    rt.stop();
}

}  // namespace
}  // namespace vyr
