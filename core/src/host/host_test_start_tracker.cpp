// A host process registered with a real tracker process: it shows up in /nodes, and a guest's
// punch request through the tracker makes the host punch towards the guest and accept it.
#include "wire/protocol.h"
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

const std::string HOST_ID = "44444444-3333-4444-5555-666666666666";
const std::string GUEST_ID = "11111111-2222-3333-4444-555555555555";
const std::string SECRET = "net-secret";
const auto LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

TEST(HostWithTracker, RegistersAndPunchesAGuestThatAskedThroughTheTracker) {
    const auto tracker_port = test::free_tcp_port();
    test::Child tracker({test::core_path(), "--mode", "tracker", "--port", std::to_string(tracker_port), "--secret",
                         SECRET});
    ASSERT_TRUE(tracker.wait_for("[TRACKER] listening on", 10s)) << tracker.text();
    const std::string base = fmt::format("127.0.0.1:{}", tracker_port);

    const auto host_port = test::free_udp_port();
    test::Child host({test::core_path(), "--mode", "host", "--port", std::to_string(host_port), "--node-id", HOST_ID,
                      "--secret", SECRET, "--tracker-host", base, "--no-reflexive", "--pending-period-ms", "100"});
    ASSERT_TRUE(host.wait_for("[TRACKER] registered on " + base, 15s)) << host.text();

    // The host is listed with its advertised address (STUN fails here: loopback and local port).
    auto nodes = test::run_on_own_runtime(tracker_nodes(base, SECRET));
    ASSERT_TRUE(nodes.ok()) << fmt::format("{:#}", nodes.error());
    auto listed = std::find_if(nodes->begin(), nodes->end(), [](auto& n) { return n.nodeId == HOST_ID; });
    ASSERT_NE(listed, nodes->end());
    EXPECT_EQ(listed->host, "127.0.0.1");
    EXPECT_EQ(listed->punch_port, host_port);
    EXPECT_EQ(listed->role, "host");

    // A guest registers its punch address and asks the tracker for a punch.
    asio::io_context io;
    udp::socket guest(io, udp::endpoint(LOOPBACK, 0));
    const auto guest_port = guest.local_endpoint().port();
    RegisterBody body;
    body.nodeId = GUEST_ID;
    body.host = "127.0.0.1";
    body.port = 9443;
    body.punch_port = guest_port;
    body.external_ip = "127.0.0.1";
    body.secret = SECRET;
    body.role = "guest";
    ASSERT_TRUE(test::run_on_own_runtime(tracker_register(base, body)).ok());
    auto punched = test::run_on_own_runtime(tracker_punch(base, SECRET, GUEST_ID, HOST_ID));
    ASSERT_TRUE(punched.ok()) << fmt::format("{:#}", punched.error());

    const auto guest_text = fmt::format("127.0.0.1:{}", guest_port);
    ASSERT_TRUE(host.wait_for(fmt::format("[AUTO-PUNCH] {} -> {}", GUEST_ID, guest_text), 6s)) << host.text();
    EXPECT_TRUE(host.wait_for(fmt::format("[PUNCH] punching {} (signal-triggered)", guest_text), 1s));

    // The host's PUNCH_REQs reach the guest, and the guest, now known, is answered.
    guest.non_blocking(true);
    Bytes buf(1500);
    udp::endpoint from;
    std::optional<PunchMsg> from_host;
    for (auto deadline = Clock::now() + 2s; !from_host && Clock::now() < deadline;) {
        std::error_code ec;
        auto n = guest.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (n > 0 && buf[0] == 0x10) from_host = parse_punch(ByteView(buf.data(), n));
    }
    ASSERT_TRUE(from_host.has_value());
    EXPECT_EQ(from_host->id, HOST_ID);
    EXPECT_EQ(from.port(), host_port);

    auto keys = generate_keypair();
    auto req = encode_punch(Type::PUNCH_REQ, GUEST_ID, keys.public_key);
    guest.send_to(asio::buffer(*req), udp::endpoint(LOOPBACK, host_port));
    EXPECT_TRUE(host.wait_for(fmt::format("[UDP] PUNCH_REQ from {} id=11111111 -- PUNCH_ACK with key", guest_text), 3s))
        << host.text();

    EXPECT_EQ(host.interrupt(), 0);
    tracker.interrupt();
}

}  // namespace
}  // namespace vyr
