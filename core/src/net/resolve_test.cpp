#include "net/resolve.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vyr {
namespace {

using namespace std::chrono_literals;

struct ResolverHook {
    explicit ResolverHook(ResolveFn fn) { set_resolver_for_tests(std::move(fn)); }
    ~ResolverHook() { set_resolver_for_tests({}); }
};

// Lookups of different names run at the same time: each of these answers only once all of them
// have begun. One after another, the first would wait for the others in vain and fail.
TEST(Resolve, LookupsRunSideBySide) {
    constexpr std::size_t N = 6;
    static_assert(N <= RESOLVE_THREADS);
    std::mutex m;
    std::condition_variable cv;
    std::size_t begun = 0;
    ResolverHook hook([&](const std::string& host, const std::string& port) {
        std::unique_lock lock(m);
        ++begun;
        cv.notify_all();
        Resolved r;
        if (!cv.wait_for(lock, 10s, [&] { return begun >= N; })) {
            r.ec = std::make_error_code(std::errc::timed_out);
            return r;
        }
        r.endpoints.emplace_back(asio::ip::make_address("192.0.2.1"), static_cast<std::uint16_t>(std::stoi(port)));
        (void)host;
        return r;
    });
    asio::io_context io;
    std::vector<std::optional<Resolved>> got(N);
    for (std::size_t i = 0; i < N; ++i) {
        asio::co_spawn(io, [&, i]() -> awaitable<void> {
            got[i] = co_await resolve_tcp("name" + std::to_string(i) + ".example", std::to_string(1000 + i));
        }, asio::detached);
    }
    io.run();
    for (std::size_t i = 0; i < N; ++i) {
        ASSERT_TRUE(got[i]) << i;
        ASSERT_FALSE(got[i]->ec) << i << ": " << got[i]->ec.message();
        ASSERT_EQ(got[i]->endpoints.size(), 1u);
        EXPECT_EQ(got[i]->endpoints[0].port(), 1000 + i);
    }
}

// The system's own lookups: a literal address, a name every system knows, and one that does not
// exist (the .invalid domain never resolves), and the answer comes back on the caller's thread.
TEST(Resolve, TheSystemAnswersOnTheCallersThread) {
    asio::io_context io;
    std::optional<Resolved> literal, localhost, missing;
    std::thread::id resumed;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        literal = co_await resolve_tcp("127.0.0.1", "8080");
        resumed = std::this_thread::get_id();
        localhost = co_await resolve_tcp("localhost", "80");
        missing = co_await resolve_tcp("no-such-name.invalid", "80");
    }, asio::detached);
    io.run();
    EXPECT_EQ(resumed, std::this_thread::get_id());
    ASSERT_TRUE(literal && localhost && missing);
    ASSERT_FALSE(literal->ec);
    ASSERT_EQ(literal->endpoints.size(), 1u);
    EXPECT_EQ(literal->endpoints[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));
    ASSERT_FALSE(localhost->ec) << localhost->ec.message();
    ASSERT_FALSE(localhost->endpoints.empty());
    for (const auto& ep : localhost->endpoints) EXPECT_TRUE(ep.address().is_loopback()) << ep;
    EXPECT_TRUE(missing->ec);
    EXPECT_TRUE(missing->endpoints.empty());
}

}  // namespace
}  // namespace vyr
