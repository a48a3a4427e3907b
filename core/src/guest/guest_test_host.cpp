// The guest against a real host process: punch, the safe forms of the punch result, the local
// proxy end to end, the UDP HTTP probe, and the side host of --serve-host.
#include "testing/guest_fixture.h"

namespace vyr {
namespace {

using namespace guest_test;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class GuestWithHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() { host_ = new HostProcess(); }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }
    static HostProcess& host() { return *host_; }
    static std::string host_addr() { return fmt::format("127.0.0.1:{}", host_->port); }

    // The guest's lines after the punch started.
    static std::vector<std::string> after_start(const std::vector<std::string>& lines) {
        auto it = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("[PUNCH] start:"); });
        return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, lines.end());
    }

    static inline HostProcess* host_ = nullptr;
};

TEST_F(GuestWithHost, PunchSuccessWithoutServingPrintsBothLinesAndExits) {
    auto r = test::run(core({"--token", host().token, "--punch-timeout", "5"}), 20s);
    EXPECT_EQ(r.exit_code, 0);
    auto tail = after_start(r.out_lines());
    ASSERT_EQ(tail.size(), 2u) << r.out;
    auto fp = success_fingerprint(tail[0], HOST_ID);
    ASSERT_TRUE(fp) << tail[0];
    EXPECT_EQ(tail[1], fmt::format("[UI-PEER] id={} addr={}", HOST_ID, host_addr()));
    // Both ends derived the same key: the host prints the same fingerprint.
    EXPECT_TRUE(host().child->wait_for(fmt::format("[PUNCH] UDP key established peer=22222222 fp={}", *fp), 3s))
        << host().child->text();
}

// A host with --relay lists its relayed address as the token's second contact. When the first
// contact stays silent, the guest punches the second after its wait, names that path and why, and
// still shows the host at its first contact. (Here the "relayed" address is the host itself.)
TEST_F(GuestWithHost, ASilentFirstContactLeadsToTheSecondAfterTheWait) {
    SilentUdp silent;
    auto t = *decode_token(host().token);
    const Contact second = t.contacts.at(0);
    t.contacts = {Contact{HOST_ID, "127.0.0.1", silent.port(), std::nullopt}, second};
    auto r = test::run(core({"--token", encode_token(t), "--punch-timeout", "10"}), 30s);
    EXPECT_EQ(r.exit_code, 0);
    auto tail = after_start(r.out_lines());
    ASSERT_EQ(tail.size(), 4u) << r.out;
    const auto first_text = fmt::format("127.0.0.1:{}", silent.port());
    EXPECT_TRUE(tail[0].starts_with(fmt::format("[PUNCH] no answer from {} after ", first_text))) << tail[0];
    EXPECT_TRUE(tail[0].ends_with(fmt::format(" s -- punching the host's relayed address {} too", host_addr())))
        << tail[0];
    EXPECT_TRUE(success_fingerprint(tail[1], HOST_ID)) << tail[1];
    EXPECT_EQ(tail[2], fmt::format("[UI-PEER] id={} addr={}", HOST_ID, first_text));
    EXPECT_EQ(tail[3], fmt::format("[RELAY] tunnel through the host's relayed address {} to host {} (no direct path)",
                                   host_addr(), first_text));
}

TEST_F(GuestWithHost, AnAnswerFromAnotherNodeThanTheTokensHostIsIgnored) {
    auto t = *decode_token(host().token);
    t.peer = OTHER_ID;
    auto r = test::run(core({"--token", encode_token(t), "--punch-timeout", "2"}), 20s);
    EXPECT_EQ(r.exit_code, 0);
    auto tail = after_start(r.out_lines());
    ASSERT_EQ(tail.size(), 1u) << r.out;
    EXPECT_EQ(tail[0], fmt::format("[PUNCH] Failed: punch timeout (no ACK from {})", host_addr()));
    // The host did answer; the answer named a node the token does not name.
    EXPECT_TRUE(host().child->wait_for("-- PUNCH_ACK with key", 1s));
}

