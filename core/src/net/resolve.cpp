#include "net/resolve.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include <mutex>

namespace vyr {

namespace {

// Made on first use and never destroyed: a lookup still waiting for a name server when the
// process ends must not hold up its exit.
asio::thread_pool& resolve_pool() {
    static auto* pool = new asio::thread_pool(RESOLVE_THREADS);
    return *pool;
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

ResolveFn& hook() {
    static ResolveFn fn;
    return fn;
}

Resolved resolve_here(const std::string& host, const std::string& port) {
    ResolveFn fn;
    {
        std::lock_guard lock(hook_mutex());
        fn = hook();
    }
    if (fn) return fn(host, port);
    Resolved out;
    asio::ip::tcp::resolver resolver(resolve_pool().get_executor());
    asio::error_code ec;
    auto results = resolver.resolve(host, port, asio::ip::tcp::resolver::numeric_service, ec);
    out.ec = ec;
    if (!ec) {
        for (const auto& r : results) out.endpoints.push_back(r.endpoint());
    }
    return out;
}

}  // namespace

awaitable<Resolved> resolve_tcp(std::string host, std::string port) {
    // The lookup runs on the pool; this coroutine resumes on its own executor with the answer.
    auto [e, resolved] = co_await asio::co_spawn(
        resolve_pool(),
        [&]() -> awaitable<Resolved> { co_return resolve_here(host, port); },
        use_nothrow);
    if (e) std::rethrow_exception(e);
    co_return resolved;
}

void set_resolver_for_tests(ResolveFn fn) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(fn);
}

}  // namespace vyr
