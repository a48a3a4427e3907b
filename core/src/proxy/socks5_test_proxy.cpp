// The proxy end to end over TCP sessions: real clients (curl, raw sockets) through the proxy port,
// a TCP exit, and a local HTTP origin.
#include "wire/frame.h"
#include "host/host.h"
#include "proxy/mux.h"
#include "net/network.h"
#include "wire/protocol.h"
#include "proxy/socks5.h"
#include "testing/raw_tcp.h"
#include "testing/test_exit.h"
#include "testing/test_support.h"
#include "net/transport.h"

#include <gtest/gtest.h>

#include <asio/read_until.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace vyr {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string NODE_ID = "22222222-3333-4444-5555-666666666666";
const std::string EXIT_ID = "eeeeeeee-1111-2222-3333-444444444444";
const std::string HOST_ID = "hhhhhhhh-1111-2222-3333-444444444444";
// Given to the fixture's exit and to the proxies it starts. Both ends need the same value, or the
// exit refuses the HELLO.
const std::string SECRET = "shared-net-secret";
// 5,243,003 bytes, an odd number, so the last piece of a transfer is a partial one for any even
// chunk size.
constexpr std::size_t BIG_FILE = 5 * 1024 * 1024 + 123;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then shows up as a body mismatch.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts lines, not occurrences: a line that holds the part twice counts once.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; }));
}

// A large random file and a small one, served over HTTP/1.0 on loopback the way a plain file
// server does: GET answers with the file (or 404) and closes; other methods get 501. The
// directory is where curl leaves its downloads.
struct Origin {
    fs::path dir;
    std::uint16_t port = 0;
    std::string big;

