// The flow-control offer in punches: made and answered only between nodes that both offer it; a
// peer that does not offer it never gets a byte beyond the 69 of a punch datagram.
#include "testing/host_fixture.h"
#include "testing/udp_peer.h"

namespace vyr::test {
namespace {

class Offers : public HostGuest {};

// A raw peer punches the host listener, with or without the offer, and reads the PUNCH_ACK.
TEST_F(Offers, HostAnswersAnOfferOnlyWhenItMakesOneItself) {
    struct Case {
        const char* name;
        bool peer_offers;
        bool peer_takes_lists;
        bool host_offers;
        std::size_t ack_len;
        bool recorded;
    };
    const Case cases[] = {
        {"a peer that never heard of it", false, false, true, 69, false},
        {"both offer, with acknowledgement lists", true, true, true, 79, true},
        {"both offer, the peer without lists", true, false, true, 79, true},
        {"the host does not", true, true, false, 69, false},
        {"neither", false, false, false, 69, false},
    };
    host->accept_any_punch = true;
    const KeyPair keys = generate_keypair();
    for (const auto& c : cases) {
        UdpPeer peer;
        host_node->offer_flow_control = c.host_offers;
        Bytes req = *encode_punch(Type::PUNCH_REQ, GUEST_ID, keys.public_key);
        if (c.peer_offers) append_flow_capability(req, FlowCapability{300, c.peer_takes_lists});
        peer.socket.send_to(asio::buffer(req), host_address());
        auto got = peer.collect(300ms);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0][0], 0x11) << c.name;
        EXPECT_EQ(got[0].size(), c.ack_len) << c.name;
        const auto answer = parse_flow_capability(got[0]);
        EXPECT_EQ(answer.has_value(), c.recorded) << c.name;
        if (answer) {
            EXPECT_TRUE(answer->ack_lists) << c.name;  // the host takes lists whoever asks
        }
        // Lists go to the peer only when it said it takes them.
        EXPECT_EQ(host_node->ack_list_peers.contains(endpoint_text(peer.endpoint())), c.recorded && c.peer_takes_lists)
            << c.name;
        auto window = host_node->flow_peers.get(endpoint_text(peer.endpoint()));
        EXPECT_EQ(window.has_value(), c.recorded) << c.name;
        if (window) {
            EXPECT_EQ(*window, 300u) << c.name;
        }

        // A later punch without the offer from the same address takes it back.
        if (c.recorded) {
            const Bytes plain = *encode_punch(Type::PUNCH_REQ, GUEST_ID, keys.public_key);
            peer.socket.send_to(asio::buffer(plain), host_address());
            auto again = peer.collect(300ms);
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0].size(), 69u);
            EXPECT_FALSE(host_node->flow_peers.contains(endpoint_text(peer.endpoint())));
            EXPECT_FALSE(host_node->ack_list_peers.contains(endpoint_text(peer.endpoint())));
        }
    }
}

// A guest's real punch against the host: flows are controlled only when both offered.
TEST_F(Offers, GuestPunchLearnsTheHostsOffer) {
    host->accept_any_punch = true;
    for (bool guest_offers : {true, false}) {
        for (bool host_offers : {true, false}) {
            SCOPED_TRACE(fmt::format("guest offers {}, host offers {}", guest_offers, host_offers));
            auto g = bind_node_socket(rt.executor(), "127.0.0.1", 0, GUEST_ID, std::nullopt);
            ASSERT_TRUE(g);
            (*g)->offer_flow_control = guest_offers;
            host_node->offer_flow_control = host_offers;
            auto punched = await_on(rt, [](NodeSocket& n, udp::endpoint to) -> awaitable<std::optional<PunchResult>> {
                auto r = co_await punch(n, to, std::chrono::seconds(5), HOST_ID);
                if (!r) co_return std::nullopt;
                co_return std::move(*r);
            }(**g, host_address()));
            ASSERT_TRUE(punched);
            const bool both = guest_offers && host_offers;
            EXPECT_EQ((*g)->flow_peers.contains(endpoint_text(host_address())), both);
            EXPECT_EQ(host_node->flow_peers.contains(endpoint_text((*g)->socket.local_endpoint())), both);
            EXPECT_EQ((*g)->ack_list_peers.contains(endpoint_text(host_address())), both);
            EXPECT_EQ(host_node->ack_list_peers.contains(endpoint_text((*g)->socket.local_endpoint())), both);
            auto t = transport_start(*g, host_address(), punched->key);
            EXPECT_EQ(t->peer_window, both ? RECEIVE_WINDOW : 0u);
            EXPECT_EQ(t->ack_lists, both);
            transport_stop(*t);
        }
    }
}

}  // namespace
}  // namespace vyr::test
