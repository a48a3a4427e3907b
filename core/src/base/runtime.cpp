#include "base/runtime.h"
#include "base/stop.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace vyr {

namespace {

// The executor `ex` holds, when it is an S. (Asio's target() does not check the type itself.)
template <typename S>
const S* held_as(const asio::any_io_executor& ex) {
    return ex.target_type() == typeid(S) ? ex.target<S>() : nullptr;
}

}  // namespace

Strand new_strand(const asio::any_io_executor& ex) {
    // Every executor a task of ours runs on is an io_context's, or a strand on one.
    if (const auto* s = held_as<Strand>(ex)) return asio::make_strand(s->get_inner_executor());
    if (const auto* e = held_as<asio::io_context::executor_type>(ex)) return asio::make_strand(*e);
    throw std::logic_error(std::string("a strand is made on an io_context's executor, not on ") + ex.target_type().name());
}

awaitable<asio::error_code> receive_some(ByteChannel& ch, std::vector<Bytes>& out, std::size_t max) {
    auto [ec, first] = co_await ch.async_receive(use_nothrow);
    if (ec) co_return ec;
    out.push_back(std::move(first));
    asio::error_code end;
    while (out.size() < max && !end &&
           ch.try_receive([&](asio::error_code e, Bytes chunk) {
               if (e) end = e;
               else out.push_back(std::move(chunk));
           })) {
    }
    co_return end;
}

awaitable<asio::error_code> write_chunks(asio::ip::tcp::socket& socket, const std::vector<Bytes>& chunks,
                                         std::vector<asio::const_buffer>& buffers) {
    buffers.clear();
    for (const auto& c : chunks) buffers.emplace_back(asio::buffer(c));
    // As a span: the write keeps a copy of its buffer sequence, a vector's an allocation.
    auto [ec, written] = co_await asio::async_write(socket, std::span<const asio::const_buffer>(buffers), use_nothrow);
    co_return ec;
}

awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_nothrow);
}

namespace {

// The process's one stop request and the waiters it wakes. Signals become requests through
// catch_stop_signals(); where nothing catches them for the process, each waiter listens for them
// itself and passes what it hears on to all the others.
class StopRequest {
public:
    using Waiter = Channel<bool>;

    // False when the stop was requested already.
    bool add(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(m_);
        if (requested_) return false;
        waiters_.push_back(waiter);
        return true;
    }
    void remove(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(m_);
        std::erase(waiters_, waiter);
    }
    // Wakes every waiter; false when there was none to wake. The wake-ups are sent, and the
    // list's references dropped, under the lock: each waiter's task holds a reference of its own
    // until remove() has taken the lock, so the last one always goes in that task. Kept past the
    // lock, the last reference could go here, on the signal thread, after the woken task had
    // ended and its runtime with it, destroying a channel whose runtime was gone. (try_send only
    // posts the waiter's wake-up; nothing runs under the lock.)
    bool request() {
        std::lock_guard lock(m_);
        requested_ = true;
        for (auto& w : waiters_) w->try_send(asio::error_code{}, true);
        const bool woke = !waiters_.empty();
        waiters_.clear();
        return woke;
    }

private:
    std::mutex m_;
    bool requested_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

StopRequest& stop_request() {
    static StopRequest s;
    return s;
}

// Set once catch_stop_signals() has taken the signals over.
std::atomic<bool> signals_caught{false};

}  // namespace

awaitable<void> wait_for_ctrl_c() {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<StopRequest::Waiter>(ex, 1);
    if (!stop_request().add(waiter)) co_return;
    struct Leave {
        std::shared_ptr<StopRequest::Waiter> waiter;
        ~Leave() { stop_request().remove(waiter); }
    } leave{waiter};

    if (signals_caught.load()) {
        co_await waiter->async_receive(use_nothrow);
        co_return;
    }
    // Nobody catches the signals for the process (a test, a helper program): listen here too.
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    auto woken = co_await (signals.async_wait(use_nothrow) || waiter->async_receive(use_nothrow));
    // A signal heard here is passed on; a wait that was only cancelled requests nothing.
    if (woken.index() == 0 && !std::get<0>(std::get<0>(woken))) request_stop();
}

void request_stop() { stop_request().request(); }

namespace {

// Turns every SIGINT and SIGTERM into a stop request. One that no mode waits for (during
// start-up, in a one-shot mode, or a second one after the modes were already asked to stop) ends
// the process at once; every line written so far is flushed already.
struct StopSignals {
    asio::io_context io{1};
    asio::signal_set signals{io, SIGINT, SIGTERM};

    void arm() {
        signals.async_wait([this](const asio::error_code& ec, int) {
            if (ec) return;
            if (!stop_request().request()) {
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(0);
            }
            arm();
        });
    }
};

}  // namespace

void catch_stop_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the process: never destroyed, its thread never joined.
        auto* catcher = new StopSignals;
        catcher->arm();
        signals_caught.store(true);
        std::thread([catcher] { catcher->io.run(); }).detach();
    });
}

Runtime::Runtime(unsigned threads) : threads_(threads) {
    if (threads_ == 0) threads_ = DEFAULT_WORKERS;
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    if (!workers_.empty()) return;
    guard_.emplace(ctx_.get_executor());
    for (unsigned i = 0; i < threads_; ++i) {
        workers_.emplace_back([this] { ctx_.run(); });
    }
}

void Runtime::stop() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

bool strict_tasks() {
    static const bool strict = [] {
        const char* v = std::getenv(STRICT_TASKS_ENV);
        return v != nullptr && *v != '\0' && std::string_view(v) != "0";
    }();
    return strict;
}

void spawn(const asio::any_io_executor& ex, awaitable<void> task) { spawn(new_strand(ex), std::move(task)); }

void spawn(const Strand& strand, awaitable<void> task) {
    asio::co_spawn(strand, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            spdlog::error("task ended with an exception: {}", ex.what());
        } catch (...) {
            spdlog::error("task ended with an exception: unknown");
        }
        if (strict_tasks()) {
            spdlog::default_logger()->flush();
            std::abort();
        }
    });
}

}  // namespace vyr
