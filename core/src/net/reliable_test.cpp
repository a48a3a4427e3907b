#include "net/reliable.h"

#include "net/congestion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// A table over a clock the test moves by hand.
struct ManualClock {
    Clock::time_point t = Clock::time_point{} + 1h;
    RetransmitTable::NowFn fn() {
        return [this] { return t; };
    }
};

const udp::endpoint PEER(asio::ip::make_address("127.0.0.1"), 40000);

Bytes datagram_of(std::uint32_t seq) { return Bytes{0x02, 0, 0, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(seq)}; }

struct TableFixture : ::testing::Test {
    ManualClock clock;
    RetransmitTable table{clock.fn()};
    std::vector<Outgoing> due, gone;
    void tick(Clock::duration d) {
        clock.t += d;
        table.collect_due(due, gone);
    }
};

TEST_F(TableFixture, TimeoutFollowsTheSmoothedRoundTrip) {
    EXPECT_EQ(table.timeout(), Clock::duration(300ms)) << "no sample yet";

    struct Case { Clock::duration rtt; Clock::duration timeout; };
    const Case cases[] = {{10ms, 150ms}, {100ms, 400ms}, {1s, 1500ms}};
    for (const auto& c : cases) {
        RetransmitTable t(clock.fn());
        t.track(1, 0, datagram_of(0), PEER);
        clock.t += c.rtt;
        t.acknowledge(1, 0, PEER);
        EXPECT_EQ(t.smoothed_rtt_us(), static_cast<std::uint64_t>(c.rtt / 1us));
        EXPECT_EQ(t.timeout(), c.timeout) << "rtt " << c.rtt.count();
    }
}

// The spare entries a table keeps for the next datagrams (each with a datagram's buffer) go once
// the table has held nothing and the rest of the node was quiet for IDLE_RELEASE_AFTER, once per
// idle spell; a busy spell, however short, starts the count again.
TEST_F(TableFixture, AnIdleTableLetsItsSpareEntriesGoOncePerIdleSpell) {
    std::uint32_t next = 0;
    // Tracks four datagrams and acknowledges them; how many were given a spare's buffer back.
    auto busy_spell = [&] {
        std::vector<Bytes> batch;
        for (std::uint32_t i = 0; i < 4; ++i) batch.push_back(datagram_of(next + i));
        EXPECT_TRUE(table.track_batch(1, next, batch, PEER));
        for (std::uint32_t i = 0; i < 4; ++i) table.acknowledge(1, next + i, PEER);
        next += 4;
        return std::count_if(batch.begin(), batch.end(), [](const Bytes& b) { return !b.empty(); });
    };
    EXPECT_EQ(busy_spell(), 0) << "no spares yet";
    EXPECT_FALSE(table.release_if_idle());
    clock.t += IDLE_RELEASE_AFTER - 1ms;
    EXPECT_FALSE(table.release_if_idle());
    EXPECT_EQ(busy_spell(), 4) << "the spares serve the next datagrams";
    clock.t += 1ms;
    EXPECT_FALSE(table.release_if_idle()) << "the idle spell began anew after the busy one";
    clock.t += IDLE_RELEASE_AFTER;
    table.track(1, next, datagram_of(next), PEER);
    EXPECT_FALSE(table.release_if_idle()) << "a table holding a datagram is not idle";
    table.acknowledge(1, next++, PEER);
    EXPECT_FALSE(table.release_if_idle());
    clock.t += IDLE_RELEASE_AFTER;
    EXPECT_FALSE(table.release_if_idle(false)) << "the rest of the node was busy (a download's payloads)";
    EXPECT_FALSE(table.release_if_idle()) << "quiet again: a new spell begins";
    clock.t += IDLE_RELEASE_AFTER - 1ms;
    EXPECT_FALSE(table.release_if_idle());
    clock.t += 1ms;
    EXPECT_TRUE(table.release_if_idle());
    EXPECT_FALSE(table.release_if_idle()) << "once per idle spell";
    EXPECT_EQ(busy_spell(), 0) << "the spares are gone";
}

TEST_F(TableFixture, FirstRetransmissionComesOneTimeoutAfterTheSend) {
    table.track(1, 0, datagram_of(0), PEER);
    tick(299ms);
    EXPECT_TRUE(due.empty());
    tick(1ms);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].datagram, datagram_of(0));
    EXPECT_EQ(due[0].destination, PEER);
    EXPECT_EQ(due[0].flow, 1u);
}

