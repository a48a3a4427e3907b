// Guest flows through the real host listener to real TCP targets on loopback.
#include "testing/host_fixture.h"

namespace vyr::test {
namespace {

struct PathCase {
    const char* name;
    std::optional<std::pair<Impairment, Impairment>> impairment;  // guest->host, host->guest
    std::size_t bytes;
    int flows;
    Offer offer = Offer::neither;
    std::size_t max_datagram = 0;  // the relay's: larger datagrams are dropped
};

class FlowPaths : public HostGuest, public ::testing::WithParamInterface<PathCase> {};

// Each flow sends its bytes to an echo target, ends its direction, and must get back exactly
// those bytes followed by a clean end of stream; the target must see a clean end too.
TEST_P(FlowPaths, BytesArriveExactlyBothWays) {
    const auto& c = GetParam();
    // A backlog for every flow at once: with the default 16, the sixty-four flows' connects
    // overflow it when the accepting thread is slow to run, and the kernel's resent handshakes
    // outlast the guest's wait for the flow to open.
    EchoTarget target(128);
    target.start();
    connect(c.impairment, c.offer, c.max_datagram);
    const bool lists = c.offer == Offer::both || c.offer == Offer::both_small_data;
    EXPECT_EQ(transport->ack_lists, lists) << c.name;
    if (lists || c.offer == Offer::both_plain_acks) EXPECT_EQ(transport->peer_window, RECEIVE_WINDOW) << c.name;
    else EXPECT_EQ(transport->peer_window, 0u) << c.name;
    // Between two nodes of this version both ends look for larger datagrams first (a flow that
    // starts before either search ends starts with small DATA, and this one must use the large).
    const bool large = c.offer == Offer::both;
    ASSERT_EQ(transport->mtu != nullptr, large) << c.name;
    std::shared_ptr<PathMtuSearch> host_search;
    if (large) {
        host_search = host->session_keys.get(endpoint_text(relay ? relay->host_facing() : guest_node->socket.local_endpoint()))->mtu;
        ASSERT_TRUE(host_search);
        ASSERT_TRUE(test::eventually([&] { return transport->mtu->done() && host_search->done(); }, 20s)) << c.name;
        // On loopback the largest size goes through, unless the relay drops it (or, under loss,
        // its three probes or their answers were lost: then the next size).
        for (const auto found : {transport->mtu->largest(), host_search->largest()}) {
            if (c.max_datagram != 0) {
                EXPECT_EQ(found, c.max_datagram) << c.name;
            } else {
                EXPECT_GE(found, 1500u - 28) << c.name;
            }
        }
    }

    std::vector<std::future<Status>> relays;
    std::vector<Bytes> sent;
    for (int i = 0; i < c.flows; ++i) sent.push_back(pattern(c.bytes, 100 + static_cast<std::uint32_t>(i)));
    const auto results = send_all_at_once(target.target(), sent, relays);
    for (int i = 0; i < c.flows; ++i) {
        const auto& r = results[static_cast<std::size_t>(i)];
        EXPECT_FALSE(r.reset) << c.name << " flow " << i;
        EXPECT_EQ(r.bytes.size(), c.bytes) << c.name << " flow " << i;
        if (r.bytes != sent[static_cast<std::size_t>(i)]) {
            const auto& want = sent[static_cast<std::size_t>(i)];
            std::size_t at = 0;
            while (at < r.bytes.size() && at < want.size() && r.bytes[at] == want[at]) ++at;
            ADD_FAILURE() << c.name << " flow " << i << ": bytes differ from offset " << at << " of "
                          << r.bytes.size();
        }
    }
    for (auto& f : relays) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << c.name;
        auto st = f.get();
        EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().chain());
    }
    ASSERT_TRUE(target.wait_endings(static_cast<std::size_t>(c.flows), 10s));
    for (bool reset : target.endings()) EXPECT_FALSE(reset) << c.name;
    // Both sides forget the flows once both directions ended.
    // (A CLOSE whose ACK was lost is still being resent for a moment.)
    test::eventually([&] {
        return !host->flows.size() && !transport->flows.size() && !host->send_queue.size() &&
               !transport->send_queue.size();
    });
    EXPECT_EQ(host->flows.size(), 0u);
    EXPECT_EQ(transport->flows.size(), 0u);
    EXPECT_EQ(host->send_queue.size(), 0u);
    EXPECT_EQ(transport->send_queue.size(), 0u);
    // Acknowledgement lists only between ends that both said they take them.
    if (relay && !lists) {
        EXPECT_EQ(relay->ack_lists.load(), 0) << c.name;
    }
    // Between two nodes of this version the lists carry floors, and the DATA are as large as the
    // path carries (a 9000-byte link, or what the relay lets through); with any other peer they
    // are never larger than the plain CHUNK, and no path probe is sent.
    if (relay && lists) {
        EXPECT_GT(relay->ack_floors.load(), 0) << c.name;
    }
    if (relay) {
        const std::size_t small = TRANSPORT_HEADER_LEN + SEAL_OVERHEAD + CHUNK;
        EXPECT_EQ(relay->largest_up_data.load(), large ? transport->mtu->largest() : small) << c.name;
        EXPECT_EQ(relay->largest_down_data.load(), large ? host_search->largest() : small) << c.name;
        if (!large) {
            EXPECT_EQ(relay->path_probes.load(), 0) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FlowPaths,
    ::testing::Values(
        PathCase{"clean", std::nullopt, 4u << 20, 1},
        PathCase{"clean, three flows", std::nullopt, 1u << 20, 3},
        // Every flow's window in flight at once: a burst the sockets must hold, not drop.
        PathCase{"clean, sixty-four flows", std::nullopt, 1u << 18, 64},
        PathCase{"lossy", std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}), 3u << 19, 1},
        PathCase{"lossy, two flows", std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}),
                 1u << 19, 2},
        // Congestion-controlled flows (both ends offered them), and each end alone offering them
        // to a peer that behaves as one that never heard of them: the fixed window both ways.
        PathCase{"clean, controlled", std::nullopt, 4u << 20, 1, Offer::both},
        PathCase{"clean, three flows, controlled", std::nullopt, 1u << 20, 3, Offer::both},
        // Many paced flows at once, each sealing its batch before its pacing wait and sending
        // it after: a batch sent under another flow's numbers, or out of its own, shows here.
        PathCase{"clean, sixty-four flows, controlled", std::nullopt, 1u << 18, 64, Offer::both},
        PathCase{"lossy, controlled", std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}),
                 3u << 19, 1, Offer::both},
        PathCase{"lossy, two flows, controlled",
                 std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}), 1u << 19, 2, Offer::both},
        // Controlled, with an ACK per datagram both ways (a node from before acknowledgement lists).
        PathCase{"lossy, two flows, controlled, an ACK per datagram",
                 std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}), 1u << 19, 2,
                 Offer::both_plain_acks},
        // A path that carries 1500-byte packets and drops larger ones unfragmented: the search
        // settles at it under loss; and a node from before path probes (lists, no large DATA).
        PathCase{"lossy, controlled, an Ethernet path",
                 std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}), 3u << 19, 2, Offer::both,
                 1500 - 28},
        PathCase{"lossy, controlled, no large DATA",
                 std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}), 3u << 19, 2,
                 Offer::both_small_data},
        PathCase{"heavy reordering, controlled",
                 std::make_pair(Impairment{0.01, 0.05, 0.3}, Impairment{0.01, 0.05, 0.3}), 1u << 20, 2, Offer::both},
        PathCase{"lossy, only the guest offers",
                 std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}), 3u << 19, 1,
                 Offer::guest_only},
        PathCase{"lossy, only the host offers",
                 std::make_pair(Impairment{0.05, 0.02, 0.05}, Impairment{0.05, 0.02, 0.05}), 3u << 19, 1,
                 Offer::host_only}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// When one direction's DATA can no longer get through, the sender gives up and the flow ends on