TEST_F(GuestWithHost, ABadSocksExitEndsTheFlowAfterTheSuccessLines) {
    auto r = test::run(core({"--token", host().token, "--punch-timeout", "5", "--socks-serve",
                             std::to_string(test::free_tcp_port()), "--socks-exit", "not-an-address"}),
                       20s);
    EXPECT_EQ(r.exit_code, 0);
    auto tail = after_start(r.out_lines());
    ASSERT_EQ(tail.size(), 3u) << r.out;
    EXPECT_TRUE(success_fingerprint(tail[0], HOST_ID)) << tail[0];
    EXPECT_TRUE(tail[1].starts_with("[UI-PEER] id=")) << tail[1];
    EXPECT_EQ(tail[2], "[SOCKS5] bad --socks-exit: invalid socket address syntax");
}

TEST_F(GuestWithHost, ProxyCarriesCurlThroughAUdpFlowOfTheHost) {
    TcpServer origin([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\norigin body\n");
    });
    const auto proxy_port = test::free_tcp_port();
    test::Child guest(core({"--token", host().token, "--punch-timeout", "5", "--socks-serve",
                            std::to_string(proxy_port)}));
    // Without --socks-exit the fallback exit is the host's IP with port 9443, whatever port it uses.
    ASSERT_TRUE(guest.wait_for(
        fmt::format("[SOCKS5] 127.0.0.1:{} UDP-first (prefer_tcp=false, tcp-fallback=127.0.0.1:9443)", proxy_port), 10s))
        << guest.text();
    ASSERT_TRUE(guest.wait_for(fmt::format("[PROXY] local only: 127.0.0.1:{}", proxy_port), 2s));

    const std::string url = fmt::format("http://127.0.0.1:{}/page", origin.port());
    for (const std::string mode : {"--socks5-hostname", "--proxy"}) {
        SCOPED_TRACE(mode);
        const std::string proxy = mode == "--proxy" ? fmt::format("http://127.0.0.1:{}", proxy_port)
                                                    : fmt::format("127.0.0.1:{}", proxy_port);
        auto r = test::run({"/usr/bin/curl", "-s", "--max-time", "10", mode, proxy, url}, 15s);
        EXPECT_EQ(r.exit_code, 0) << r.err << guest.text();
        EXPECT_EQ(r.out, "origin body\n");
    }
    EXPECT_TRUE(guest.wait_for(fmt::format("[SOCKS5] UDP tunnel 127.0.0.1:{} flow=", origin.port()), 1s))
        << guest.text();
    EXPECT_TRUE(host().child->wait_for(fmt::format("-> 127.0.0.1:{} (peer 127.0.0.1:", origin.port()), 1s))
        << host().child->text();
    EXPECT_EQ(origin.requests().size(), 2u);
    EXPECT_EQ(guest.text().find("falling back to TCP"), std::string::npos) << guest.text();
}

