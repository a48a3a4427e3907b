// The asynchronous runtime: Asio with C++20 coroutines on a pool of worker threads, plus the few
// shapes every module uses: bounded channels, sleeps, deadlines and Ctrl-C.
//
// I/O inside coroutines uses `use_nothrow`, which returns (error_code, result...) as a tuple, so
// errors travel as values and no exception crosses a task.
//
// Every task runs on a strand: its coroutines, and the branches of each `a || b` and `a && b` it
// awaits, run on one worker at a time. On the bare pool the two branches of a group run and
// complete on two workers at once, and the one that ends first cancels the other while it is
// still running: its cancellation slot is written on one worker and emitted into on the other.
// Tasks on different strands still run side by side.
#pragma once

#include "base/error.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace vyr {

using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Where a task runs: one strand on the workers. Made on the io_context's own executor, a strand
// fits inside an any_io_executor: every operation of a task hands its completion a copy of that
// executor (work-tracked), which a strand on an any_io_executor, too large to fit, allocated on
// the heap each time, with a shared count.
using Strand = asio::strand<asio::io_context::executor_type>;

// A new strand on the workers beneath `ex`: beneath the strand, too, when `ex` is one (a task's
// own executor, or an object's made in a task). A strand made on a strand would run everything
// it is given on the outer one, one piece at a time with all else there.
Strand new_strand(const asio::any_io_executor& ex);

// Every channel between the network side and a connection holds at most this many messages.
inline constexpr std::size_t CHANNEL_CAPACITY = 256;

// A bounded multi-producer channel. Receiving from a closed, drained channel yields an error.
template <typename T>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
using ByteChannel = Channel<Bytes>;

template <typename T>
std::shared_ptr<Channel<T>> make_channel(const asio::any_io_executor& ex,
                                         std::size_t capacity = CHANNEL_CAPACITY) {
    return std::make_shared<Channel<T>>(ex, capacity);
}

// Waits for one message, then takes what else the channel holds at once, up to `max` in all, so
// that a writer can hand them to the system in one call. Chunks are appended to `out`; the first
// error message (end of stream, a closed channel) stops the taking and is returned, after the
// chunks that came before it.
awaitable<asio::error_code> receive_some(ByteChannel& ch, std::vector<Bytes>& out, std::size_t max);
// Writes all of `chunks` to `socket` in one write (what receive_some took); `buffers` is the
// caller's list to build the write in, kept from one write to the next.
awaitable<asio::error_code> write_chunks(asio::ip::tcp::socket& socket, const std::vector<Bytes>& chunks,
                                         std::vector<asio::const_buffer>& buffers);

// Suspends the calling task for d.
awaitable<void> sleep_for(Clock::duration d);

// Waits for Ctrl-C (SIGINT; SIGTERM too, so a supervisor's stop ends the mode cleanly).
awaitable<void> wait_for_ctrl_c();

// Runs `op` with a deadline: returns the op's result, or std::nullopt when the time ran out first
// (the op is cancelled then).
template <typename T>
awaitable<std::optional<T>> with_timeout(awaitable<T> op, Clock::duration d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

// Runs `op` on `strand` (where the objects it uses live) and waits for it there. A cancellation
// of the waiting task reaches `op` on that strand, like everything else `op` sees.
template <typename T>
awaitable<T> run_on(Strand strand, awaitable<T> op) {
    // co_spawn on the strand would pass a cancellation on from the waiting task's worker at once;
    // it goes through the strand instead.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (auto slot = state.slot(); slot.is_connected()) {
        slot.assign([strand, signal](asio::cancellation_type type) {
            asio::post(strand, [signal, type] { signal->emit(type); });
        });
    }
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), use_awaitable));
    } else {
        // In an optional: co_spawn hands on a default-made value beside an exception.
        auto kept = [](awaitable<T> op) -> awaitable<std::optional<T>> { co_return co_await std::move(op); };
        auto result = co_await asio::co_spawn(strand, kept(std::move(op)),
                                              asio::bind_cancellation_slot(signal->slot(), use_awaitable));
        co_return std::move(*result);
    }
}

// Workers of a node's runtime. One: a datagram costs a few microseconds of work, and a hand-off
// to another worker (a futex wake, a context switch, the other worker's cache filling up) costs
// more than that. With a worker per processor, every completion posted while others sleep wakes
// one of them: on 15 processors a download spent 85 % of its processor time waking and parking
// workers, and a single worker moved 2.3 times as much with a seventh of the processor time.
inline constexpr unsigned DEFAULT_WORKERS = 1;

// One runtime: `threads` workers (DEFAULT_WORKERS when 0).
class Runtime {
public:
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return ctx_; }
    asio::any_io_executor executor() { return ctx_.get_executor(); }

    // Runs the task on the workers, on a strand of its own; the calling thread waits for it.
    // When it ends, the runtime stops, and tasks still running are dropped with it.
    template <typename T>
    T block_on(awaitable<T> task) {
        auto fut = asio::co_spawn(new_strand(executor()), std::move(task), asio::use_future);
        start();
        fut.wait();
        stop();
        return fut.get();
    }

    // Starts the worker threads (block_on does this itself).
    void start();
    // Stops the workers and joins them.
    void stop();

private:
    asio::io_context ctx_;
    unsigned threads_;
    std::vector<std::thread> workers_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

// Names the environment variable that makes a task ending with an exception a hard failure: when
// it is set (and not "0"), the process aborts right after logging the line. The test scaffolding
// sets it for the test programs and every process they start.
inline constexpr const char* STRICT_TASKS_ENV = "VYR_STRICT_TASKS";
bool strict_tasks();

// Spawns a background task on a new strand of its own (new_strand(ex)); an exception that
// escapes it is logged ("task ended with an exception: ..."), never thrown further; under
// VYR_STRICT_TASKS the process then aborts.
void spawn(const asio::any_io_executor& ex, awaitable<void> task);
// The same on `strand`, beside what else runs there: the tasks of one connection that share its
// state without a lock.
void spawn(const Strand& strand, awaitable<void> task);

// Starts a task on a new strand of its own (new_strand(ex)); the future holds its result, or
// the exception that escaped it.
template <typename T>
std::future<T> spawn_future(const asio::any_io_executor& ex, awaitable<T> task) {
    return asio::co_spawn(new_strand(ex), std::move(task), asio::use_future);
}

}  // namespace vyr