TEST_F(TableFixture, UnacknowledgedDatagramIsSentSevenTimesThenGivenUp) {
    table.track(7, 3, datagram_of(3), PEER);
    int retransmissions = 0;
    for (int i = 0; i < 10; ++i) {
        tick(300ms);
        retransmissions += static_cast<int>(due.size());
        if (!gone.empty()) {
            ASSERT_EQ(gone.size(), 1u);
            EXPECT_EQ(gone[0].flow, 7u);
            EXPECT_EQ(gone[0].destination, PEER);
            break;
        }
    }
    EXPECT_EQ(1 + retransmissions, 7);
    EXPECT_EQ(table.outstanding(7), 0u);
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(TableFixture, AControlledFlowIsGivenUpOnlyWhenItsPeerFallsSilent) {
    // Seq 3 of flow 7 is never acknowledged; for the first 20 timeouts another datagram of the
    // flow is, then the peer falls silent. A flow under a controller keeps resending seq 3 while
    // the peer answers and gives it up six timeouts after the last answer; a flow without one
    // gives it up after its seven sends, answers or not. (The answers come at once, so the
    // timeout is its floor, 150 ms; the ticks are 300 ms apart: the controlled flow sends seq 3
    // once, again at each of the 20 ticks with an answer, once more 600 ms after the last answer,
    // and gives it up at 900 ms, six timeouts.)
    struct Case {
        const char* name;
        bool controlled;
        int sends;  // of seq 3, until given up
    };
    const Case cases[] = {{"fixed window", false, 7}, {"controlled", true, 1 + 20 + 1}};
    for (const auto& c : cases) {
        RetransmitTable t(clock.fn());
        if (c.controlled) t.set_window(7, 100);
        t.track(7, 3, datagram_of(3), PEER);
        int sends = 1;
        bool given_up = false;
        for (std::uint32_t i = 0; i < 60 && !given_up; ++i) {
            if (i < 20) {
                t.track(7, 100 + i, datagram_of(100 + i), PEER);
                t.acknowledge(7, 100 + i, PEER);
            }
            clock.t += 300ms;
            t.collect_due(due, gone);
            for (const auto& d : due) sends += d.seq == 3;
            given_up = !gone.empty();
        }
        EXPECT_TRUE(given_up) << c.name;
        EXPECT_EQ(sends, c.sends) << c.name;
    }
}

// A controlled flow's receiver says it is full: the flow's datagrams are neither resent on the
// timer nor counted, only the lowest goes again, at the timeout and then twice as long each
// time up to PERSIST_MAX; an ACK ends the hold. A receiver that falls silent while full (no note
// for four probe intervals) has its flow's datagrams time out and given up as before.
TEST_F(TableFixture, AFullReceiversFlowIsHeldAndProbedUntilItTakesMoreOrFallsSilent) {
    table.set_window(7, 100);
    for (std::uint32_t seq = 10; seq < 20; ++seq) table.track(7, seq, datagram_of(seq), PEER);
    table.note_full(7);
    EXPECT_TRUE(table.is_full(7));
    // The timeout is 300 ms (no sample): probes 300 ms after the note, then 500 ms apart
    // (twice the timeout, at most PERSIST_MAX).
    std::vector<int> probed_at;
    for (int ms = 50; ms <= 3000; ms += 50) {
        tick(50ms);
        for (const auto& d : due) {
            EXPECT_EQ(d.seq, 10u) << "only the lowest is sent, at " << ms << " ms";
            EXPECT_TRUE(d.persist);
            probed_at.push_back(ms);
        }
        ASSERT_TRUE(gone.empty()) << ms << " ms";
        if (ms % 500 == 0) table.note_full(7);  // each refused probe brings the note again
    }
    EXPECT_EQ(probed_at, (std::vector<int>{300, 800, 1300, 1800, 2300, 2800}));

    // The receiver took the probe: the others are due again, as plain retransmissions.
    table.acknowledge(7, 10, PEER);
    EXPECT_FALSE(table.is_full(7));
    EXPECT_EQ(table.smoothed_rtt_us(), 0u) << "a probe's ACK gives no sample";
    tick(50ms);
    EXPECT_EQ(due.size(), 9u);
    for (const auto& d : due) EXPECT_FALSE(d.persist);

    // Full again, then silent: held while the patience lasts (four times PERSIST_MAX), then timed
    // out, and given up six timeouts later since nothing answers.
    table.note_full(7);
    Clock::duration until_given_up{};
    std::size_t given_up = 0;
    while (table.outstanding(7) != 0 && until_given_up < 10s) {
        tick(50ms);
        until_given_up += 50ms;
        given_up += gone.size();
    }
    EXPECT_FALSE(table.is_full(7));
    EXPECT_EQ(given_up, 9u);
    EXPECT_GE(until_given_up, 2s);
    EXPECT_LE(until_given_up, 2s + 7 * 300ms);
}

// A flow with the fixed window counts only what is unacknowledged, so behind one datagram that
// is lost again and again it could run on past the receiver's span: every datagram from there on
// would be refused, spend its tries and be given up. It stops at the span instead (a controlled
// flow's limit sees to that itself).
TEST_F(TableFixture, AFixedWindowFlowSendsNothingBeyondTheReceiversSpanOfItsOldestDatagram) {
    for (const bool controlled : {false, true}) {
        RetransmitTable t(clock.fn());
        if (controlled) t.set_window(7, 100);
        t.track(7, 0, datagram_of(0), PEER);  // lost, and lost again
        for (std::uint32_t seq = 1; seq < REORDER_SPAN; ++seq) {
            EXPECT_GT(t.room(7), 0u) << seq;
            t.track(7, seq, datagram_of(seq), PEER);
            t.acknowledge(7, seq, PEER);
        }
        EXPECT_EQ(t.outstanding(7), 1u);
        EXPECT_EQ(t.room(7), controlled ? 99u : 0u) << "the next is seq 0 plus the span";
        t.acknowledge(7, 0, PEER);
        EXPECT_EQ(t.room(7), controlled ? 100u : FLOW_WINDOW);
        // Room as far as the span allows: seq 70 outstanding lets 70 + 64 - 1 go, no further.
        t.track(7, 70, datagram_of(70), PEER);
        for (std::uint32_t seq = 71; seq < 70 + REORDER_SPAN - 5; ++seq) {
            t.track(7, seq, datagram_of(seq), PEER);
            t.acknowledge(7, seq, PEER);
        }
        EXPECT_EQ(t.room(7), controlled ? 99u : 5u);
    }
}

TEST_F(TableFixture, AckOfRetransmittedDatagramTakesNoSample) {
    table.track(1, 0, datagram_of(0), PEER);
    tick(300ms);
    ASSERT_EQ(due.size(), 1u);
    clock.t += 5ms;
    table.acknowledge(1, 0, PEER);
    EXPECT_EQ(table.smoothed_rtt_us(), 0u);
    EXPECT_EQ(table.outstanding(1), 0u);
}

TEST_F(TableFixture, SmoothingUsesSevenEighths) {
    table.track(1, 0, datagram_of(0), PEER);
    clock.t += 80ms;
    table.acknowledge(1, 0, PEER);
    table.track(1, 1, datagram_of(1), PEER);
    clock.t += 160ms;
    table.acknowledge(1, 1, PEER);
    EXPECT_EQ(table.smoothed_rtt_us(), 7 * (80000u / 8) + 160000u / 8);
}

// Past SEND_TABLE_CAPACITY no flow has room; a batch a sender was admitted to just before is
// still tracked (its datagrams are on the wire), up to SEND_TABLE_LIMIT.
TEST_F(TableFixture, PastCapacityNoFlowHasRoomButWhatWasSentIsStillTracked) {
    for (std::uint32_t i = 0; i < SEND_TABLE_CAPACITY; ++i) {
        ASSERT_EQ(table.track(i / 16, i % 16, datagram_of(i), PEER), RetransmitTable::Tracked::yes);
    }
    EXPECT_EQ(table.room(99999), 0u);
    EXPECT_EQ(table.track(99999, 0, datagram_of(0), PEER), RetransmitTable::Tracked::yes);
    EXPECT_EQ(table.size(), SEND_TABLE_CAPACITY + 1);
    EXPECT_EQ(table.outstanding(99999), 1u);
    // Every one comes due at once; they go RESEND_BURST per tick, each once.
    std::set<std::pair<std::uint32_t, std::uint32_t>> resent;
    tick(300ms);
    for (int ticks = 0; !due.empty(); ++ticks) {
        ASSERT_LE(due.size(), RESEND_BURST);
        for (const auto& d : due) {
            // (flow, last byte) names each datagram here: sixteen per flow, numbered i % 256.
            EXPECT_TRUE(resent.insert({d.flow, d.datagram.back()}).second) << "a datagram resent twice before all once";
        }
        ASSERT_LT(ticks, 100);
        tick(1ms);
    }
    EXPECT_EQ(resent.size(), SEND_TABLE_CAPACITY + 1);
    EXPECT_TRUE(gone.empty());

    // At SEND_TABLE_LIMIT a datagram is refused, and said so.
    for (std::uint32_t i = SEND_TABLE_CAPACITY + 1; i < SEND_TABLE_LIMIT; ++i) {
        ASSERT_EQ(table.track(100000 + i / 16, i % 16, datagram_of(i), PEER), RetransmitTable::Tracked::yes);
    }
    EXPECT_EQ(table.track(200000, 0, datagram_of(0), PEER), RetransmitTable::Tracked::full);
    EXPECT_EQ(table.outstanding(200000), 0u);

    // Room again once the ACKs take the table below its capacity; recycled entries carry the
    // new datagram.
    for (std::uint32_t i = 0; i <= SEND_TABLE_CAPACITY; ++i) table.acknowledge(i / 16, i % 16, PEER);
    table.acknowledge(99999, 0, PEER);
    EXPECT_EQ(table.size(), SEND_TABLE_CAPACITY - 1);
    EXPECT_GT(table.room(200000), 0u);
    EXPECT_EQ(table.track(200000, 0, datagram_of(42), PEER), RetransmitTable::Tracked::yes);
    clock.t += 300ms;
    bool found = false;
    for (int ticks = 0; ticks < 200 && !found; ++ticks) {
        tick(1ms);
        for (const auto& d : due) found |= (d.flow == 200000 && d.datagram == datagram_of(42));
    }
    EXPECT_TRUE(found);
}

// Controlled flows whose windows add up past the table's capacity: each is admitted by room()
// while the table has room, then the others fill it while it waits for its pacer. Every
// datagram sent must still be tracked, or the peer waits at the hole for good.
TEST_F(TableFixture, WindowsAddingUpPastTheCapacityLoseNoDatagram) {
    constexpr std::uint32_t FLOWS = 8;
    constexpr std::size_t WINDOW = SEND_TABLE_CAPACITY / 4;
    std::vector<std::size_t> admitted(FLOWS);
    for (std::uint32_t f = 0; f < FLOWS; ++f) {
        table.set_window(f, WINDOW);
        admitted[f] = table.room(f);
        EXPECT_EQ(admitted[f], WINDOW) << "flow " << f;
    }
    for (std::uint32_t f = 0; f < FLOWS; ++f) {
        for (std::uint32_t s = 0; s < admitted[f]; ++s) {
            ASSERT_EQ(table.track(f, s, datagram_of(s), PEER), RetransmitTable::Tracked::yes) << "flow " << f << " seq " << s;
        }
        EXPECT_EQ(table.outstanding(f), WINDOW);
    }
    for (std::uint32_t f = 0; f < FLOWS; ++f) EXPECT_EQ(table.room(f), 0u) << "flow " << f;
}

TEST_F(TableFixture, OutstandingAndForgetAreCountedPerFlow) {
    for (std::uint32_t s = 0; s < 5; ++s) table.track(1, s, datagram_of(s), PEER);
    for (std::uint32_t s = 0; s < 3; ++s) table.track(2, s, datagram_of(s), PEER);
    table.track(1, 2, datagram_of(2), PEER);  // same key replaces
    EXPECT_EQ(table.outstanding(1), 5u);
    EXPECT_EQ(table.outstanding(2), 3u);
    table.acknowledge(1, 4, PEER);
    table.acknowledge(1, 4, PEER);  // twice: changes nothing more
    EXPECT_EQ(table.outstanding(1), 4u);
    table.forget_flow(1);
    EXPECT_EQ(table.outstanding(1), 0u);
    EXPECT_EQ(table.outstanding(2), 3u);
    tick(300ms);
    EXPECT_EQ(due.size(), 3u);
}

// An ACK counts only from the address the datagram went to, also one that comes before track().
TEST_F(TableFixture, AckFromAnotherAddressIsIgnored) {
    const udp::endpoint other(asio::ip::make_address("127.0.0.1"), 40001);
    table.track(1, 0, datagram_of(0), PEER);
    table.acknowledge(1, 0, other);
    EXPECT_EQ(table.outstanding(1), 1u);
    table.acknowledge(1, 0, PEER);
    EXPECT_EQ(table.outstanding(1), 0u);

    table.acknowledge(5, 9, other);
    EXPECT_EQ(table.track(5, 9, datagram_of(9), PEER), RetransmitTable::Tracked::yes);
    EXPECT_EQ(table.outstanding(5), 1u);
}

// A batch tracked at once, and a list of ACKs taken at once, do what one call per datagram does:
// one send time for the batch, samples from first transmissions, the peer's own ACKs only; the
// ACKs a floor implies give no sample and leave no note for datagrams never tracked.
TEST_F(TableFixture, BatchesAndListsAreTakenAsOneDatagramEach) {
    std::vector<Bytes> batch;
    for (std::uint32_t i = 0; i < 5; ++i) batch.push_back(datagram_of(i));
    EXPECT_TRUE(table.track_batch(1, 10, batch, PEER));
    EXPECT_EQ(table.outstanding(1), 5u);
    clock.t += 20ms;
    const std::uint32_t other_peer[] = {10};
    table.acknowledge_many(1, other_peer, udp::endpoint(asio::ip::make_address("127.0.0.1"), 40001));
    EXPECT_EQ(table.outstanding(1), 5u) << "another address acknowledges nothing";
    const std::uint32_t list[] = {12, 10, 99};
    table.acknowledge_many(1, list, PEER);
    EXPECT_EQ(table.outstanding(1), 3u);
    EXPECT_EQ(table.smoothed_rtt_us(), 20'000u);
    EXPECT_EQ(table.track(1, 99, datagram_of(99), PEER), RetransmitTable::Tracked::acknowledged)
        << "an ACK ahead of its datagram is noted, as a single one is";

    clock.t += 80ms;
    const std::uint32_t floored[] = {11, 13, 50};
    table.acknowledge_many(1, floored, PEER, false);
    EXPECT_EQ(table.outstanding(1), 1u);
    EXPECT_EQ(table.smoothed_rtt_us(), 20'000u) << "no sample from a floor";
    EXPECT_EQ(table.track(1, 50, datagram_of(50), PEER), RetransmitTable::Tracked::yes) << "and no note";
}

TEST_F(TableFixture, AckArrivingBeforeTrackIsNotResurrected) {
    table.acknowledge(5, 9, PEER);
    EXPECT_EQ(table.track(5, 9, datagram_of(9), PEER), RetransmitTable::Tracked::acknowledged);
    EXPECT_EQ(table.outstanding(5), 0u);
    // Only once: a later datagram with that key is tracked normally.
    EXPECT_EQ(table.track(5, 9, datagram_of(9), PEER), RetransmitTable::Tracked::yes);
}

// --- replay window and in-order delivery -------------------------------------------------------

TEST(ReplayWindow, SlidesWhenSequenceRunsAhead) {
    ReplayWindow w;
    for (std::uint32_t s : {0u, 1u, 40u, 63u}) EXPECT_TRUE(w.check(s));
    EXPECT_TRUE(w.check(100));
    EXPECT_EQ(w.base, 37u);
    // 40 and 63 survive the slide (bits 3 and 26), 0 and 1 fell below the base.
    EXPECT_EQ(w.bitmap, (1ull << 63) | (1ull << 3) | (1ull << 26));
    EXPECT_FALSE(w.check(36)) << "below the base";
    EXPECT_FALSE(w.check(40));
    EXPECT_FALSE(w.check(100));
    EXPECT_TRUE(w.check(37));
    EXPECT_TRUE(w.check(1000));
    EXPECT_EQ(w.base, 937u);
    EXPECT_EQ(w.bitmap, 1ull << 63);
}

// Receiver fixture: what one flow hands on for a sequence of arrivals.
struct Receiver {
    ReplayWindow window;
    Reorder reorder;
    std::vector<std::uint32_t> acked;
    std::vector<std::uint8_t> delivered;  // each payload is one byte: its sequence number

    void arrive(std::uint32_t seq) {
        const auto v = admit_data(window, reorder, seq, Clock::now());
        if (v == DataVerdict::refused) return;
        acked.push_back(seq);
        if (v == DataVerdict::duplicate) return;
        reorder.store(seq, Bytes{static_cast<std::uint8_t>(seq)});
        while (auto p = reorder.pop()) delivered.push_back((*p)[0]);
    }
};

TEST(Receive, DuplicateIsAcknowledgedTwiceAndDeliveredOnce) {
    Receiver r;
    r.arrive(0);
    r.arrive(0);
    EXPECT_EQ(r.acked, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(r.delivered, (std::vector<std::uint8_t>{0}));
}

TEST(Receive, ArrivalOrdersAreDeliveredInSequence) {
    struct Case { const char* name; std::vector<std::uint32_t> arrivals; };
    const Case cases[] = {
        {"5,7,6 after 0..4", {0, 1, 2, 3, 4, 5, 7, 6}},
        {"first datagram lost, then retransmitted", {1, 2, 3, 0}},
        {"reversed", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"duplicates everywhere", {2, 0, 2, 1, 0, 3, 1, 4, 4}},
    };
    for (const auto& c : cases) {
        Receiver r;
        for (auto s : c.arrivals) r.arrive(s);
        std::uint32_t max = 0;
        for (auto s : c.arrivals) max = std::max(max, s);
        std::vector<std::uint8_t> want;
        for (std::uint32_t s = 0; s <= max; ++s) want.push_back(static_cast<std::uint8_t>(s));
        EXPECT_EQ(r.delivered, want) << c.name;
        EXPECT_EQ(r.reorder.buffered(), 0u) << c.name;
    }
}

TEST(Receive, PayloadTooFarAheadIsRefusedNotAcknowledgedAndNothingIsSkipped) {
    Receiver r;
    // 0 is lost; 1..63 are buffered, 64 and beyond cannot be kept.
    for (std::uint32_t s = 1; s <= 70; ++s) r.arrive(s);
    EXPECT_TRUE(r.delivered.empty());
    EXPECT_EQ(r.acked.size(), 63u);
    EXPECT_EQ(r.acked.back(), 63u);
    EXPECT_EQ(r.reorder.buffered(), 63u);
    // The window never moved past the missing 0.
    EXPECT_EQ(r.window.base, 0u);
    r.arrive(0);
    for (std::uint32_t s = 64; s <= 70; ++s) r.arrive(s);  // retransmitted by the sender
    ASSERT_EQ(r.delivered.size(), 71u);
    for (std::uint32_t s = 0; s <= 70; ++s) EXPECT_EQ(r.delivered[s], s);
}

TEST(Receive, FreshWindowAfterIdleSweepStillRejectsOldDuplicates) {
    Receiver r;
    for (std::uint32_t s = 0; s < 200; ++s) r.arrive(s);
    r.window = ReplayWindow{};  // the sweep removed it; a new one starts at base 0
    r.arrive(150);
    r.arrive(199);
    r.arrive(200);
    EXPECT_EQ(r.delivered.size(), 201u);
    EXPECT_EQ(r.delivered.back(), 200);
}

// A receiver that announced a wide receive window keeps a whole window behind one gap.
TEST(Receive, WidenedSpanKeepsAWindowBehindAGap) {
    struct Arrival { std::uint32_t seq; DataVerdict verdict; };
    const Arrival arrivals[] = {
        {1, DataVerdict::fresh},      {1500, DataVerdict::fresh}, {1500, DataVerdict::duplicate},
        {2047, DataVerdict::fresh},   {2048, DataVerdict::refused}, {0, DataVerdict::fresh},
        {0, DataVerdict::duplicate},  {1, DataVerdict::duplicate}, {2048, DataVerdict::fresh},
    };
    ReplayWindow window;
    Reorder reorder;
    reorder.widen(2048);
    EXPECT_EQ(reorder.span(), 2048u);
    std::vector<std::uint32_t> delivered;
    for (const auto& a : arrivals) {
        EXPECT_EQ(admit_data(window, reorder, a.seq, Clock::now()), a.verdict) << "seq " << a.seq;
        if (a.verdict != DataVerdict::fresh) continue;
        reorder.store(a.seq, Bytes{1});
        while (reorder.pop()) delivered.push_back(reorder.next() - 1);
    }
    EXPECT_EQ(delivered, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(reorder.buffered(), 3u) << "1500, 2047 and 2048 wait for 2..1499";
}

// Behind gaps of every length, across the whole widened span and around its end many times,
// payloads come out in order and whole; the ring holds only the pages its payloads are in.
TEST(Receive, AWidenedRingHandsOnEveryPayloadInOrderAndHoldsOnlyThePagesInUse) {
    ReplayWindow window;
    Reorder reorder;
    reorder.widen(RECEIVE_WINDOW);
    std::mt19937 rng(7);
    std::uint32_t sent = 0;  // the sender's next new number
    std::vector<std::uint32_t> lost;
    std::vector<std::uint32_t> delivered;
    std::size_t most_pages = 0;
    auto arrive = [&](std::uint32_t seq) {
        if (admit_data(window, reorder, seq, Clock::now()) != DataVerdict::fresh) return;
        Bytes payload(4);
        std::memcpy(payload.data(), &seq, 4);
        reorder.store(seq, std::move(payload));
        while (auto p = reorder.pop()) {
            std::uint32_t got = 0;
            std::memcpy(&got, p->data(), 4);
            delivered.push_back(got);
        }
        most_pages = std::max(most_pages, reorder.pages());
    };
    while (sent < 10 * RECEIVE_WINDOW) {
        // A burst of up to 3000 new DATA with a few losses, then the losses come again.
        const std::uint32_t burst = 1 + rng() % 3000;
        for (std::uint32_t i = 0; i < burst && reorder.within(sent); ++i, ++sent) {
            if (rng() % 100 == 0) {
                lost.push_back(sent);
            } else {
                arrive(sent);
            }
        }
        for (const auto s : lost) arrive(s);
        lost.clear();
        EXPECT_EQ(reorder.pages(), 0u) << "every gap filled: no page left";
    }
    ASSERT_EQ(delivered.size(), sent);
    for (std::uint32_t s = 0; s < sent; ++s) ASSERT_EQ(delivered[s], s);
    EXPECT_EQ(reorder.buffered(), 0u);
    EXPECT_GT(most_pages, 1u) << "long gaps spread over several pages";

    // One short gap holds the page or two its payloads are in, not the span's 64.
    const std::uint32_t base = reorder.next();
    for (std::uint32_t s = base + 1; s < base + 4; ++s) arrive(s);
    EXPECT_LE(reorder.pages(), 2u);
    arrive(base);
    EXPECT_EQ(reorder.pages(), 0u);
}

TEST_F(TableFixture, FlowWindowAndImmediateResend) {
    const udp::endpoint peer = PEER;
    for (std::uint32_t s = 0; s < FLOW_WINDOW; ++s) table.track(7, s, datagram_of(s), peer);
    asio::io_context io;
    auto waker = std::make_shared<RetransmitTable::Waker::element_type>(io.get_executor(), 1);
    EXPECT_TRUE(table.wait_for_room(7, waker)) << "24 outstanding: the fixed window is full";
    table.set_window(7, FLOW_WINDOW + SEND_ROOM_MIN);
    EXPECT_TRUE(waker->try_receive([](asio::error_code, int) {})) << "a larger window wakes the sender";
    EXPECT_FALSE(table.wait_for_room(7, waker));
    table.set_window(7, 10);
    EXPECT_TRUE(table.wait_for_room(7, waker));
    table.cancel_wait(7, waker);
    table.clear_window(7);
    EXPECT_TRUE(table.wait_for_room(7, waker)) << "back to the fixed window";
    table.cancel_wait(7, waker);

    // Losses the ACKs showed: resent at once, up to twelve times, on a budget apart from the six
    // timer retransmissions (a peer that acknowledges later datagrams is not a silent one).
    for (std::uint32_t s = 0; s < FLOW_WINDOW; ++s) {
        if (s != 3) table.acknowledge(7, s, peer);
    }
    Outgoing out;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(table.resend_now(7, 3, out)) << "resend " << i;
        EXPECT_EQ(out.seq, 3u);
        EXPECT_EQ(out.datagram, datagram_of(3));
    }
    EXPECT_FALSE(table.resend_now(7, 3, out)) << "no fast resend left";
    EXPECT_FALSE(table.resend_now(7, 99, out)) << "unknown";
    for (int i = 0; i < 6; ++i) {
        tick(300ms);
        EXPECT_TRUE(gone.empty()) << "timeout " << i << ": the timer still has its six";
    }
    tick(300ms);
    ASSERT_EQ(gone.size(), 1u) << "the seventh timeout gives it up";
    EXPECT_EQ(gone[0].seq, 3u);

    // A datagram resent at once gives no round-trip sample when its ACK comes.
    RetransmitTable fresh(clock.fn());
    fresh.track(8, 0, datagram_of(0), PEER);
    ASSERT_TRUE(fresh.resend_now(8, 0, out));
    clock.t += 1ms;
    fresh.acknowledge(8, 0, PEER);
    EXPECT_EQ(fresh.smoothed_rtt_us(), 0u);
}

// A sender that seals into the buffers track_swap hands back overwrites them at once: what the
// table resends must stay what was tracked, whichever way the entry was made.
TEST_F(TableFixture, BuffersHandedBackBySwapNeverAliasTrackedDatagrams) {
    Bytes buf = datagram_of(0);
    ASSERT_EQ(table.track_swap(1, 0, buf, PEER), RetransmitTable::Tracked::yes) << "a new entry";
    buf.assign(9, 0xee);
    table.acknowledge(1, 0, PEER);  // its node and buffer become a spare
    buf = datagram_of(1);
    ASSERT_EQ(table.track_swap(1, 1, buf, PEER), RetransmitTable::Tracked::yes) << "a recycled entry";
    buf.assign(9, 0xee);
    Bytes again = datagram_of(2);
    ASSERT_EQ(table.track_swap(1, 1, again, PEER), RetransmitTable::Tracked::yes) << "the same key again";
    again.assign(9, 0xee);
    table.acknowledge(1, 5, PEER);  // before its track: the caller keeps its datagram
    Bytes early = datagram_of(5);
    EXPECT_EQ(table.track_swap(1, 5, early, PEER), RetransmitTable::Tracked::acknowledged);
    EXPECT_EQ(early, datagram_of(5));
    tick(300ms);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].seq, 1u);
    EXPECT_EQ(due[0].datagram, datagram_of(2)) << "the latest datagram of seq 1, untouched";
}

// A sender waiting for room sleeps until the table wakes it: every way room comes back must
// wake it, or it sits out the whole limit of its wait. The waiting flow is 7.
struct Scene {
    ManualClock clock;
    RetransmitTable table{clock.fn()};
    std::vector<Outgoing> due, gone;
};

TEST(RoomWakes, EveryWayRoomComesBackWakesTheWaitingSender) {
    enum class Fill { window, table };  // flow 7's own window full, or the whole table
    struct Case {
        const char* name;
        Fill fill;
        std::size_t window;  // flow 7's controlled window, 0: the fixed one
        std::function<void(Scene&)> event;
        bool woken;
    };
    const Case cases[] = {
        {"an ACK of its own", Fill::window, 0, [](Scene& s) { s.table.acknowledge(7, 0, PEER); }, true},
        {"a list of its own ACKs", Fill::window, 0,
         [](Scene& s) {
             const std::uint32_t seqs[] = {3, 1, 2};
             s.table.acknowledge_many(7, seqs, PEER);
         },
         true},
        {"what a floor covers", Fill::window, 0,
         [](Scene& s) {
             const std::uint32_t seqs[] = {0};
             s.table.acknowledge_many(7, seqs, PEER, false);
         },
         true},
        {"an ACK of another flow, table not full", Fill::window, 0,
         [](Scene& s) { s.table.acknowledge(8, 0, PEER); }, false},
        {"an ACK of another flow in a full table", Fill::table, 0,
         [](Scene& s) { s.table.acknowledge(8, 0, PEER); }, true},
        {"another flow forgotten in a full table", Fill::table, 0, [](Scene& s) { s.table.forget_flow(8); }, true},
        {"its own end, nothing of it outstanding", Fill::table, 0, [](Scene& s) { s.table.forget_flow(7); }, true},
        {"its own end", Fill::window, 0, [](Scene& s) { s.table.forget_flow(7); }, true},
        {"datagrams given up in a full table", Fill::table, 0,
         [](Scene& s) {
             for (int i = 0; i < 1000 && s.gone.empty(); ++i) {
                 s.clock.t += 300ms;
                 s.table.collect_due(s.due, s.gone);
             }
             ASSERT_FALSE(s.gone.empty());
         },
         true},
        {"a larger window", Fill::window, 0,
         [](Scene& s) { s.table.set_window(7, FLOW_WINDOW + SEND_ROOM_MIN); }, true},
        {"a window larger by too little for a controlled flow in flight", Fill::window, 0,
         [](Scene& s) { s.table.set_window(7, FLOW_WINDOW + 2); }, false},
        {"back to the fixed window from a smaller one", Fill::window, 10,
         [](Scene& s) { s.table.clear_window(7); }, true},
    };
    asio::io_context io;  // not run: a wake is a value in the waker's channel
    for (const auto& c : cases) {
        Scene s;
        if (c.window) s.table.set_window(7, c.window);
        if (c.fill == Fill::window) {
            const std::size_t full = c.window ? c.window : FLOW_WINDOW;
            for (std::uint32_t i = 0; i < full; ++i) s.table.track(7, i, datagram_of(i), PEER);
            for (std::uint32_t i = 0; i < 4; ++i) s.table.track(8, i, datagram_of(i), PEER);
        } else {
            for (std::uint32_t i = 0; i < SEND_TABLE_CAPACITY; ++i) s.table.track(8 + i / 16, i % 16, datagram_of(i), PEER);
        }
        auto waker = std::make_shared<RetransmitTable::Waker::element_type>(io.get_executor(), 1);
        ASSERT_TRUE(s.table.wait_for_room(7, waker)) << c.name;
        c.event(s);
        EXPECT_EQ(waker->try_receive([](asio::error_code, int) {}), c.woken) << c.name;
        s.table.cancel_wait(7, waker);
    }
}

// A controlled flow with datagrams in flight goes on once half its window is free (SEND_ROOM_MIN
// datagrams at most), not at each ACK: among many flows with small windows, each would otherwise
// read its connection and send a datagram or two at a time. With nothing in flight, any room does.
TEST(RoomWakes, AControlledFlowInFlightWaitsForHalfItsWindow) {
    struct Case {
        const char* name;
        std::size_t window;
        std::size_t sent;   // tracked from 0 (the sender then waits)
        std::size_t acked;  // of those, from 0
        bool woken;
    };
    const Case cases[] = {
        {"window 20, 9 of 20 acknowledged", 20, 20, 9, false},
        {"window 20, 10 of 20 acknowledged", 20, 20, 10, true},
        {"window 100, 15 of 100 acknowledged", 100, 100, SEND_ROOM_MIN - 1, false},
        {"window 100, SEND_ROOM_MIN of 100 acknowledged", 100, 100, SEND_ROOM_MIN, true},
        {"window 1, its one acknowledged", 1, 1, 1, true},
        {"window 5, 1 of 5 acknowledged", 5, 5, 1, false},
        {"window 5, 2 of 5 acknowledged", 5, 5, 2, true},
    };
    asio::io_context io;  // not run: a wake is a value in the waker's channel
    for (const auto& c : cases) {
        Scene s;
        s.table.set_window(7, c.window);
        for (std::uint32_t i = 0; i < c.sent; ++i) s.table.track(7, i, datagram_of(i), PEER);
        auto waker = std::make_shared<RetransmitTable::Waker::element_type>(io.get_executor(), 1);
        ASSERT_TRUE(s.table.wait_for_room(7, waker)) << c.name;
        for (std::uint32_t i = 0; i < c.acked; ++i) s.table.acknowledge(7, i, PEER);
        EXPECT_EQ(waker->try_receive([](asio::error_code, int) {}), c.woken) << c.name;
        EXPECT_EQ(s.table.may_send(7), c.woken) << c.name;
        s.table.cancel_wait(7, waker);
    }
    Scene s;
    s.table.set_window(7, 20);
    for (std::uint32_t i = 0; i < 19; ++i) s.table.track(7, i, datagram_of(i), PEER);
    EXPECT_EQ(s.table.room(7), 1u);
    EXPECT_FALSE(s.table.may_send(7)) << "a room of one with 19 in flight";
    s.table.forget_flow(7);
    s.table.set_window(7, 20);
    EXPECT_TRUE(s.table.may_send(7)) << "nothing in flight";
}

// A flow whose sender has read its end waits until everything it sent is acknowledged before it
// sends its CLOSE. The last acknowledgement must wake it at once: each flow's end would otherwise
// wait for the next look at the table (a download of 1 MB took 2 or 7 ms on loopback, by luck).
TEST(DrainWakes, TheLastEntryLeavingWakesTheWaitAndNothingElseDoes) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> event;
        bool woken;
    };
    const Case cases[] = {
        {"an ACK of all but one", [](Scene& s) { s.table.acknowledge(7, 0, PEER); s.table.acknowledge(7, 1, PEER); },
         false},
        {"ACKs of all three", [](Scene& s) { for (std::uint32_t i = 0; i < 3; ++i) s.table.acknowledge(7, i, PEER); },
         true},
        {"a list of the three", [](Scene& s) {
             const std::uint32_t seqs[] = {2, 0, 1};
             s.table.acknowledge_many(7, seqs, PEER);
         },
         true},
        {"another flow's ACKs", [](Scene& s) { for (std::uint32_t i = 0; i < 2; ++i) s.table.acknowledge(8, i, PEER); },
         false},
        {"ACKs from another address", [](Scene& s) {
             const udp::endpoint other(asio::ip::make_address("127.0.0.1"), 40001);
             for (std::uint32_t i = 0; i < 3; ++i) s.table.acknowledge(7, i, other);
         },
         false},
        {"its end", [](Scene& s) { s.table.forget_flow(7); }, true},
        {"all three given up", [](Scene& s) {
             for (int i = 0; i < 1000 && s.table.outstanding(7) != 0; ++i) {
                 s.clock.t += 300ms;
                 s.table.collect_due(s.due, s.gone);
             }
         },
         true},
    };
    asio::io_context io;  // not run: a wake is a value in the waker's channel
    for (const auto& c : cases) {
        Scene s;
        for (std::uint32_t i = 0; i < 3; ++i) s.table.track(7, i, datagram_of(i), PEER);
        for (std::uint32_t i = 0; i < 2; ++i) s.table.track(8, i, datagram_of(i), PEER);
        auto waker = std::make_shared<RetransmitTable::Waker::element_type>(io.get_executor(), 1);
        ASSERT_TRUE(s.table.wait_for_drain(7, waker)) << c.name;
        c.event(s);
        EXPECT_EQ(waker->try_receive([](asio::error_code, int) {}), c.woken) << c.name;
        s.table.cancel_drain_wait(7, waker);
    }
    Scene s;
    auto waker = std::make_shared<RetransmitTable::Waker::element_type>(io.get_executor(), 1);
    EXPECT_FALSE(s.table.wait_for_drain(7, waker)) << "nothing outstanding: no wait";
}

