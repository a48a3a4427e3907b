// Host mode as a real process: vyr_core --mode host on loopback, with no STUN server reachable.
#include "wire/protocol.h"
#include "testing/test_support.h"
#include "testing/udp_peer.h"
#include "wire/token.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vyr {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

const std::string HOST_ID = "33333333-3333-4444-5555-666666666666";
const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";
const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

struct HostProcess {
    std::uint16_t port = test::free_udp_port();
    std::unique_ptr<test::Child> child;

    explicit HostProcess(std::vector<std::string> extra, bool keeper = false) {
        std::vector<std::string> argv = {test::core_path(), "--mode", "host", "--port", std::to_string(port),
                                         "--node-id", HOST_ID};
        if (!keeper) argv.push_back("--no-reflexive");
        argv.insert(argv.end(), extra.begin(), extra.end());
        child = std::make_unique<test::Child>(argv);
    }
    // The lines from "[NODE] listening" on, once the token is out and, when given, a line
    // containing `last` (what the host prints after its token).
    std::vector<std::string> startup(const std::string& last = {}) {
        EXPECT_TRUE(child->wait_for("[TOKEN] v=4", 15s)) << child->text();
        // The token itself is the line after "[TOKEN] v=4".
        EXPECT_TRUE(test::eventually([&] {
            auto all = child->lines();
            return std::any_of(all.begin(), all.end(), [](auto& l) {
                return l.starts_with("[TOKEN] ") && !l.starts_with("[TOKEN] v=4");
            });
        }, 15s)) << child->text();
        if (!last.empty()) {
            EXPECT_TRUE(child->wait_for(last, 15s)) << child->text();
        }
        auto lines = child->lines();
        auto it = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("[NODE] listening"); });
        return {it, lines.end()};
    }
};

// A loopback UDP socket standing in for a guest.
struct Guest : test::UdpPeer {
    KeyPair keys = generate_keypair();
};

TEST(HostProcess, StartsWithStunFailingAndStopsOnCtrlC) {
    const auto signal_port = test::free_tcp_port();
    HostProcess host({"--signal-port", std::to_string(signal_port), "--secret", "s3cret"});
    auto lines = host.startup();
    const auto p = host.port;
    const std::vector<std::string> expected = {
        fmt::format("[NODE] listening on 0.0.0.0:{}  NodeID={}", p, HOST_ID),
        fmt::format("[UDP] listening on 0.0.0.0:{}", p),
        fmt::format("[UDP] punch_port={} (STUN failed)", p),
        "[HOST] ready to accept PUNCH_REQ and UDP-SYN",
        fmt::format("[NODE] advertised 127.0.0.1:{}", p),
        fmt::format("[TOKEN] v=4 contacts=1 ip=127.0.0.1 punch={}", p),
    };
    ASSERT_EQ(lines.size(), expected.size() + 1) << host.child->text();
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    auto token = decode_token(lines.back().substr(8));
    ASSERT_TRUE(token.ok()) << lines.back();
    EXPECT_EQ(token->my_id, HOST_ID);
    EXPECT_TRUE(host.child->wait_for(fmt::format("[SIGNAL] listening on 0.0.0.0:{}", signal_port), 1s));

    EXPECT_EQ(host.child->interrupt(), 0);
}

TEST(HostProcess, AdvertisingLocalhostOrPublishingWithoutTrackerSaySo) {
    HostProcess host({"--advertise", "localhost", "--publish-code"});
    auto lines = host.startup("[CODE]");
    EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("[NODE] advertised localhost:{}", host.port)),
              lines.end())
        << host.child->text();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[CODE] нужен --tracker-host для публикации кода");
    EXPECT_EQ(host.child->interrupt(), 0);
}