// both sides with a reset: the application gets a prefix of the echo and then an error, never
// wrong bytes or a clean end; the target connection is reset too.
TEST_F(HostGuest, FlowThatLostDataForGoodEndsOnBothSides) {
    for (bool lose_downstream : {true, false}) {
        SCOPED_TRACE(lose_downstream ? "host->guest DATA lost" : "guest->host DATA lost");
        EchoTarget target;
        target.start();
        connect(std::make_pair(Impairment{}, Impairment{}));
        std::uint16_t port = 0;
        auto relay_done = serve_one(target.target(), port);
        auto app = connect_loopback(port);
        ASSERT_TRUE(app);

        const Bytes first = pattern(100000, 1);
        const Bytes second = pattern(100000, 2);
        ASSERT_TRUE(send_all(*app, first));
        Bytes got;
        while (got.size() < first.size()) {
            std::uint8_t buf[65536];
            auto n = receive_some(*app, buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.insert(got.end(), buf, buf + n);
        }
        ASSERT_TRUE(got == first);

        (lose_downstream ? relay->drop_down_data : relay->drop_up_data) = true;
        std::thread writer([&] { send_all(*app, second); });
        auto rest = read_all(*app);
        writer.join();
        app.reset();
        EXPECT_TRUE(rest.reset) << "the application must see the flow break, not a clean end";
        ASSERT_LE(rest.bytes.size(), second.size());
        EXPECT_TRUE(std::equal(rest.bytes.begin(), rest.bytes.end(), second.begin()));

        ASSERT_TRUE(target.wait_endings(1, 15s));
        EXPECT_TRUE(target.endings()[0]) << "the target connection must be reset";
        ASSERT_EQ(relay_done.wait_for(15s), std::future_status::ready);
        test::eventually([&] { return !host->flows.size() && !transport->flows.size(); });
        EXPECT_EQ(host->flows.size(), 0u);
        EXPECT_EQ(transport->flows.size(), 0u);
        transport_stop(*transport);
    }
}

// A target for one connection that either never reads (with a small receive buffer) or sends
// without end until the connection fails.
class StallTarget {
public:
    // The small receive buffer of the reader that stops is inherited by the accepted connection.
    explicit StallTarget(bool source) : source_(source), listener_(4, source ? 0 : 4096) {
        thread_ = std::thread([this] {
            if (!listener_.accept(conn_)) return;
            accepted_ = true;
            if (!source_) return;
            const Bytes piece = pattern(65536, 8);
            while (!stop_ && send_all(conn_, piece)) {}
        });
    }
    ~StallTarget() {
        stop_ = true;
        listener_.stop();
        if (accepted_) conn_.shut();
        thread_.join();
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

private:
    bool source_;
    RawListener listener_;
    RawTcp conn_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One reader that stops reading stalls only its own flow, on either side: a target that stops
// reading (the host's exit cannot write), or an application that stops reading (the guest cannot
// deliver). Each receive loop goes on, and other flows carry their bytes exactly.
TEST_F(HostGuest, OneStalledReaderStallsOnlyItsOwnFlow) {
    for (bool guest_side : {false, true}) {
        SCOPED_TRACE(guest_side ? "the application stops reading" : "the target stops reading");
        connect();
        EchoTarget echo;
        echo.start();
        StallTarget stall(guest_side);

        std::uint16_t stalled_port = 0;
        auto stalled_relay = serve_one(stall.target(), stalled_port);
        auto stalled = connect_loopback(stalled_port, 4096);
        ASSERT_TRUE(stalled);
        // Progress of the stalled flow: bytes the application wrote (target never reads) or the
        // bytes it took before it stopped (the source target).
        std::atomic<std::size_t> moved{0};
        std::thread stalled_app([&] {
            char buf[65536];
            if (guest_side) {
                auto n = stalled->read_some(buf, sizeof buf);  // one read, then never again
                if (n > 0) moved += static_cast<std::size_t>(n);
                return;
            }
            const Bytes piece = pattern(65536, 7);
            for (int i = 0; i < 1024; ++i) {
                if (!send_all(*stalled, piece)) return;
                moved += piece.size();
            }
        });
        // Let the stalled flow fill every buffer on its path: its progress stops. A stop can only be
        // seen as progress that has not moved for a while (here a second).
        std::size_t last = 0;
        int still = 0;
        for (int i = 0; i < 600 && still < 10; ++i) {
            std::this_thread::sleep_for(100ms);
            const auto now = moved.load();
            still = (now == last && now > 0) ? still + 1 : 0;
            last = now;
        }
        // The application is held back only once the flow's window is full of bytes its far end
        // cannot take: the tunnel is backed up now.
        ASSERT_EQ(still, 10) << "the stalled flow never got going";

        constexpr int FLOWS = 3;
        std::vector<std::future<Status>> relays;
        std::vector<Bytes> sent;
        for (int i = 0; i < FLOWS; ++i) sent.push_back(pattern(1u << 20, 300 + static_cast<std::uint32_t>(i)));
        const auto results = send_all_at_once(echo.target(), sent, relays);
        for (int i = 0; i < FLOWS; ++i) {
            const auto& r = results[static_cast<std::size_t>(i)];
            EXPECT_FALSE(r.reset) << "flow " << i;
            EXPECT_EQ(r.bytes.size(), sent[static_cast<std::size_t>(i)].size()) << "flow " << i;
            EXPECT_TRUE(r.bytes == sent[static_cast<std::size_t>(i)]) << "flow " << i;
        }
        for (auto& f : relays) {
            ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
            auto st = f.get();
            EXPECT_TRUE(st) << (st ? "" : st.error().chain());
        }

        stalled->shut();
        stalled_app.join();
        stalled.reset();
        ASSERT_EQ(stalled_relay.wait_for(30s), std::future_status::ready);
        transport_stop(*transport);
    }
}

// An application that stops reading for longer than a sender's retransmissions last (six
// timeouts, about a second here) and then reads on gets every byte: its flow is backed up both
// ways (the echo target cannot write, so it stops reading too), both receivers refuse DATA and
// say they are full, and both senders hold their datagrams instead of giving the flow up, with a
// probe now and then instead of the whole window each timeout. Once the reader on each side reads
// on, its receiver says it has room again.
TEST_F(HostGuest, AReaderThatPausesLongerThanTheRetransmissionsLosesNothing) {
    EchoTarget echo;
    echo.start();
    connect(std::make_pair(Impairment{}, Impairment{}), Offer::both);
    std::uint16_t port = 0;
    auto relay_done = serve_one(echo.target(), port);
    auto app = connect_loopback(port, 4096);
    ASSERT_TRUE(app);
    const Bytes sent = pattern(32u << 20, 11);
    std::thread writer([&] {
        send_all(*app, sent);
        app->end_sending();
    });
    // The flow backs up: no DATA passes for a while either way but for probes.
    int last = 0;
    int still = 0;
    for (int i = 0; i < 300 && still < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        const int now = relay->up_data + relay->down_data;
        still = now - last <= 4 ? still + 1 : 0;
        last = now;
    }
    ASSERT_EQ(still, 5) << "the flow never backed up";
    const int before = relay->up_data + relay->down_data;
    std::this_thread::sleep_for(2500ms);
    const int during = relay->up_data + relay->down_data - before;
    auto got = read_all(*app);
    writer.join();
    EXPECT_FALSE(got.reset);
    EXPECT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.bytes == sent);
    EXPECT_GT(relay->ack_floors.load(), 0);
    EXPECT_GT(relay->room_again_up.load(), 0) << "the guest, once the application read on";
    EXPECT_GT(relay->room_again_down.load(), 0) << "the host, once the target read on";
    // Each sender's window is dozens of datagrams, resent every 150 ms if it were not held.
    EXPECT_LT(during, 150) << "DATA datagrams while the application did not read";
    ASSERT_EQ(relay_done.wait_for(20s), std::future_status::ready);
    auto st = relay_done.get();
    EXPECT_TRUE(st) << (st ? "" : st.error().chain());
    transport_stop(*transport);
}

class IdleFlows : public HostGuest {
public:
    IdleFlows() { flow_idle = 200ms; }
};

// A flow at rest whose guest is alive answers the host's liveness probes and goes on; once the
// guest is gone (nothing reads its socket any more), the host ends the flow and resets the target.
TEST_F(IdleFlows, AnIdleLiveFlowSurvivesAndAVanishedGuestsFlowEnds) {
    EchoTarget target;
    target.start();
    connect();
    std::uint16_t port = 0;
    auto relay_done = serve_one(target.target(), port);
    auto app = connect_loopback(port);
    ASSERT_TRUE(app);
    auto echo = [&](const Bytes& b) {
        if (!send_all(*app, b)) return false;
        Bytes got;
        std::uint8_t buf[4096];
        while (got.size() < b.size()) {
            auto n = receive_some(*app, buf, sizeof buf);
            if (n <= 0) return false;
            got.insert(got.end(), buf, buf + n);
        }
        return got == b;
    };
    ASSERT_TRUE(echo(pattern(5000, 1)));
    // Ten silences of the guest: ten probes (empty DATA, numbered like any), all answered.
    std::shared_ptr<ExitFlow> flow;
    host->flows.for_each([&](const std::uint32_t&, const FlowEntry& e) { flow = e.exit; });
    ASSERT_TRUE(flow);
    const auto probed_from = flow->next_seq.load();
    EXPECT_TRUE(test::eventually([&] { return flow->next_seq.load() >= probed_from + 10; }, 30s))
        << "probes sent: " << flow->next_seq.load() - probed_from;
    EXPECT_EQ(host->flows.size(), 1u);
    EXPECT_TRUE(echo(pattern(5000, 2))) << "the idle flow must still carry bytes";

    transport_stop(*transport);
    test::eventually([&] { return host->flows.size() == 0; }, 30s);
    EXPECT_EQ(host->flows.size(), 0u);
    ASSERT_TRUE(target.wait_endings(1, 10s));
    EXPECT_TRUE(target.endings()[0]) << "the target connection is reset";
    app.reset();
}

// A target that takes longer than the guest's 500 ms UDP-SYN resend to connect gets one
// connection: the repeated UDP-SYN is recognised as a retransmission.
TEST_F(HostGuest, SlowTargetGetsExactlyOneConnection) {
    LineCapture lines;
    EchoTarget target(0);
    // Fill the accept queue so that the host's connect stays in SYN retry until the target starts.
    auto filler = connect_loopback(target.port());
    ASSERT_TRUE(filler);
    connect(std::make_pair(Impairment{}, Impairment{}));  // a plain relay, to count the UDP-SYNs
    std::uint16_t port = 0;
    auto relay_done = serve_one(target.target(), port);
    ASSERT_TRUE(test::eventually([&] { return relay->up_syns.load() >= 2; }))
        << "the guest never resent its UDP-SYN";
    target.start();
    auto app = connect_loopback(port);
    ASSERT_TRUE(app);
    const Bytes hello = pattern(3000, 9);
    ASSERT_TRUE(send_all(*app, hello));
    app->end_sending();
    auto r = read_all(*app);
    app.reset();
    filler.reset();
    EXPECT_FALSE(r.reset);
    EXPECT_TRUE(r.bytes == hello);
    // The host took the repeated UDP-SYN before the bytes that came after it: a second opening
    // would have been written by now.
    int opened = 0;
    for (const auto& l : lines.lines()) opened += l.rfind("[UDP-SYN] flow=", 0) == 0;
    EXPECT_EQ(opened, 1);
    // A second exit connection, had one been started, would sit in the system's SYN retry behind
    // the full accept queue and land up to its retry interval (1 s, then 2 s) after the first: no
    // event marks that it will not come, so a quiet while is the check.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(target.accepted(), 2) << "the filler and exactly one exit connection";
    ASSERT_EQ(relay_done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vyr::test
