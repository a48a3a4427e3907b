#include "base/runtime.h"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

namespace vyr {

awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_nothrow);
}

awaitable<void> wait_for_ctrl_c() {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(use_nothrow);
}

Runtime::Runtime(unsigned threads) : threads_(threads) {
    if (threads_ == 0) threads_ = std::max(1u, std::thread::hardware_concurrency());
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

void spawn(const asio::any_io_executor& ex, awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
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