    Origin() : listener_(64) {
        std::random_device seed;
        // Two random words in the name keep test processes that run side by side out of each
        // other's directory.
        dir = fs::temp_directory_path() / fmt::format("vyr-socks5-origin-{:08x}{:08x}", seed(), seed());
        fs::create_directories(dir);
        // A fixed seed gives the same content on each run, so a mismatch can be reproduced.
        std::mt19937 rng(42);
        big.resize(BIG_FILE);
        for (auto& c : big) c = static_cast<char>(rng());
        // The files are filled in before the acceptor thread starts and not changed afterwards, so
        // the answering threads read them without the lock.
        files_ = {{"/big.bin", big}, {"/small.txt", "small file body\n"}};
        port = listener_.port();
        acceptor_ = std::thread([this] {
            for (;;) {
                // Shared between the list and the answering thread, so the destructor can shut a
                // connection while its thread is still blocked in it.
                auto c = std::make_shared<test::RawTcp>();
                if (!listener_.accept(*c)) return;
                std::lock_guard lock(m_);
                conns_.push_back(c);
                threads_.emplace_back([this, c] { answer(*c); });
            }
        });
    }
    // The order matters. Stopping the listener ends the accept loop, and joining it means no
    // connection or thread is added any more. Shutting the connections then wakes threads blocked
    // in a read, so the joins can finish before the directory is removed.
    ~Origin() {
        listener_.stop();
        acceptor_.join();
        {
            std::lock_guard lock(m_);
            for (auto& c : conns_) c->shut();
        }
        for (auto& t : threads_) t.join();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The host can be replaced, for example by "localhost", to make the client hand the proxy a
    // name instead of an address.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return fmt::format("http://{}:{}{}", host, port, path);
    }

private:
    void answer(test::RawTcp& c) {
        std::string head;
        asio::error_code ec;
        asio::read_until(c.socket(), asio::dynamic_buffer(head), "\r\n\r\n", ec);
        // Also taken when a client closes before its head is complete; there is nothing to answer
        // then.
        if (ec) return;
        // For "GET /big.bin HTTP/1.1" the spaces are at 3 and 12, so the path is the 12 - 3 - 1 =
        // 8 characters from index 4. Without a space the whole head counts as the method and the
        // path is empty.
        const auto method_end = head.find(' ');
        const auto path_end = head.find(' ', method_end + 1);
        const std::string method = head.substr(0, method_end);
        const std::string path =
            method_end == std::string::npos ? "" : head.substr(method_end + 1, path_end - method_end - 1);
        std::string reply;
        if (method != "GET") {
            const std::string body = "unsupported method\n";
            reply = fmt::format("HTTP/1.0 501 Unsupported method ('{}')\r\nConnection: close\r\n"
                                "Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                                method, body.size(), body);
        } else if (auto f = files_.find(path); f != files_.end()) {
            reply = fmt::format("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: {}\r\n\r\n",
                                f->second.size()) +
                    f->second;
        } else {
            reply = "HTTP/1.0 404 File not found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        }
        c.send(reply);
        // Ends only the sending direction, which tells the client that the answer is complete
        // while this side can still read.
        c.end_sending();
        // Until the client closes too, so that the close is orderly.
        char buf[4096];
        // Closing with unread input would make TCP reset the connection, and the client could lose
        // the end of the answer. Each wait is limited to 10 s, so a client that stays open cannot
        // hold the thread forever.
        while (c.readable_within(10s) && c.read_some(buf, sizeof buf) > 0) {}
    }

    test::RawListener listener_;
    std::map<std::string, std::string> files_;
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::shared_ptr<test::RawTcp>> conns_;
    std::vector<std::thread> threads_;
};

// A blocking client connection that gives up a read after 10 s without anything, for byte-level
// exchanges.
class RawClient {
public:
    // Throws instead of recording a failure, because an assertion cannot end the test from inside
    // a constructor.
    explicit RawClient(std::uint16_t port) : raw_(port) {
        if (!raw_.connected()) throw std::runtime_error(fmt::format("cannot connect to 127.0.0.1:{}", port));
    }
    void send(std::string_view bytes) { asio::write(raw_.socket(), asio::buffer(bytes.data(), bytes.size())); }
    void send(const Bytes& bytes) { asio::write(raw_.socket(), asio::buffer(bytes)); }
    // Everything until the proxy closes the connection (or the timeout).
    std::string read_to_end() {
        std::string out;
        std::array<char, 4096> buf;
        for (;;) {
            const auto n = read_some(buf.data(), buf.size());
            // A close, an error and a timeout all end the loop the same way, and what had arrived
            // by then is returned.
            if (n <= 0) return out;
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    // Returns fewer than `n` bytes if the connection ends or goes quiet first, so the caller's
    // comparison fails and shows what did arrive.
    std::string read_exactly(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const auto r = read_some(out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // Sends end of file to the proxy but leaves the receiving direction open.
    void shutdown_send() { raw_.socket().shutdown(tcp::socket::shutdown_send); }
    // The proxy's error lines begin with the client's address, so this port picks out the line for
    // this connection.
    std::uint16_t local_port() const { return raw_.socket().local_endpoint().port(); }

private:
    std::ptrdiff_t read_some(char* out, std::size_t size) {
        if (!raw_.readable_within(10s)) return -1;
        return raw_.read_some(out, size);
    }

    // Mutable because the const `local_port` needs the socket too.
    mutable test::RawTcp raw_;
};

class ProxyTest : public ::testing::Test {
protected:
    // One origin serves the whole suite, so the large file is generated once. Its request handling
    // keeps no state between tests.
    static void SetUpTestSuite() { origin_ = new Origin(); }
    static void TearDownTestSuite() {
        delete origin_;
        origin_ = nullptr;
    }

    void SetUp() override {
        // The runtime comes first, since the exit runs on its executor. Port 0 lets the system
        // choose, and the real port is then read back from the exit.
        runtime_.start();
        auto exit = TestExit::start(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                    {EXIT_ID, SECRET});
        ASSERT_TRUE(exit.ok()) << exit.error().chain();
        exit_ = *exit;
        // Kept as text so that a test can point it at another exit before it calls
        // `start_standalone`.
        exit_text_ = address_text(exit_->endpoint());
    }

    void TearDown() override {
        // The pointer is empty if `SetUp` failed before the exit started. The exit is stopped
        // while its runtime is still running.
        if (exit_) exit_->stop();
        runtime_.stop();
    }

    // The standalone proxy (--socks-exit) on a fresh loopback port.
    void start_standalone(const std::string& bind_host = "127.0.0.1") {
        proxy_port_ = test::free_tcp_port();
        // The proxy runs in the background, so the helper waits for its start lines before a
        // client may connect. A failed assertion leaves only this helper, not the test that called
        // it.
        spawn(runtime_.executor(), run_socks_exit(exit_text_, proxy_port_, NODE_ID, SECRET, bind_host));
        ASSERT_TRUE(lines_.wait_for(fmt::format("[SOCKS5] {}:{} -> exit", bind_host, proxy_port_), 5s));
        ASSERT_TRUE(lines_.wait_for("[PROXY] ", 5s));
    }

    // The guest-mode proxy over a UDP transport whose peer never answers (`silent_`).
    void start_guest(bool prefer_tcp) {
        auto node = bind_node_socket(runtime_.executor(), "127.0.0.1", 0, NODE_ID, std::nullopt);
        ASSERT_TRUE(node.ok()) << node.error().chain();
        // Bound but not read by anything, so datagrams queue in the system until `silent_received`
        // collects them. The sender gets no answer and no port-unreachable error.
        silent_.emplace(silent_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto transport = transport_start(*node, silent_->local_endpoint(), Key32{});
        // The SYN deadline and resend interval (5 s and 500 ms in the node) cut to 1 s and 100 ms.
        transport->syn_timeout = std::chrono::seconds(1);
        transport->syn_resend = std::chrono::milliseconds(100);
        proxy_port_ = test::free_tcp_port();
        GuestProxyOptions options;
        options.port = proxy_port_;
        options.prefer_tcp = prefer_tcp;
        // The fixture's exit is the TCP way out, used when the UDP flow cannot open or when
        // `prefer_tcp` is set.
        options.exit = exit_->endpoint();
        options.transport = transport;
        options.node_id = NODE_ID;
        options.secret = SECRET;
        spawn(runtime_.executor(), run_socks_guest(std::move(options)));
        ASSERT_TRUE(lines_.wait_for("[PROXY] local only", 5s));
    }

    // The guest-mode proxy over a real punched path: a host listener on loopback holding the
    // session a punch would have left on both sides.
    void start_guest_over_host(std::size_t inbox_budget = INBOX_BUDGET) {
        auto h = bind_node_socket(runtime_.executor(), "127.0.0.1", 0, HOST_ID, std::nullopt);
        auto g = bind_node_socket(runtime_.executor(), "127.0.0.1", 0, NODE_ID, std::nullopt);
        ASSERT_TRUE(h.ok() && g.ok());
        host_ = std::make_shared<HostState>(*h);
        start_host_retransmission(host_);
        spawn(runtime_.executor(), host_listener(host_));
        auto session = accept_peer(HOST_ID, (*h)->keys.public_key, (*g)->keys, NODE_ID);
        ASSERT_TRUE(session.ok());
        host_->store_session_key(endpoint_text((*g)->socket.local_endpoint()), session->key);
        auto transport = transport_start(*g, (*h)->socket.local_endpoint(), session->key, true, inbox_budget);

        proxy_port_ = test::free_tcp_port();
        GuestProxyOptions options;
        options.port = proxy_port_;
        options.exit = exit_->endpoint();
        options.transport = transport;
        options.node_id = NODE_ID;
        options.secret = SECRET;
        spawn(runtime_.executor(), run_socks_guest(std::move(options)));
        ASSERT_TRUE(lines_.wait_for("[PROXY] local only", 5s));
    }

    // Type bytes of every datagram that reached the silent peer so far.
    std::vector<int> silent_received() {
        std::vector<int> types;
        // Non-blocking, so the loop takes what has arrived and ends at the first error, normally
        // "would block". Reading consumes the datagrams, so a second call reports only newer ones.
        silent_->non_blocking(true);
        std::array<std::uint8_t, 2048> buf;
        for (;;) {
            asio::error_code ec;
            std::size_t n = silent_->receive(asio::buffer(buf), 0, ec);
            if (ec) return types;
            // The first byte of a packet is its type; an empty datagram has none and is skipped.
            if (n > 0) types.push_back(buf[0]);
        }
    }

    std::string proxy() const { return fmt::format("127.0.0.1:{}", proxy_port_); }

    // curl through the proxy; the body lands in a file that is returned.
    std::string curl(std::vector<std::string> args) {
        // The atomic counter gives each download its own file, which matters when several threads
        // call this at once.
        const fs::path out = origin_->dir / fmt::format("out-{}.bin", ++downloads_);
        // With --fail an HTTP error status becomes a non-zero exit code. Curl's own limit of 30 s
        // lies below the 40 s limit of the run, so a stalled transfer ends with curl's message.
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--fail", "--max-time", "30", "-o", out.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = test::run(argv, 40s);
        // An EXPECT, because a function that returns a value cannot use ASSERT. The body is
        // returned even after a failure.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string body = read_file(out);
        fs::remove(out);
        return body;
    }

    static Origin* origin_;
    // Declared before the runtime and therefore destroyed after it, so output written while the
    // runtime shuts down still has somewhere to go.
    test::LineCapture lines_;
    Runtime runtime_{2};
    std::shared_ptr<TestExit> exit_;
    std::string exit_text_;
    std::uint16_t proxy_port_ = 0;
    std::atomic<int> downloads_{0};
    asio::io_context silent_io_;
    // Built on `silent_io_`, which is declared above it so that it outlives the socket.
    std::optional<udp::socket> silent_;
    std::shared_ptr<HostState> host_;
};

Origin* ProxyTest::origin_ = nullptr;

TEST_F(ProxyTest, StandaloneStartPrintsItsAddressAndLocalOnly) {
    start_standalone();
    EXPECT_TRUE(lines_.has_line(fmt::format("[SOCKS5] 127.0.0.1:{} -> exit {}", proxy_port_, exit_text_)));
    EXPECT_TRUE(lines_.has_line(fmt::format("[PROXY] local only: 127.0.0.1:{}", proxy_port_)));
}

TEST_F(ProxyTest, TheNodeProgramServesTheStandaloneProxy) {
    proxy_port_ = test::free_tcp_port();
    test::Child node({test::core_path(), "--socks-exit", exit_text_, "--socks-port", std::to_string(proxy_port_),
                      "--secret", SECRET});
    ASSERT_TRUE(node.wait_for(fmt::format("[PROXY] local only: 127.0.0.1:{}", proxy_port_), 10s)) << node.text();
    // Of all the program's output, the address line has to come first.
    EXPECT_EQ(node.lines().front(), fmt::format("[SOCKS5] 127.0.0.1:{} -> exit {}", proxy_port_, exit_text_));
    const std::string body = curl({"--socks5-hostname", proxy(), origin_->url("/big.bin")});
    // Compared inside EXPECT_TRUE, so a mismatch prints the size instead of two bodies of five
    // megabytes.
    EXPECT_TRUE(body == origin_->big) << "body differs, " << body.size() << " bytes";
    // The session is opened for the first connection and not at start-up, so this line can only be
    // expected after the download.
    EXPECT_TRUE(node.wait_for(fmt::format("[MUX] new session to {} (peer {})", exit_text_, EXIT_ID), 5s));
}

TEST_F(ProxyTest, BindingAllInterfacesPrintsTheTwoLanLines) {
    start_standalone("0.0.0.0");
    ASSERT_TRUE(lines_.wait_for("[PROXY] devices in your network may use this exit", 5s));
    // Works on a snapshot of the output so that the two lines can be checked as neighbours, not
    // merely as both present.
    auto out = lines_.out_lines();
    const auto it = std::find(out.begin(), out.end(), fmt::format("[PROXY] WARNING: LAN mode on 0.0.0.0:{}", proxy_port_));
    ASSERT_NE(it, out.end());
    // Guards the dereference below in case the warning was the last line printed.
    ASSERT_NE(it + 1, out.end());
    EXPECT_EQ(*(it + 1), "[PROXY] devices in your network may use this exit");
    EXPECT_FALSE(lines_.has_line_containing("local only"));
}

TEST_F(ProxyTest, StandaloneStartFailuresAreReportedAndReturn) {
    Runtime rt(1);
    // `block_on` comes back only when the coroutine ends, so reaching the next line is itself the
    // check that a bad address does not leave a proxy running. A host name is not accepted here,
    // only an IP address with a port.
    rt.block_on(run_socks_exit("localhost:9443", 1, NODE_ID, std::nullopt, "127.0.0.1"));
    EXPECT_TRUE(lines_.has_line("[SOCKS5] bad exit address: invalid socket address syntax"));

    // A port already taken.
    asio::io_context io;
    // Holds the port for the rest of the test, so the bind below must fail.
    tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    Runtime rt2(1);
    rt2.block_on(run_socks_exit(exit_text_, port, NODE_ID, std::nullopt, "127.0.0.1"));
    EXPECT_TRUE(lines_.has_line(fmt::format("[SOCKS5] bind failed: bind 127.0.0.1:{}: Address already in use", port)))
        << testing::PrintToString(lines_.lines());
}

TEST_F(ProxyTest, CurlDownloadsSeveralMegabytesByteExactThroughEveryFrontEnd) {
    start_standalone();
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // With --socks5-hostname curl sends the name to the proxy, while with --socks5 it sends an
    // address. With -x alone the request carries the absolute URL, and -p makes curl ask for a
    // CONNECT tunnel even for plain http.
    const std::vector<Case> cases = {
        {"socks5 with host names", {"--socks5-hostname", proxy(), origin_->url("/big.bin", "localhost")}},
        {"socks5 with addresses", {"--socks5", proxy(), origin_->url("/big.bin")}},
        {"http absolute url", {"-x", "http://" + proxy(), origin_->url("/big.bin")}},
        {"http connect tunnel", {"-p", "-x", "http://" + proxy(), origin_->url("/big.bin")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = curl(c.args);
        EXPECT_EQ(body.size(), origin_->big.size());
        EXPECT_TRUE(body == origin_->big) << "body differs";
    }
    EXPECT_TRUE(lines_.has_line(fmt::format("[HTTP] GET /big.bin -> 127.0.0.1:{}", origin_->port)));
    EXPECT_TRUE(lines_.has_line(fmt::format("[HTTP] CONNECT 127.0.0.1:{}", origin_->port)));
    // Four successful downloads must leave nothing in the error output.
    EXPECT_TRUE(lines_.err_lines().empty()) << testing::PrintToString(lines_.err_lines());
    // No UDP path in standalone mode: nothing was tried over it.
    EXPECT_FALSE(lines_.has_line_containing("UDP"));
}

TEST_F(ProxyTest, ConnectionsShareOneSessionUntilTheExitClosesIt) {
    start_standalone();
    // Four clients at once: the first establishes the session while the others wait for it.
    std::vector<std::future<std::string>> bodies;
    for (int i = 0; i < 4; ++i) {
        // Clients alternate between SOCKS5 and HTTP, which shows that both front ends use the same
        // session.
        std::vector<std::string> args = i % 2 == 0 ? std::vector<std::string>{"--socks5", proxy()}
                                                   : std::vector<std::string>{"-x", "http://" + proxy()};
        args.push_back(origin_->url("/small.txt"));
        bodies.push_back(std::async(std::launch::async, [this, args] { return curl(args); }));
    }
    // `get` waits for each download, so the counts below are taken after all four have finished.
    for (auto& b : bodies) EXPECT_EQ(b.get(), "small file body\n");

    EXPECT_EQ(count_containing(lines_.out_lines(), "[MUX] new session to"), 1u);
    EXPECT_TRUE(lines_.has_line(fmt::format("[MUX] new session to {} (peer {})", exit_text_, EXIT_ID)));
    EXPECT_EQ(exit_->sessions_accepted(), 1u);
    std::set<std::string> flow_ids;
    for (auto& l : lines_.out_lines()) {
        if (l.rfind("[MUX] flow ", 0) != 0) continue;
        EXPECT_NE(l.find(fmt::format("-> 127.0.0.1:{} (session {})", origin_->port, EXIT_ID)), std::string::npos) << l;
        // The prefix "[MUX] flow " is 11 characters long, so the id runs from index 11 to the next
        // space. The set then holds four entries only if no two connections shared a flow.
        flow_ids.insert(l.substr(11, l.find(' ', 11) - 11));
    }
    EXPECT_EQ(flow_ids.size(), 4u);

    exit_->close_sessions();
    // Waits until the proxy has noticed the close; otherwise the next request could still be
    // placed on the old session.
    ASSERT_TRUE(lines_.wait_for(fmt::format("[MUX] session to {} closed", EXIT_ID), 5s));
    EXPECT_EQ(curl({"--socks5", proxy(), origin_->url("/small.txt")}), "small file body\n");
    // The request after the close opened exactly one more session, and the proxy did not have to
    // be restarted.
    EXPECT_EQ(count_containing(lines_.out_lines(), "[MUX] new session to"), 2u);
    EXPECT_EQ(exit_->sessions_accepted(), 2u);
}

TEST_F(ProxyTest, Socks5RefusesEverythingButConnectWithCodeSeven) {
    start_standalone();
    // The length is given explicitly because the reply contains zero bytes, at which a C string
    // would end.
    const std::string refusal(reinterpret_cast<const char*>(SOCKS5_REFUSAL_REPLY.data()), 10);
    struct Case {
        const char* name;
        std::string request;
        std::string reason;
    };
    // The lengths are explicit here too, since the requests hold zero bytes. The last one stops
    // after the address type, which is enough for a refusal.
    const std::vector<Case> cases = {
        {"bind", std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), "only CONNECT is supported"},
        {"udp associate", std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10), "only CONNECT is supported"},
        {"address type 5", std::string("\x05\x01\x00\x05", 4), "bad atyp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(proxy_port_);
        // Only username/password offered: the answer is still "no authentication".
        client.send(std::string("\x05\x01\x02", 3));
        EXPECT_EQ(client.read_exactly(2), std::string("\x05\x00", 2));
        client.send(c.request);
        // Reading to the end checks two things: the client gets the refusal, and no byte follows
        // it.
        EXPECT_EQ(client.read_to_end(), refusal);
        EXPECT_TRUE(lines_.wait_for(fmt::format("[SOCKS5] 127.0.0.1:{}: {}", client.local_port(), c.reason), 5s));
    }
    // The refusals are decided from the request alone, so no session to the exit was opened for
    // them.
    EXPECT_EQ(exit_->sessions_accepted(), 0u);
}

TEST_F(ProxyTest, HttpOriginFormGetsThe405Reply) {
    start_standalone();
    RawClient client(proxy_port_);
    // The target is only a path, as sent to a web server and not to a proxy. The Host field is not
    // used to complete it.
    client.send("GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), HTTP_REFUSAL_REPLY);
    EXPECT_TRUE(lines_.wait_for(
        fmt::format("[SOCKS5] 127.0.0.1:{}: http: unsupported target /index.html", client.local_port()), 5s));
}

TEST_F(ProxyTest, ProtocolErrorsEndTheConnectionWithOneLine) {
    start_standalone();
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // The second case starts with a valid version 5 greeting (5, 1, 0). The 4 after it is the
    // version byte of the request, which is why the error speaks of the request and not of the
    // greeting.
    const std::vector<Case> cases = {
        {"nothing sent", "", "greeting: End of file"},
        {"socks4 greeting", std::string("\x05\x01\x00\x04\x01\x00\x50", 7), "bad request version"},
        {"http head cut short", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\n", "http: eof before headers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(proxy_port_);
        client.send(c.bytes);
        // The proxy now sees end of file after these bytes. Without it the unfinished cases would
        // have to wait for a timeout instead.
        client.shutdown_send();
        // The result is ignored; the read only waits until the proxy has closed the connection.
        client.read_to_end();
        EXPECT_TRUE(lines_.wait_for(fmt::format("[SOCKS5] 127.0.0.1:{}: {}", client.local_port(), c.error), 5s))
            << testing::PrintToString(lines_.err_lines());
    }
}

TEST_F(ProxyTest, APlainRequestWithNineThousandBytesOfHeadIsRefusedWith431) {
    start_standalone();
    RawClient client(proxy_port_);
    // The head has no blank line and is longer than 8192 bytes, so the answer must come from its
    // size alone while the proxy has yet to see where it ends.
    client.send("GET " + origin_->url("/small.txt") + " HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a'));
    EXPECT_EQ(client.read_to_end(), HTTP_HEAD_TOO_LARGE_REPLY);
    EXPECT_TRUE(lines_.wait_for(
        fmt::format("[SOCKS5] 127.0.0.1:{}: http: request head over 8192 bytes", client.local_port()), 5s));
    EXPECT_EQ(exit_->sessions_accepted(), 0u);
}

TEST_F(ProxyTest, EveryRequestOnAConnectionGoesToItsOwnTargetAndTheConnectionClosesAfterTheAnswer) {
    start_standalone();
    RawClient client(proxy_port_);
    // Two requests at once on one connection: the first (with a body) to the origin, the second to
    // another target. Only the first goes anywhere; its body ends where its length says.
    client.send("POST " + origin_->url("/small.txt") +
                " HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody"
                "GET http://127.0.0.2:9/secret HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n");
    const std::string answer = client.read_to_end();
    // The origin refuses POST with 501; the answer is the origin's, closing.
    EXPECT_EQ(answer.rfind("HTTP/1.0 501", 0), 0u) << answer;
    // Curl and browsers keep a proxy connection for the next request unless told otherwise. This
    // field makes them open a new one, so a request for another site is not sent down this flow.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    // The exit records its targets on another thread, so the test waits for the first entry before
    // it compares the whole list.
    test::eventually([&] { return !exit_->targets().empty(); });
    EXPECT_EQ(exit_->targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", origin_->port)});
    EXPECT_FALSE(lines_.has_line_containing("/secret"));
}

TEST_F(ProxyTest, AChunkedRequestBodyReachesTheOriginWholeAndNothingAfterIt) {
    // A one-shot origin that records what it got.
    asio::io_context io;
    tcp::acceptor origin(io, {asio::ip::make_address("127.0.0.1"), 0});
    start_standalone();
    RawClient client(proxy_port_);
    // Holds a chunk extension (";x=y") and a trailer field ("X-T: 1"), so the end of the body
    // cannot be found by looking for the first blank line or by plain sizes alone.
    const std::string body = "4\r\nwiki\r\n5;x=y\r\npedia\r\n0\r\nX-T: 1\r\n\r\n";
    // The first 9 bytes are exactly one chunk: "4", CRLF, "wiki", CRLF. The rest goes out only
    // after the origin has accepted, so the proxy has to follow the chunks across separate reads.
    client.send(fmt::format("PUT http://127.0.0.1:{}/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                            origin.local_endpoint().port()) +
                body.substr(0, 9));
    tcp::socket peer(io);
    origin.accept(peer);
    // The end of the body and a second request go out in one write, so the proxy must stop at the
    // last byte of the trailer in the middle of what it reads.
    client.send(body.substr(9) + "GET http://127.0.0.1:1/next HTTP/1.1\r\n\r\n");
    std::string got;
    const std::string head = fmt::format(
        "PUT /u HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
        origin.local_endpoint().port());
    // The buffer has exactly the expected size, and the read below returns only when it is full.
    // Extra bytes would be left for the last check.
    got.resize(head.size() + body.size());
    asio::read(peer, asio::buffer(got));
    // The chunk framing arrives unchanged; the proxy follows it without decoding it. Only the head
    // is rewritten, to the path form with Host and Connection: close.
    EXPECT_EQ(got, head + body);
    asio::write(peer, asio::buffer(std::string("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")));
    peer.shutdown(tcp::socket::shutdown_send);
    // The origin offered keep-alive, and the client sees close in its place. The other fields and
    // the body pass through as they were.
    EXPECT_EQ(client.read_to_end(), "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    // Nothing more reached the origin.
    std::array<char, 64> more;
    asio::error_code ec;
    // Blocks until the origin's side is closed as well; 0 bytes means end of stream with nothing
    // before it.
    EXPECT_EQ(peer.read_some(asio::buffer(more), ec), 0u);
}

TEST_F(ProxyTest, ConnectTargetsReachTheExitAsHostColonPort) {
    start_standalone();
    {
        RawClient client(proxy_port_);
        // A port that is not a number becomes 0, and the request goes on instead of being refused
        // by the parser.
        client.send("CONNECT 127.0.0.1:http HTTP/1.1\r\n\r\n");
        // Over a session the answer comes once OPEN is written; the exit then fails port 0.
        EXPECT_EQ(client.read_to_end(), HTTP_CONNECT_REPLY);
    }
    {
        RawClient client(proxy_port_);
        client.send("CONNECT [::1]:8080 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_exactly(HTTP_CONNECT_REPLY.size()), HTTP_CONNECT_REPLY);
    }
    EXPECT_TRUE(lines_.has_line("[HTTP] CONNECT 127.0.0.1:0"));
    // The brackets around the IPv6 address are dropped, so the last colon is the one that
    // separates the port.
    EXPECT_TRUE(lines_.has_line("[HTTP] CONNECT ::1:8080"));
    test::eventually([&] { return exit_->targets().size() >= 2; });
    // The targets are in the order in which the two connections were made.
    EXPECT_EQ(exit_->targets(), (std::vector<std::string>{"127.0.0.1:0", "::1:8080"}));
}

TEST_F(ProxyTest, AnExitThatIsNotThereFailsTheConnectionWithoutAReply) {
    // A port that was just free and that nothing listens on, so a connect to it is refused at
    // once.
    const auto dead = test::free_tcp_port();
    proxy_port_ = test::free_tcp_port();
    spawn(runtime_.executor(),
          run_socks_exit(fmt::format("127.0.0.1:{}", dead), proxy_port_, NODE_ID, SECRET, "127.0.0.1"));
    ASSERT_TRUE(lines_.wait_for("[PROXY] local only", 5s));
    RawClient client(proxy_port_);
    client.send(std::string("\x05\x01\x00", 3));
    // The greeting is answered before the exit is contacted, so the client learns of the failure
    // only after its request.
    EXPECT_EQ(client.read_exactly(2), std::string("\x05\x00", 2));
    client.send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    // The client gets an empty end, not a SOCKS5 failure reply; the cause appears only in the
    // proxy's error line.
    EXPECT_EQ(client.read_to_end(), "");
    EXPECT_TRUE(lines_.wait_for(fmt::format("[SOCKS5] 127.0.0.1:{}: tcp connect 127.0.0.1:{}: Connection refused",
                                            client.local_port(), dead),
                                5s))
        << testing::PrintToString(lines_.err_lines());
}

TEST_F(ProxyTest, AnExitWithAnotherSecretIsRefusedAtHello) {
    auto other = TestExit::start(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                 {EXIT_ID, std::string("another secret")});
    ASSERT_TRUE(other.ok());
    // Replaces the fixture's exit, which has the matching secret, before the proxy is started.
    exit_text_ = address_text((*other)->endpoint());
    start_standalone();
    RawClient client(proxy_port_);
    client.send("GET " + origin_->url("/small.txt") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), "");
    // The exit drops us without its HELLO.
    EXPECT_TRUE(lines_.wait_for(fmt::format("[SOCKS5] 127.0.0.1:{}: ", client.local_port()), 10s));
    EXPECT_EQ((*other)->sessions_accepted(), 0u);
    (*other)->stop();
}

TEST_F(ProxyTest, GuestWithPreferTcpSendsNoUdpSyn) {
    start_guest(true);
    EXPECT_TRUE(lines_.has_line(fmt::format("[SOCKS5] 127.0.0.1:{} UDP-first (prefer_tcp=true, tcp-fallback={})",
                                            proxy_port_, exit_text_)));
    EXPECT_EQ(curl({"--socks5", proxy(), origin_->url("/small.txt")}), "small file body\n");
    EXPECT_EQ(curl({"-x", "http://" + proxy(), origin_->url("/small.txt")}), "small file body\n");
    // Read after both downloads are done, so it covers the whole exchange: with `prefer_tcp` not
    // even a single SYN went to the peer.
    EXPECT_TRUE(silent_received().empty());
    EXPECT_FALSE(lines_.has_line_containing("UDP open failed"));
    EXPECT_FALSE(lines_.has_line_containing("UDP tunnel"));
    // Both downloads were carried by the exit and shared one session.
    EXPECT_EQ(exit_->sessions_accepted(), 1u);
}

TEST_F(ProxyTest, GuestFallsBackToTheExitWhenTheUdpFlowCannotOpen) {
    start_guest(false);
    EXPECT_TRUE(lines_.has_line(fmt::format("[SOCKS5] 127.0.0.1:{} UDP-first (prefer_tcp=false, tcp-fallback={})",
                                            proxy_port_, exit_text_)));
    // A plain request: its rewritten head travels as the first DATA of the TCP flow instead.
    EXPECT_EQ(curl({"-x", "http://" + proxy(), origin_->url("/small.txt")}), "small file body\n");
    EXPECT_TRUE(lines_.has_line(fmt::format(
        "[SOCKS5] UDP open failed: udp-syn timeout for 127.0.0.1:{}, falling back to TCP", origin_->port)))
        << testing::PrintToString(lines_.lines());
    // Resent (at least twice sent), at most once per interval: 1 s / 100 ms and the first.
    const auto types = silent_received();
    // The SYN wait is over by now, since the download finished over TCP. At 100 ms apart within 1
    // s there is room for 10 repeats and the first, hence at most 11.
    ASSERT_GE(types.size(), 2u);
    EXPECT_LE(types.size(), 11u);
    for (int t : types) EXPECT_EQ(t, static_cast<int>(Type::UDP_SYN));
    EXPECT_EQ(exit_->targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", origin_->port)});
}

TEST_F(ProxyTest, GuestCarriesEveryFrontEndOverUdpFlowsThroughTheHost) {
    // A budget of two flows' share for what the guest's flows hold: a front end that takes the
    // host's chunks and never reports them written out would be refused DATA past it, for good.
    start_guest_over_host(2 * INBOX_SPAN);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"socks5 with host names", {"--socks5-hostname", proxy(), origin_->url("/big.bin", "localhost")}},
        {"http absolute url", {"-x", "http://" + proxy(), origin_->url("/big.bin")}},
        {"http connect tunnel", {"-p", "-x", "http://" + proxy(), origin_->url("/big.bin")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = curl(c.args);
        EXPECT_EQ(body.size(), origin_->big.size());
        EXPECT_TRUE(body == origin_->big) << "body differs";
    }
    EXPECT_EQ(count_containing(lines_.out_lines(), "[SOCKS5] UDP tunnel "), 3u) << testing::PrintToString(lines_.lines());
    EXPECT_TRUE(lines_.has_line_containing(fmt::format("[SOCKS5] UDP tunnel localhost:{} flow=", origin_->port)));
    EXPECT_TRUE(lines_.has_line_containing(fmt::format("[SOCKS5] UDP tunnel 127.0.0.1:{} flow=", origin_->port)));
    EXPECT_FALSE(lines_.has_line_containing("UDP open failed"));
    EXPECT_EQ(exit_->sessions_accepted(), 0u) << "nothing went over the TCP fallback";
}

// However a client's bytes are cut up on the way, the handshake takes what it needs and the rest
// reaches the target, in order: also a request sent before the method reply, and the first bytes
// for the target sent right behind the request.
TEST_F(ProxyTest, Socks5HandshakeBytesArriveInAnyCutAndWhatFollowsReachesTheTarget) {
    start_guest_over_host();
    const std::string greeting("\x05\x02\x00\x02", 4);
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request.push_back(static_cast<char>(origin_->port >> 8));
    request.push_back(static_cast<char>(origin_->port & 0xff));
    const std::string get = "GET /small.txt HTTP/1.0\r\n\r\n";
    const std::string all = greeting + request + get;
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // where the client's writes end, after the greeting's reply when 0
    };
    const std::vector<Case> cases = {
        {"greeting, request, request line: one write each", {4, 0, 14, all.size()}},
        {"everything in one write", {all.size()}},
        {"a byte per write", {}},
        {"the request's address cut apart, the request line right behind it", {3, 4, 0, 9, all.size()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(proxy_port_);
        std::vector<std::size_t> cuts = c.cuts;
        if (cuts.empty()) {
            for (std::size_t i = 1; i <= all.size(); ++i) cuts.push_back(i);
        }
        std::size_t sent = 0;
        bool replied = false;
        for (const std::size_t cut : cuts) {
            if (cut == 0) {
                EXPECT_EQ(client.read_exactly(2), std::string("\x05\x00", 2));
                replied = true;
                continue;
            }
            client.send(std::string_view(all).substr(sent, cut - sent));
            sent = cut;
            std::this_thread::sleep_for(1ms);
        }
        if (!replied) {
            EXPECT_EQ(client.read_exactly(2), std::string("\x05\x00", 2));
        }
        EXPECT_EQ(client.read_exactly(10), std::string(reinterpret_cast<const char*>(SOCKS5_SUCCESS_REPLY.data()), 10));
        const std::string answer = client.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nsmall file body\n")) << answer;
    }
}

// An exit driven frame by frame from the test: it answers the HELLO, then records every frame and
// can send frames of its own.
class ScriptedExit {
public:
    // Listens from construction on, so the endpoint can be given to the proxy before
    // `accept_session` is called, and an early connect waits in the backlog.
    ScriptedExit() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), socket_(io_) {}
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    // Blocks until the proxy connects. The proxy does so only for a client's request, so the
    // client must have sent one before this call.
    void accept_session() {
        acceptor_.accept(socket_);
        const Frame hello = next_frame();
        const KeyPair keys = generate_keypair();
        // The session comes from the proxy's HELLO and the key pair made for this connection. The
        // key is kept because all DATA in both directions is sealed with it.
        auto session = hello_accept(hello.payload, keys, EXIT_ID, SECRET);
        ASSERT_TRUE(session.ok()) << session.error().chain();
        key_ = session->key;
        // Our HELLO carries the public half of the same pair, from which the proxy derives the
        // same key. It goes out only after the proxy's has been accepted.
        auto own = hello_new(EXIT_ID, keys.public_key, SECRET);
        ASSERT_TRUE(own.ok());
        send(encode_frame(static_cast<std::uint8_t>(Type::HELLO), 0, 0, hello_encode(*own)));
    }

    Frame next_frame() {
        for (;;) {
            // Frames already decoded are handed out before the socket is read again, because one
            // read may bring several. Reading first could block with a complete frame still
            // waiting.
            if (auto f = decoder_.next()) return *f;
            std::array<std::uint8_t, 4096> buf;
            // Called without an error code, so a closed connection throws and ends the test
            // instead of looping.
            std::size_t n = socket_.read_some(asio::buffer(buf));
            decoder_.feed(ByteView(buf.data(), n));
        }
    }
    void send(const Bytes& frame) { asio::write(socket_, asio::buffer(frame)); }
    // `seq` is set by the caller, counting from 0 within a flow. The header stays readable and
    // only the text is sealed.
    void send_data(std::uint32_t flow, std::uint32_t seq, std::string_view text) {
        send(encode_frame(static_cast<std::uint8_t>(Type::DATA), flow, seq, seal(key_, as_bytes(text))));
    }
    const Key32& key() const { return key_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket socket_;
    FrameDecoder decoder_;
    Key32 key_{};
};

TEST_F(ProxyTest, AHalfClosedClientStillGetsTheExitsBytesUntilTheExitCloses) {
    ScriptedExit scripted;
    exit_text_ = address_text(scripted.endpoint());
    start_standalone();

    RawClient client(proxy_port_);
    // 21 bytes in one write: a greeting of 3, a header of 4, the length 11, the name and the port
    // 443. The proxy must keep what follows the greeting. The literal is split before the name
    // because \x0b would otherwise take the "e" as another hex digit.
    client.send(std::string("\x05\x01\x00\x05\x01\x00\x03\x0b" "example.org" "\x01\xbb", 21));
    scripted.accept_session();

    const Frame open = scripted.next_frame();
    EXPECT_EQ(open.type, static_cast<std::uint8_t>(Type::OPEN));
    EXPECT_EQ(std::string(open.payload.begin(), open.payload.end()), "example.org:443");
    // 2 bytes for the greeting and 10 for the success reply. The scripted exit has sent nothing on
    // the flow yet, so the success does not wait for it.
    EXPECT_EQ(client.read_exactly(12), std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));

    scripted.send_data(open.a, 0, "first ");
    scripted.send_data(open.a, 1, "second");
    EXPECT_EQ(client.read_exactly(12), "first second");
    // DATA that does not open with the session key is skipped.
    scripted.send(encode_frame(static_cast<std::uint8_t>(Type::DATA), open.a, 2, seal(Key32{}, as_bytes("forged"))));

    client.send("hello");
    client.shutdown_send();
    const Frame data = scripted.next_frame();
    EXPECT_EQ(data.type, static_cast<std::uint8_t>(Type::DATA));
    EXPECT_EQ(data.a, open.a);
    // The client's direction has its own numbering, which starts at 0 although the exit has
    // already sent several frames.
    EXPECT_EQ(data.b, 0u);
    // Qualified because the local frame is also named `open` and hides the function.
    auto plain = vyr::open(scripted.key(), data.payload);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello");
    // The half-close becomes a CLOSE frame, and it follows the data the client sent before it.
    const Frame close = scripted.next_frame();
    EXPECT_EQ(close.type, static_cast<std::uint8_t>(Type::CLOSE));
    EXPECT_EQ(close.a, open.a);

    // The client ended only its own direction: the answer still reaches it, then the exit's CLOSE
    // ends the connection.
    scripted.send_data(open.a, 2, "answer after half-close");
    scripted.send(encode_frame(static_cast<std::uint8_t>(Type::CLOSE), open.a, 0));
    // Had the proxy dropped the flow at the client's end of file, this text would have been lost
    // and the read would have come back empty.
    EXPECT_EQ(client.read_to_end(), "answer after half-close");
    EXPECT_FALSE(lines_.has_line_containing("forged"));
    EXPECT_FALSE(lines_.has_line_containing("DATA for unknown flow"));
}

TEST_F(ProxyTest, ACloseFromTheExitEndsTheClientConnectionAfterItsData) {
    ScriptedExit scripted;
    exit_text_ = address_text(scripted.endpoint());
    start_standalone();
    RawClient client(proxy_port_);
    client.send("CONNECT 10.0.0.1:22 HTTP/1.1\r\n\r\n");
    scripted.accept_session();
    const Frame open = scripted.next_frame();
    EXPECT_EQ(std::string(open.payload.begin(), open.payload.end()), "10.0.0.1:22");
    // Many chunks then CLOSE, written at once: everything queued is delivered before the end.
    std::string expected(HTTP_CONNECT_REPLY);
    // The client reads nothing while these frames are sent, so the 600 chunks of 11 bytes and the
    // CLOSE can pile up in the proxy.
    for (std::uint32_t i = 0; i < 600; ++i) {
        const std::string chunk = fmt::format("chunk {:04} ", i);
        expected += chunk;
        scripted.send_data(open.a, i, chunk);
    }
    scripted.send(encode_frame(static_cast<std::uint8_t>(Type::CLOSE), open.a, 0));
    // The order and the completeness of the chunks are checked together, with the CONNECT reply in
    // front of them.
    EXPECT_EQ(client.read_to_end(), expected);
    // Our side sends its own CLOSE once the client is done too.
    client.shutdown_send();
    const Frame close = scripted.next_frame();
    EXPECT_EQ(close.type, static_cast<std::uint8_t>(Type::CLOSE));
}

// The stand-alone exit program, as the HELLO-probe tests start it.
TEST(TestExitProgram, AnswersHelloThenPingWithPong) {
    const auto port = test::free_tcp_port();
    test::Child exit({test::test_exit_path(), std::to_string(port), EXIT_ID, "mavo"});
    // The program runs in its own process, so its listening line is the sign that a connect will
    // succeed.
    ASSERT_TRUE(exit.wait_for(fmt::format("vyr_test_exit listening on 127.0.0.1:{} (node {})", port, EXIT_ID), 10s))
        << exit.text();

    Runtime rt(1);
    rt.start();
    std::string error;
    // The coroutine uses the lambda's captures after it has been suspended, so the lambda is kept
    // in a variable that lives until `get` has returned.
    auto exchange = [&]() -> awaitable<std::optional<std::pair<Session, Frame>>> {
        const KeyPair keys = generate_keypair();
        auto hello = co_await hello_exchange({asio::ip::make_address("127.0.0.1"), port}, NODE_ID, keys,
                                             std::string("mavo"));
        if (!hello) {
            error = hello.error().chain();
            co_return std::nullopt;
        }
        // 7 and 9 are arbitrary distinct values for the two header fields, so the answer shows
        // whether each one came back in its own place.
        const Bytes ping = encode_frame(static_cast<std::uint8_t>(Type::PING), 7, 9);
        co_await asio::async_write(hello->socket, asio::buffer(ping), use_nothrow);
        FrameDecoder decoder;
        // Bytes that were read together with the HELLO go to the decoder first; a frame that
        // starts among them would otherwise be cut off.
        decoder.feed(hello->leftover);
        std::array<std::uint8_t, 512> buf;
        for (;;) {
            if (auto f = decoder.next()) co_return std::make_pair(hello->session, *f);
            auto [ec, n] = co_await hello->socket.async_read_some(asio::buffer(buf), use_nothrow);
            // The read returns its error as a value, so the cause can be kept for the assertion
            // message outside the coroutine.
            if (ec) {
                error = ec.message();
                co_return std::nullopt;
            }
            decoder.feed(ByteView(buf.data(), n));
        }
    };
    // Blocks the test thread while the runtime's own thread carries out the exchange, so `error`
    // is read only after the coroutine has finished.
    auto r = spawn_future(rt.executor(), exchange()).get();
    ASSERT_TRUE(r.has_value()) << error;
    EXPECT_EQ(r->first.peer_id, EXIT_ID);
    EXPECT_EQ(r->second.type, static_cast<std::uint8_t>(Type::PONG));
    EXPECT_EQ(r->second.a, 7u);
    EXPECT_EQ(r->second.b, 9u);
    EXPECT_TRUE(r->second.payload.empty());
    rt.stop();
}

}  // namespace
}  // namespace vyr
