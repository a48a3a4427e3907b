// A host process started with --relay against coturn on loopback: its token carries the relayed
// address as the second contact, a guest the tracker names is let in there, and the guest's
// punch through the relay is answered from the relayed address with the same session key as
// on a direct path.
#include "net/network.h"
#include "wire/protocol.h"
#include "wire/token.h"
#include "testing/coturn.h"
#include "testing/test_support.h"
#include "tracker/tracker.h"
#include "testing/own_runtime.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vyr {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const std::string HOST_ID = "55555555-3333-4444-5555-666666666666";
const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";
const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

// The first PUNCH_ACK that arrives within `limit`, with its sender; other datagrams are skipped.
std::optional<std::pair<PunchMsg, udp::endpoint>> next_ack(udp::socket& s, std::chrono::milliseconds limit) {
    s.non_blocking(true);
    Bytes buf(1500);
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        udp::endpoint from;
        std::error_code ec;
        auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (n > 0 && buf[0] == static_cast<std::uint8_t>(Type::PUNCH_ACK))
            if (auto m = parse_punch(ByteView(buf.data(), n))) return std::make_pair(*m, from);
    }
    return std::nullopt;
}

TEST(HostRelay, AGuestNamedByTheTrackerPunchesTheHostThroughItsRelayedAddress) {
    if (!test::have_coturn()) GTEST_SKIP() << "coturn is not installed";
    test::Coturn turn;
    const auto tracker_port = test::free_tcp_port();
    test::Child tracker({test::core_path(), "--mode", "tracker", "--port", std::to_string(tracker_port)});
    ASSERT_TRUE(tracker.wait_for("[TRACKER] listening on", 10s)) << tracker.text();
    const std::string base = fmt::format("127.0.0.1:{}", tracker_port);

    const auto host_port = test::free_udp_port();
    test::Child host({test::core_path(), "--mode", "host", "--port", std::to_string(host_port), "--node-id", HOST_ID,
                      "--tracker-host", base, "--no-reflexive", "--relay", turn.relay_arg(),
                      "--pending-period-ms", "100"});
    auto token_line = host.wait_for("[TOKEN] ey", 15s);
    ASSERT_TRUE(token_line) << host.text() << turn.child->text();

    // The token: the host's own address first, the relayed address second.
    auto token = decode_token(token_line->substr(8));
    ASSERT_TRUE(token.ok()) << fmt::format("{:#}", token.error());
    ASSERT_EQ(token->contacts.size(), 2u) << host.text();
    EXPECT_EQ(token->contacts[0].port, host_port);
    EXPECT_EQ(token->contacts[1].id, HOST_ID);
    EXPECT_EQ(token->contacts[1].ip, "127.0.0.1");
    const udp::endpoint relayed(LOOPBACK, token->contacts[1].port);
    EXPECT_NE(relayed.port(), host_port);
    EXPECT_TRUE(host.wait_for(
        fmt::format("[RELAY] relayed address {} -- the token's second contact", endpoint_text(relayed)), 1s));

    // The guest registers and asks the tracker for a punch; the host lets its IP in.
    asio::io_context io;
    udp::socket guest(io, udp::endpoint(LOOPBACK, 0));
    const auto guest_text = endpoint_text(guest.local_endpoint());
    RegisterBody body;
    body.nodeId = GUEST_ID;
    body.host = "127.0.0.1";
    body.port = 9443;
    body.punch_port = guest.local_endpoint().port();
    body.external_ip = "127.0.0.1";
    body.role = "guest";
    ASSERT_TRUE(test::run_on_own_runtime(tracker_register(base, body)).ok());
    ASSERT_TRUE(host.wait_for("[TRACKER] registered on " + base, 10s)) << host.text();
    ASSERT_TRUE(test::run_on_own_runtime(tracker_punch(base, std::nullopt, GUEST_ID, HOST_ID)).ok());
    ASSERT_TRUE(host.wait_for(fmt::format("[RELAY] guest 11111111 at 127.0.0.1 may reach this host through relayed "
                                          "address {}",
                                          endpoint_text(relayed)),
                              10s))
        << host.text();

    // The guest's PUNCH_REQ to the relayed address is answered from there by the host.
    auto keys = generate_keypair();
    auto req = encode_punch(Type::PUNCH_REQ, GUEST_ID, keys.public_key);
    std::optional<std::pair<PunchMsg, udp::endpoint>> ack;
    for (int i = 0; i < 10 && !ack; ++i) {
        guest.send_to(asio::buffer(*req), relayed);
        ack = next_ack(guest, 500ms);
    }
    ASSERT_TRUE(ack) << host.text();
    EXPECT_EQ(ack->first.id, HOST_ID);
    EXPECT_EQ(ack->second, relayed);

    // The host names the path and the guest's real address, and holds the key of a direct punch.
    auto session = accept_peer(ack->first.id, ack->first.public_key, keys, GUEST_ID);
    ASSERT_TRUE(session.ok());
    EXPECT_TRUE(host.wait_for(
        fmt::format("[PUNCH] UDP key established peer=11111111 fp={}", key_fingerprint(session->key)), 3s))
        << host.text();
    EXPECT_TRUE(host.wait_for(fmt::format("[RELAY] guest 11111111 reaches this host through relayed address {} "
                                          "(from {}, no direct path)",
                                          endpoint_text(relayed), guest_text),
                              3s))
        << host.text();
    EXPECT_TRUE(host.wait_for(fmt::format("[UI-PEER] id={} addr={}", GUEST_ID, guest_text), 3s)) << host.text();
    // The password never shows in what the host prints.
    EXPECT_EQ(host.text().find(turn.password), std::string::npos);

    EXPECT_EQ(host.interrupt(), 0);
    tracker.interrupt();
}

}  // namespace
}  // namespace vyr
