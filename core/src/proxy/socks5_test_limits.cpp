// The proxy under idle connections: a thousand clients that connect and say nothing, against a
// node process whose descriptor limit is lower than that. A new client is still served, and every
// idle connection is closed at its handshake deadline.
#include "proxy/mux.h"
#include "testing/test_exit.h"
#include "testing/test_support.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

using namespace std::chrono_literals;

const std::string EXIT_ID = "eeeeeeee-1111-2222-3333-444444444444";
constexpr int IDLE = 1000;
// The node's descriptor limit: the idle connections exhaust it, so accepts fail for a while.
constexpr int NODE_FD_LIMIT = 600;

// Opens `count` connections to the port, says "open", then waits until the far end has closed
// every one and says "closed all" (or how many stayed open after 120 s).
constexpr const char* IDLE_CLIENTS = R"(
import resource, select, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
print("open", len(socks), flush=True)
poll = select.poll()
by_fd = {}
for s in socks:
    poll.register(s, select.POLLIN)
    by_fd[s.fileno()] = s
deadline = time.time() + 120
while by_fd and time.time() < deadline:
    for fd, _ in poll.poll(1000):
        try:
            data = by_fd[fd].recv(1)
        except OSError:
            data = b""
        if not data:
            poll.unregister(fd)
            del by_fd[fd]
print("closed all" if not by_fd else "still open %d" % len(by_fd), flush=True)
)";

TEST(ProxyLimits, AThousandIdleConnectionsDoNotStopANewClientAndAreClosedAtTheDeadline) {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the node ends once its descriptors run out (the sanitizer's own
    // runtime needs some); the normal build runs this test.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    Runtime rt(1);
    rt.start();
    auto exit = TestExit::start(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {EXIT_ID, std::nullopt});
    ASSERT_TRUE(exit.ok());
    // The origin: a one-answer HTTP server on loopback.
    asio::io_context io;
    tcp::acceptor origin(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread origin_thread([&] {
        tcp::socket s(io);
        origin.accept(s);
        std::array<char, 4096> buf;
        asio::error_code ec;
        s.read_some(asio::buffer(buf), ec);
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nserved")), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
    });

    const auto port = test::free_tcp_port();
    test::Child node({"/bin/sh", "-c",
                      fmt::format("ulimit -n {} && exec {} --socks-exit {} --socks-port {}", NODE_FD_LIMIT,
                                  test::core_path(), address_text((*exit)->endpoint()), port)});
    ASSERT_TRUE(node.wait_for(fmt::format("[PROXY] local only: 127.0.0.1:{}", port), 10s)) << node.text();

    test::Child idle({"/usr/bin/python3", "-c", IDLE_CLIENTS, std::to_string(port), std::to_string(IDLE)});
    ASSERT_TRUE(idle.wait_for(fmt::format("open {}", IDLE), 60s)) << idle.text();

    auto r = test::run({"/usr/bin/curl", "-sS", "--max-time", "90", "-x", fmt::format("http://127.0.0.1:{}", port),
                        fmt::format("http://127.0.0.1:{}/", origin.local_endpoint().port())},
                       100s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "served");
    origin_thread.join();

    ASSERT_TRUE(idle.wait_for("closed all", 120s)) << idle.text();
    // The node went on after running out of descriptors, said so once per run of failures, and
    // gave every idle connection one line.
    EXPECT_TRUE(node.wait_for("[SOCKS5] accept: Too many open files; pausing, then accepting again", 1s))
        << node.text().substr(0, 2000);
    // The client may see its last connection closed just before the node writes that line.
    const auto timeouts = [&] {
        const auto lines = node.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("[SOCKS5] 127.0.0.1:") && l.ends_with(": peek: handshake timeout");
        });
    };
    test::eventually([&] { return timeouts() >= IDLE; });
    EXPECT_EQ(timeouts(), IDLE);
    EXPECT_FALSE(node.wait(0ms).has_value()) << "the node is still running";
    (*exit)->stop();
    rt.stop();
}

}  // namespace
}  // namespace vyr