// --udp-http: one request through one flow, the first line of the answer and the marker.
TEST_F(GuestWithHost, UdpHttpProbeShowsTheAnswersFirstLineAndMarker) {
    struct Case {
        std::string name;
        std::string answer;
        std::string first_line;
        std::optional<std::string> fragment;  // nothing: no fragment line
    };
    const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::vector<Case> cases = {
        {"marker", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nsee VYR-TARGET-OK from the target, and more after it\n",
         "HTTP/1.1 200 OK", "VYR-TARGET-OK from the target, and more "},  // 40 bytes
        {"no marker", "HTTP/1.1 404 Not Found\r\n\r\nnothing here\n", "HTTP/1.1 404 Not Found", std::nullopt},
        {"marker then two-byte characters: the fragment ends before a cut character",
         "HTTP/1.0 200 OK\r\n\r\nVYR-TARGET-OK" + repeat("ж", 30), "HTTP/1.0 200 OK",
         "VYR-TARGET-OK" + repeat("ж", 13)},
        {"no line feed, invalid UTF-8", "HTTP/1.1 \xff 200", "HTTP/1.1 \xEF\xBF\xBD 200", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpServer target([&](const std::string&) { return c.answer; });
        const std::string target_text = fmt::format("127.0.0.1:{}", target.port());
        auto r = test::run(core({"--token", host().token, "--punch-timeout", "5", "--udp-http", target_text}), 30s);
        EXPECT_EQ(r.exit_code, 0);
        auto tail = after_start(r.out_lines());
        ASSERT_EQ(tail.size(), c.fragment ? 5u : 4u) << r.out;
        EXPECT_TRUE(tail[2].starts_with("[UDP] flow ")) << tail[2];
        EXPECT_TRUE(tail[2].ends_with(" open -> " + target_text)) << tail[2];
        EXPECT_EQ(tail[3], fmt::format("[UDP] received {} bytes, first line: {}", c.answer.size(), c.first_line));
        if (c.fragment) {
            EXPECT_EQ(tail[4], "[UDP] fragment: " + *c.fragment);
        }
        // The flow id printed is the one the host opened.
        const std::string flow = tail[2].substr(11, tail[2].find(' ', 11) - 11);
        EXPECT_TRUE(host().child->wait_for(fmt::format("[UDP-SYN] flow={} -> {}", flow, target_text), 1s));
        ASSERT_EQ(target.requests().size(), 1u);
        EXPECT_EQ(target.requests()[0],
                  fmt::format("GET /udp HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target_text));
    }

    // A long answer: collection stops at the first chunk past 8192 bytes.
    TcpServer target([&](const std::string&) { return big_head + std::string(100000, 'x'); });
    auto r = test::run(core({"--token", host().token, "--punch-timeout", "5", "--udp-http",
                             fmt::format("127.0.0.1:{}", target.port())}),
                       30s);
    auto received = with_prefix(r.out_lines(), "[UDP] received ");
    ASSERT_EQ(received.size(), 1u) << r.out;
    EXPECT_TRUE(received[0].ends_with(" bytes, first line: HTTP/1.1 200 OK")) << received[0];
    const auto count = std::stoul(received[0].substr(15));
    EXPECT_GT(count, 8192u);
    EXPECT_LE(count, 8192u + 1200u);
    EXPECT_TRUE(with_prefix(r.out_lines(), "[UDP] fragment").empty());
}

TEST_F(GuestWithHost, UdpHttpProbeSaysWhenTheFlowCannotOpen) {
    // Nothing listens on the target: the host never answers the UDP-SYN.
    const auto closed = test::free_tcp_port();
    auto r = test::run(core({"--token", host().token, "--punch-timeout", "5", "--udp-http",
                             fmt::format("127.0.0.1:{}", closed)}),
                       30s);
    auto tail = after_start(r.out_lines());
    ASSERT_EQ(tail.size(), 3u) << r.out;
    EXPECT_EQ(tail[2], fmt::format("[UDP] open_flow failed: udp-syn timeout for 127.0.0.1:{}", closed));
}

// --serve-host: a host of its own on --serve-port next to the guest flow.
TEST(GuestServeHost, TheSideHostAnswersPunchesOnServePort) {
    SilentUdp silent;
    const auto serve_port = test::free_udp_port();
    test::Child guest(core({"--token", encode_token(contact_token(silent.port())), "--serve-host", "--serve-port",
                            std::to_string(serve_port), "--accept-any-punch", "--punch-timeout", "4"}));
    ASSERT_TRUE(guest.wait_for(fmt::format("[HOST] --serve-host: листенер на порту {} (узел 22222222)", serve_port), 5s))
        << guest.text();
    ASSERT_TRUE(guest.wait_for(fmt::format("[UDP] listening on 0.0.0.0:{}", serve_port), 5s)) << guest.text();
    ASSERT_TRUE(guest.wait_for("[HOST] ready to accept PUNCH_REQ", 5s)) << guest.text();

    asio::io_context io;
    udp::socket s(io, udp::endpoint(LOOPBACK, 0));
    auto keys = generate_keypair();
    auto req = encode_punch(Type::PUNCH_REQ, OTHER_ID, keys.public_key);
    s.send_to(asio::buffer(*req), udp::endpoint(LOOPBACK, serve_port));
    std::optional<Bytes> ack;
    while (auto got = receive_within(s, 2s)) {  // the side host may punch us too; look for its ACK
        if (!got->empty() && (*got)[0] == 0x11) {
            ack = std::move(got);
            break;
        }
    }
    ASSERT_TRUE(ack) << guest.text();
    auto msg = parse_punch(*ack);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->id, GUEST_ID);
    // The guest flow goes on meanwhile and ends the process when it ends.
    EXPECT_EQ(guest.wait(15s), 0) << guest.text();
    EXPECT_TRUE(guest.wait_for(fmt::format("[PUNCH] Failed: punch timeout (no ACK from 127.0.0.1:{})", silent.port()), 1s));
}

}  // namespace
}  // namespace vyr