// wait_drained itself: it ends on the wake, with only the handlers that are ready run (no timer
// has expired), and says whether the flow drained or broke.
TEST(DrainWakes, WaitDrainedEndsOnTheLastAcknowledgementOrTheFlowsEnd) {
    for (const bool breaks : {false, true}) {
        asio::io_context io;
        RetransmitTable table;
        std::atomic<bool> stop{false};
        for (std::uint32_t i = 0; i < 2; ++i) table.track(7, i, datagram_of(i), PEER);
        std::optional<bool> result;
        asio::co_spawn(io, [&]() -> awaitable<void> { result = co_await wait_drained(table, 7, stop); },
                       asio::detached);
        io.poll();
        ASSERT_FALSE(result) << "two datagrams outstanding";
        table.acknowledge(7, 0, PEER);
        io.poll();
        ASSERT_FALSE(result) << "one datagram outstanding";
        if (breaks) {
            stop = true;
            table.forget_flow(7);
        } else {
            table.acknowledge(7, 1, PEER);
        }
        io.poll();
        ASSERT_TRUE(result) << (breaks ? "broke" : "drained") << ": still waiting";
        EXPECT_EQ(*result, !breaks);
    }
}

// An idle node's timers (the retransmission task, the probe timers) sleep while the table is
// empty, and the first datagram tracked must wake them at once: a datagram lost then would
// otherwise wait out the whole sleep for its resend. The sleep's limit is an hour here, so an
// end before it is the wake (the io_context only runs what is ready).
TEST(EntryWakes, AnIdleTimerSleepsUntilTheFirstEntryComes) {
    enum class Before { nothing, released, tracked };  // the table's state when the sleep begins
    struct Case {
        const char* name;
        bool released;  // the retransmission task's sleep: only once the spares are released
        Before before;
        std::function<void(Scene&, std::atomic<bool>&)> event;
        bool sleeps;    // the sleep began at all
    };
    const auto track_one = [](Scene& s, std::atomic<bool>&) { s.table.track(7, 0, datagram_of(0), PEER); };
    const Case cases[] = {
        {"a datagram tracked", false, Before::nothing, track_one, true},
        {"a batch tracked", false, Before::nothing, [](Scene& s, auto&) {
             std::vector<Bytes> batch{datagram_of(0), datagram_of(1)};
             s.table.track_batch(7, 0, batch, PEER);
         },
         true},
        {"its owner stops", false, Before::nothing, [](Scene& s, std::atomic<bool>& stop) {
             stop = true;
             s.table.wake_idle();
         },
         true},
        {"spares released, then a datagram", true, Before::released, track_one, true},
        {"spares not yet released", true, Before::nothing, {}, false},
        {"a datagram in flight", false, Before::tracked, {}, false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Scene s;
        std::atomic<bool> stop{false};
        if (c.before == Before::released) {
            s.clock.t += IDLE_RELEASE_AFTER;
            ASSERT_FALSE(s.table.release_if_idle()) << c.name;  // the spell starts
            s.clock.t += IDLE_RELEASE_AFTER;
            ASSERT_TRUE(s.table.release_if_idle()) << c.name;
        }
        if (c.before == Before::tracked) track_one(s, stop);
        bool done = false;
        asio::co_spawn(io, [&]() -> awaitable<void> {
            co_await sleep_until_entries(s.table, c.released, &stop, 1h);
            done = true;
        }, asio::detached);
        io.poll();
        EXPECT_EQ(!done, c.sleeps) << c.name;
        if (!c.sleeps) continue;
        io.poll();
        EXPECT_FALSE(done) << c.name << ": woke with nothing to do";
        c.event(s, stop);
        io.poll();
        EXPECT_TRUE(done) << c.name << ": still asleep";
    }
}

// The end of a download waits past its limit while the receiver says it is full (its reader
// paused), and gives up at the limit once it no longer says so.
TEST(DrainWakes, WaitDrainedOutlastsItsLimitWhileTheReceiverIsFull) {
    for (const bool full : {false, true}) {
        asio::io_context io;
        RetransmitTable table;
        table.set_window(7, 100);
        std::atomic<bool> stop{false};
        table.track(7, 0, datagram_of(0), PEER);
        if (full) table.note_full(7);
        std::optional<bool> result;
        asio::co_spawn(io, [&]() -> awaitable<void> { result = co_await wait_drained(table, 7, stop, 50ms); },
                       asio::detached);
        io.run_for(300ms);
        if (!full) {
            ASSERT_TRUE(result);
            EXPECT_FALSE(*result) << "given up at its limit";
            continue;
        }
        ASSERT_FALSE(result) << "still waiting for the paused reader";
        table.acknowledge(7, 0, PEER);
        io.run_for(300ms);
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result);
    }
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// A flow with a widened receive span buffers up to that many payloads behind a gap; its inbox must
// then still take the datagram that fills the gap and everything it releases, or the flow stalls
// on a datagram it refuses for good.
TEST(InboxSpan, WidenedInboxTakesAWholeSpanAtOnce) {
    asio::io_context io;  // not run: nothing leaves the queue
    auto ch = make_channel<Bytes>(io.get_executor(), 1);
    auto inbox = std::make_shared<Inbox>(ch);
    EXPECT_TRUE(inbox->has_room(64));
    EXPECT_FALSE(inbox->has_room(65)) << "the designed span";
    inbox->widen(2048);
    EXPECT_TRUE(inbox->has_room(2048));
    EXPECT_FALSE(inbox->has_room(2049));
    for (int i = 0; i < 101; ++i) inbox->push(asio::error_code{}, Bytes{1});  // 1 in the channel
    EXPECT_EQ(inbox->queued(), 100u);
    EXPECT_TRUE(inbox->has_room(1948));
    EXPECT_FALSE(inbox->has_room(1949));
    inbox->widen(16);
    EXPECT_TRUE(inbox->has_room(1948)) << "never narrowed";
}

// The reader's written buffers come back to the flow's inbox and hold the next payloads: a buffer
// handed out has exactly the size asked for, whatever it held before, and the reader keeps none.
TEST(InboxSpan, BuffersComeBackFromTheReaderWithTheSizeAskedFor) {
    asio::io_context io;
    auto inbox = std::make_shared<Inbox>(make_channel<Bytes>(io.get_executor(), 1));
    struct Case { std::size_t given; std::size_t asked; };
    const Case cases[] = {{1200, 10}, {10, 1200}, {0, 0}, {1200, 1200}, {0, 1200}};
    for (const auto& c : cases) {
        std::vector<Bytes> done;
        done.emplace_back(c.given, 0xab);
        inbox->give_back(done);
        EXPECT_TRUE(done.empty()) << "the reader keeps nothing it gave back";
        EXPECT_EQ(inbox->buffer(c.asked).size(), c.asked) << c.given << " -> " << c.asked;
    }
    std::vector<Bytes> many(3 * Inbox::SPARE_BUFFERS, Bytes(1200));
    inbox->give_back(many);
    EXPECT_TRUE(many.empty()) << "beyond the spares kept, the rest is freed";
    for (std::size_t i = 0; i < 2 * Inbox::SPARE_BUFFERS; ++i) EXPECT_EQ(inbox->buffer(1100).size(), 1100u);
}

// The inboxes of one instance share a budget: past it a flow that holds INBOX_SPAN or more
// refuses new DATA, a flow holding less still takes it, and what a reader wrote out, or left
// behind by going away, stops counting.
TEST(InboxBudget, BusyFlowsStopAtTheBudgetAndQuietFlowsStillTakeTheirShare) {
    asio::io_context io;  // not run: payloads stay in the channels
    auto budget = std::make_shared<InboxBudget>(200);
    auto a_ch = make_channel<Bytes>(io.get_executor(), 1000);
    auto a = std::make_shared<Inbox>(a_ch, budget);
    auto b = std::make_shared<Inbox>(make_channel<Bytes>(io.get_executor(), 1000), budget);
    a->widen(2048);
    b->widen(2048);

    for (int i = 0; i < 200; ++i) a->push(asio::error_code{}, Bytes(1200));
    a->push(asio::error::eof, Bytes{});
    EXPECT_EQ(budget->held.load(), 200u) << "an end mark is not a payload";
    EXPECT_FALSE(a->has_room(1)) << "the busy flow stops at the budget";
    EXPECT_TRUE(b->has_room(INBOX_SPAN)) << "a flow below its share still takes DATA";
    EXPECT_FALSE(b->has_room(INBOX_SPAN + 1));

    std::vector<Bytes> written(100, Bytes(1200));
    a->give_back(written);
    EXPECT_EQ(a->held(), 100u);
    EXPECT_TRUE(a->has_room(100)) << "what the reader wrote out is room again";
    EXPECT_FALSE(a->has_room(101));

    for (int i = 0; i < 50; ++i) b->push(asio::error_code{}, Bytes(1200));
    EXPECT_EQ(budget->held.load(), 150u);
    a_ch->close();  // the reader went away: its channel dropped what it held
    a->push(asio::error_code{}, Bytes(1200));
    EXPECT_EQ(budget->held.load(), 50u);
    EXPECT_TRUE(b->has_room(150));
    b.reset();
    EXPECT_EQ(budget->held.load(), 0u) << "a flow that ends takes its count with it";

    // A larger DATA counts as the 1200-byte chunks it replaces, whatever its reader does with the
    // buffer before giving it back, and the payloads to come are taken to be as large.
    auto c = std::make_shared<Inbox>(make_channel<Bytes>(io.get_executor(), 1000), budget);
    c->widen(2048);
    for (int i = 0; i < 25; ++i) c->push(asio::error_code{}, Bytes(LARGE_CHUNK));
    EXPECT_EQ(budget->held.load(), 25u * 8) << "8935 bytes are eight chunks";
    EXPECT_FALSE(c->has_room(1)) << "200 chunks: the budget";
    std::vector<Bytes> shrunk(5);  // the reader moved the bytes out: empty buffers come back
    c->give_back(shrunk);
    EXPECT_EQ(budget->held.load(), 20u * 8);
    EXPECT_TRUE(c->has_room(5));
    EXPECT_FALSE(c->has_room(6));
}

// A flow refused DATA and its receiver said so: once its reader has given back enough for
// ROOM_AGAIN more payloads, the inbox runs its on_room with the floor of the refusal, once; a
// reader that reads without a refusal before runs nothing.
TEST(InboxBudget, AReaderThatReadsOnAfterARefusalSaysSoOnce) {
    asio::io_context io;  // not run: payloads stay in the channel
    auto inbox = std::make_shared<Inbox>(make_channel<Bytes>(io.get_executor(), 1000), std::make_shared<InboxBudget>(100));
    inbox->widen(2048);
    std::vector<std::uint32_t> told;
    inbox->on_room([&](std::uint32_t floor) { told.push_back(floor); });
    auto read = [&](std::size_t n) {
        std::vector<Bytes> written(n, Bytes(1200));
        inbox->give_back(written);
    };
    for (int i = 0; i < 100; ++i) inbox->push(asio::error_code{}, Bytes(1200));
    read(4);
    EXPECT_TRUE(told.empty()) << "nothing was refused";
    for (int i = 0; i < 4; ++i) inbox->push(asio::error_code{}, Bytes(1200));
    ASSERT_FALSE(inbox->has_room(1));
    inbox->refused(100);
    read(Inbox::ROOM_AGAIN - 1);
    EXPECT_TRUE(told.empty()) << "room for fewer than ROOM_AGAIN";
    read(1);
    EXPECT_EQ(told, (std::vector<std::uint32_t>{100}));
    read(10);
    EXPECT_EQ(told.size(), 1u) << "once per refusal";
}

// A flow whose reader stopped buffers DATA ahead of a gap until those payloads alone are as many
// as its inbox may take: numbers ahead of the gap are refused from then on, but the one that
// fills it is kept as soon as its reader has read, and hands them all on. Refused, the flow
// would never move again.
TEST(InboxBudget, TheNumberThatFillsAGapIsKeptHoweverMuchIsBufferedBehindIt) {
    asio::io_context io;  // not run: payloads stay in the channel
    auto budget = std::make_shared<InboxBudget>(100);
    auto inbox = std::make_shared<Inbox>(make_channel<Bytes>(io.get_executor(), 1000), budget);
    inbox->widen(2048);
    Reorder reorder;
    reorder.widen(2048);
    // The reader holds the whole budget: nothing new is kept.
    for (int i = 0; i < 100; ++i) inbox->push(asio::error_code{}, Bytes(1200));
    EXPECT_TRUE(lacks_room(reorder, *inbox, 0));
    // It reads all of it; 0 is lost on the way, and what comes after is buffered behind it.
    std::vector<Bytes> written(100, Bytes(1200));
    inbox->give_back(written);
    std::uint32_t seq = 1;
    for (; !lacks_room(reorder, *inbox, seq); ++seq) reorder.store(seq, Bytes(1200));
    EXPECT_EQ(reorder.buffered(), 100u) << "the budget bounds what waits behind a gap";
    EXPECT_FALSE(lacks_room(reorder, *inbox, 50)) << "a number kept already is not refused";
    EXPECT_FALSE(lacks_room(reorder, *inbox, 0)) << "the gap is filled";
    reorder.store(0, Bytes(1200));
    std::size_t handed_on = 0;
    while (auto p = reorder.pop()) {
        inbox->push(asio::error_code{}, std::move(*p));
        ++handed_on;
    }
    EXPECT_EQ(handed_on, 101u);
    EXPECT_TRUE(lacks_room(reorder, *inbox, 101)) << "the reader holds them all now";
    EXPECT_TRUE(lacks_room(reorder, *inbox, 102));
}

// Many flows' readers give back their written buffers: the inboxes of one instance keep them in
// one pool, at most the budget's spare_limit, and any flow opens its next payloads into them,
// also when the flow that gave them back has ended.
TEST(InboxBudget, TheInboxesOfOneInstanceShareABoundedPoolOfSpareBuffers) {
    asio::io_context io;
    auto budget = std::make_shared<InboxBudget>(INBOX_BUDGET, 40);
    std::vector<std::shared_ptr<Inbox>> flows;
    for (int i = 0; i < 10; ++i) flows.push_back(std::make_shared<Inbox>(make_channel<Bytes>(io.get_executor(), 1), budget));
    for (auto& f : flows) {
        std::vector<Bytes> written(Inbox::SPARE_BUFFERS, Bytes(LARGE_CHUNK));
        f->give_back(written);
        EXPECT_TRUE(written.empty()) << "the reader keeps nothing it gave back";
    }
    EXPECT_EQ(budget->spares(), 40u) << "ten flows' readers gave back 160";
    flows.resize(1);
    EXPECT_EQ(budget->spares(), 40u) << "the pool outlives the flows that filled it";
    auto late = std::make_shared<Inbox>(make_channel<Bytes>(io.get_executor(), 1), budget);
    for (std::size_t i = 0; i < 40; ++i) {
        const Bytes b = late->buffer(1200);
        EXPECT_EQ(b.size(), 1200u);
        EXPECT_GE(b.capacity(), LARGE_CHUNK) << "a spare from the pool, not a new buffer";
    }
    EXPECT_EQ(budget->spares(), 0u);
    EXPECT_EQ(late->buffer(100).size(), 100u) << "an empty pool: a new buffer";
}

}  // namespace
}  // namespace vyr