TEST(HostProcess, ASignalledGuestIsPunchedFromTheHostPort) {
    const auto signal_port = test::free_tcp_port();
    HostProcess host({"--signal-port", std::to_string(signal_port), "--secret", "s3cret"});
    host.startup();
    Guest guest;
    const auto guest_port = guest.socket.local_endpoint().port();

    auto exchange = [&](const std::string& message) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(LOOPBACK, signal_port));
        asio::write(s, asio::buffer(message));
        std::string answer;
        std::error_code ec;
        asio::read_until(s, asio::dynamic_buffer(answer), '\n', ec);
        return answer;
    };
    // A MAC made with another secret is denied; the right one is accepted.
    EXPECT_EQ(exchange(signal_message(GUEST_ID, "127.0.0.1", guest_port, "wrong")), "DENY\n");
    EXPECT_TRUE(host.child->wait_for(fmt::format("({})", GUEST_ID), 2s));
    EXPECT_EQ(exchange(signal_message(GUEST_ID, "127.0.0.1", guest_port, "s3cret")), "OK\n");
    EXPECT_TRUE(host.child->wait_for(fmt::format("[SIGNAL] peer 11111111 asked to punch 127.0.0.1:{}", guest_port), 2s));

    auto got = guest.collect(800ms);
    ASSERT_GE(got.size(), 1u) << host.child->text();
    auto msg = parse_punch(got[0]);
    ASSERT_TRUE(msg);
    EXPECT_EQ(got[0][0], 0x10);
    EXPECT_EQ(msg->id, HOST_ID);
    EXPECT_EQ(host.child->interrupt(), 0);
}

// --accept-any-punch reaches the listener (whose rule for unknown ids is tested in host_test.cpp),
// and --no-register makes no tracker request.
TEST(HostProcess, WithoutRegistrationAcceptAnyPunchAnswersAnUnknownGuest) {
    HostProcess host({"--no-register", "--tracker-host", "127.0.0.1:9", "--accept-any-punch"});
    host.startup();
    Guest guest;
    auto req = encode_punch(Type::PUNCH_REQ, GUEST_ID, guest.keys.public_key);
    guest.socket.send_to(asio::buffer(*req), udp::endpoint(LOOPBACK, host.port));
    auto got = guest.collect_until(1, 10s, [](const Bytes&, const udp::endpoint&) { return true; });
    ASSERT_EQ(got.size(), 1u) << host.child->text();
    EXPECT_EQ(got[0].first[0], 0x11);
    EXPECT_TRUE(host.child->wait_for("[PUNCH] UDP key established peer=11111111", 10s));
    EXPECT_EQ(host.child->interrupt(), 0);
    // Read after the process ended: nothing it wrote in its life names the tracker.
    EXPECT_EQ(host.child->text().find("[TRACKER]"), std::string::npos) << host.child->text();
}

// The reflexive keeper of a host process, its period cut to 200 ms by the test-only option:
// pass after pass it refreshes its target (the punch peer, whose refresh is due again after
// two thirds of a period) and never dies.
TEST(HostProcess, TheReflexiveKeeperRefreshesItsTargetPassAfterPass) {
    Guest peer;
    const auto peer_port = peer.socket.local_endpoint().port();
    HostProcess host({"--punch-peer", fmt::format("127.0.0.1:{}", peer_port), "--keeper-period-ms", "200"},
                     true);
    host.startup();
    EXPECT_TRUE(host.child->wait_for("[REFLEXIVE] keeper started (15s, adaptive)", 1s)) << host.child->text();

    constexpr std::size_t PASSES = 4;
    auto prepare = [](const Bytes& d, const udp::endpoint&) {
        return !d.empty() && d[0] == static_cast<std::uint8_t>(Type::PUNCH_PREPARE);
    };
    auto got = peer.collect_until(PASSES, 30s, prepare);
    std::size_t prepares = 0;
    for (auto& [d, from] : got) {
        if (!prepare(d, from)) continue;
        ++prepares;
        auto msg = parse_punch(d);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->id, HOST_ID);
        EXPECT_EQ(from.port(), host.port);
    }
    EXPECT_EQ(prepares, PASSES) << host.child->text();
    const auto line = fmt::format("[REFLEXIVE] PUNCH_PREPARE -> 127.0.0.1:{} (keep mapping)", peer_port);
    EXPECT_EQ(host.child->interrupt(), 0);
    // Counted once the process ended: every line it wrote is in.
    const auto lines = host.child->lines();
    EXPECT_GE(std::count(lines.begin(), lines.end(), line), static_cast<std::ptrdiff_t>(PASSES));
    // Read after the process ended: every line it wrote is in.
    EXPECT_EQ(host.child->text().find("task ended with an exception"), std::string::npos) << host.child->text();
}

}  // namespace
}  // namespace vyr
