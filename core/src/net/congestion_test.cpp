#include "net/congestion.h"

#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <numeric>
#include <queue>
#include <thread>
#include <set>
#include <vector>

namespace vyr {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t FULL = 1237;        // a full DATA datagram on the wire
constexpr std::size_t BIG = 4096 * FULL;  // a receive window that never limits

const Clock::time_point T0 = Clock::time_point{} + 1h;

// One event of a scenario: send, acknowledge or time out a sequence number at T0 + at.
struct Step {
    enum Kind { send, ack, timeout } kind;
    std::uint32_t seq;
    Clock::duration at;
};

std::vector<std::uint32_t> play(Congestion& cc, const std::vector<Step>& steps) {
    std::vector<std::uint32_t> lost;
    for (const auto& s : steps) {
        switch (s.kind) {
        case Step::send: cc.on_sent(s.seq, FULL, T0 + s.at); break;
        case Step::ack: cc.on_acked(s.seq, T0 + s.at, lost); break;
        case Step::timeout: cc.on_lost(s.seq, T0 + s.at); break;
        }
    }
    return lost;
}

std::vector<Step> send_range(std::uint32_t from, std::uint32_t to, Clock::duration at) {
    std::vector<Step> v;
    for (auto s = from; s < to; ++s) v.push_back({Step::send, s, at});
    return v;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Congestion, StartsWithTheInitialWindowOfTenDatagrams) {
    Congestion cc(BIG);
    EXPECT_EQ(cc.window(), 12370u);
    EXPECT_EQ(cc.window_datagrams(4096), 10u);
    EXPECT_TRUE(cc.in_slow_start());
}

TEST(Congestion, LossIsDetectedFromAcknowledgementGaps) {
    // Five datagrams sent at T0, acknowledged 50 ms later (one RTT of 50 ms: the time threshold,
    // 9/8 x 50 ms, has not passed), unless a case says otherwise.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::uint32_t> lost;
    };
    const auto five = send_range(0, 5, 0ms);
    const Case cases[] = {
        {"two later ones acknowledged: not yet", five + std::vector<Step>{{Step::ack, 1, 50ms}, {Step::ack, 2, 50ms}}, {}},
        {"three later ones: the first is lost",
         five + std::vector<Step>{{Step::ack, 1, 50ms}, {Step::ack, 2, 50ms}, {Step::ack, 3, 50ms}}, {0}},
        {"the fifth alone: the first two are lost", five + std::vector<Step>{{Step::ack, 4, 50ms}}, {0, 1}},
        {"in order: nothing lost",
         five + std::vector<Step>{{Step::ack, 0, 50ms}, {Step::ack, 1, 50ms}, {Step::ack, 2, 50ms},
                                  {Step::ack, 3, 50ms}, {Step::ack, 4, 50ms}},
         {}},
        {"a gap older than 9/8 of the RTT is lost by time",
         std::vector<Step>{{Step::send, 0, 0ms}, {Step::send, 1, 100ms}, {Step::ack, 1, 150ms}}, {0}},
        {"a gap younger than that is not",
         std::vector<Step>{{Step::send, 0, 100ms}, {Step::send, 1, 100ms}, {Step::ack, 1, 150ms}}, {}},
        {"a lost datagram sent again is judged by its new transmission",
         five + std::vector<Step>{{Step::ack, 4, 50ms}, {Step::ack, 2, 50ms}, {Step::ack, 3, 50ms},
                                  {Step::send, 0, 50ms}, {Step::send, 1, 50ms}, {Step::send, 5, 50ms},
                                  {Step::ack, 5, 60ms}},
         {0, 1}},
        // Resends leave with the answers to the ACKs that showed the loss, ahead of new DATA that
        // was given its place earlier, so their ACKs can come first.
        {"the ACK of a resend that overtook new DATA shows none of it lost",
         five + std::vector<Step>{{Step::ack, 4, 50ms}, {Step::ack, 2, 50ms}, {Step::ack, 3, 50ms}}
             + send_range(5, 9, 50ms)
             + std::vector<Step>{{Step::send, 0, 50ms}, {Step::send, 1, 50ms}, {Step::ack, 0, 60ms},
                                 {Step::ack, 1, 60ms}, {Step::ack, 5, 100ms}, {Step::ack, 6, 100ms},
                                 {Step::ack, 7, 100ms}, {Step::ack, 8, 100ms}},
         {0, 1}},
        {"a resend lost again is found by the first transmissions after it",
         five + std::vector<Step>{{Step::ack, 4, 50ms}, {Step::ack, 2, 50ms}, {Step::ack, 3, 50ms},
                                  {Step::send, 0, 50ms}, {Step::send, 1, 50ms}}
             + send_range(5, 8, 50ms)
             + std::vector<Step>{{Step::ack, 5, 100ms}, {Step::ack, 6, 100ms}, {Step::ack, 7, 100ms}},
         {0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        Congestion cc(BIG);
        EXPECT_EQ(play(cc, c.steps), c.lost) << c.name;
    }
}

TEST(Congestion, WindowGrowsInSlowStartAndHalvesOncePerRecovery) {
    Congestion cc(BIG);
    std::vector<Step> s = send_range(0, 10, 0ms);
    for (std::uint32_t q = 0; q < 10; ++q) s.push_back({Step::ack, q, 50ms});
    play(cc, s);
    EXPECT_EQ(cc.window(), 24740u) << "every byte acknowledged in slow start adds one";

    // 0..9 acknowledged; 10..14 sent; 11..14 acknowledged: 10 is lost, the window halves.
    auto lost = play(cc, send_range(10, 15, 60ms) + std::vector<Step>{{Step::ack, 11, 110ms},
                                                                       {Step::ack, 12, 110ms},
                                                                       {Step::ack, 13, 110ms}});
    EXPECT_EQ(lost, (std::vector<std::uint32_t>{10}));
    EXPECT_EQ(cc.window(), 14225u) << "(24740 + 3 x 1237 grown) / 2";
    EXPECT_FALSE(cc.in_slow_start());

    // A timeout of a datagram sent before the recovery began is the same congestion event.
    play(cc, {{Step::timeout, 14, 120ms}});
    EXPECT_EQ(cc.window(), 14225u);

    // After recovery: a full window acknowledged adds one datagram (congestion avoidance).
    std::vector<Step> ca = send_range(20, 32, 130ms);
    for (std::uint32_t q = 20; q < 32; ++q) ca.push_back({Step::ack, q, 180ms});
    play(cc, ca);
    EXPECT_EQ(cc.window(), 14225u + 1237u) << "12 x 1237 = 14844 bytes acknowledged";
}

TEST(Congestion, NeverBelowTwoDatagramsAndPersistentCongestionFallsThere) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t window;
    };
    const Case cases[] = {
        // Each loss in its own recovery period (sent after the previous one began).
        {"repeated losses stop at the minimum",
         std::vector<Step>{{Step::send, 0, 0ms}, {Step::timeout, 0, 10ms}, {Step::send, 1, 20ms},
                           {Step::timeout, 1, 30ms}, {Step::send, 2, 40ms}, {Step::timeout, 2, 50ms},
                           {Step::send, 3, 60ms}, {Step::timeout, 3, 70ms}},
         2474},
        {"one timeout after a recent ACK halves",
         std::vector<Step>{{Step::send, 0, 0ms}, {Step::ack, 0, 50ms}, {Step::send, 1, 50ms},
                           {Step::timeout, 1, 200ms}},
         6803},  // (12370 + 1237) / 2
        {"a timeout after three probe timeouts without ACK",
         std::vector<Step>{{Step::send, 0, 0ms}, {Step::ack, 0, 50ms}, {Step::send, 1, 50ms},
                           {Step::timeout, 1, 2s}},
         2474},
    };
    for (const auto& c : cases) {
        Congestion cc(BIG);
        play(cc, c.steps);
        EXPECT_EQ(cc.window(), c.window) << c.name;
    }
}

TEST(Congestion, RoundTripSamplesOnlyFromFirstTransmissions) {
    Congestion cc(BIG);
    play(cc, {{Step::send, 0, 0ms}, {Step::ack, 0, 40ms}});
    EXPECT_EQ(cc.smoothed_rtt(), Clock::duration(40ms));
    play(cc, {{Step::send, 1, 50ms}, {Step::timeout, 1, 500ms}, {Step::send, 1, 500ms}, {Step::ack, 1, 510ms}});
    EXPECT_EQ(cc.smoothed_rtt(), Clock::duration(40ms)) << "the ACK of a resent datagram gives no sample";
    play(cc, {{Step::send, 2, 600ms}, {Step::ack, 2, 680ms}});
    EXPECT_EQ(cc.smoothed_rtt(), Clock::duration(45ms)) << "7/8 x 40 + 1/8 x 80";
    EXPECT_EQ(cc.min_rtt(), Clock::duration(40ms));
}

TEST(Congestion, WindowIsBoundedByTheReceiveWindow) {
    struct Case {
        const char* name;
        std::size_t max_window;
        std::vector<Step> steps;
        std::size_t receive_window;
        std::size_t datagrams;
    };
    const Case cases[] = {
        {"max window in bytes caps the growth", 5 * FULL, send_range(0, 10, 0ms), 4096, 5},
        {"nothing in flight: the congestion window", BIG, {}, 4096, 10},
        // 0..4 lost (0 not sent again), 1..7 acknowledged: numbers 0..7 use 8 of the peer's 12.
        {"a hole keeps the span small", BIG,
         send_range(0, 8, 0ms) + std::vector<Step>{{Step::ack, 7, 50ms}, {Step::ack, 6, 50ms},
                                                   {Step::ack, 5, 50ms}, {Step::ack, 4, 50ms},
                                                   {Step::ack, 3, 50ms}, {Step::ack, 2, 50ms},
                                                   {Step::ack, 1, 50ms}},
         12, 1 + 4},
    };
    for (const auto& c : cases) {
        Congestion cc(c.max_window);
        play(cc, c.steps);
        EXPECT_EQ(cc.window_datagrams(c.receive_window), c.datagrams) << c.name;
    }
}

// Datagrams that grow in the middle of a flow (its path turned out to carry larger ones): the
// window keeps its bytes, so fewer datagrams fit in it, while the peer's receive window, which
// counts datagrams, grows with them in bytes. A smaller size is never taken.
TEST(Congestion, LargerDatagramsKeepTheWindowsBytesAndThePeersCount) {
    Congestion cc(5 * FULL);
    EXPECT_EQ(cc.window(), 5 * FULL);
    EXPECT_EQ(cc.window_datagrams(4096), 5u);
    cc.set_datagram_size(4 * FULL);
    EXPECT_EQ(cc.datagram_size(), 4 * FULL);
    EXPECT_EQ(cc.window(), 5 * FULL) << "the bytes stay";
    EXPECT_EQ(cc.window_datagrams(4096), 2u);
    cc.set_datagram_size(FULL);
    EXPECT_EQ(cc.datagram_size(), 4 * FULL) << "never smaller";
    auto t = Clock::time_point{} + 1s;
    std::vector<std::uint32_t> lost;
    for (std::uint32_t seq = 0; seq < 12; ++seq) {
        cc.on_sent(seq, 4 * FULL, t);
        t += 1ms;
        cc.on_acked(seq, t, lost);
    }
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(cc.window(), 20 * FULL) << "the peer's five datagrams, now four times as large";
    EXPECT_EQ(cc.window_datagrams(4096), 5u);
}

TEST(Congestion, PacingLetsTheInitialWindowGoThenSpacesDatagrams) {
    Congestion cc(BIG);
    play(cc, {{Step::send, 0, 0ms}, {Step::ack, 0, 50ms}});
    // Window 13607 bytes, RTT 50 ms: 1.25 x 13607 / 0.05 = 340175 bytes/s; one datagram every
    // 1237 / 340175 s = 3.636 ms; a burst of 12370 bytes (the initial window) goes at once.
    EXPECT_NEAR(cc.pacing_rate(), 340175.0, 1e-3);
    const auto now = T0 + 1s;
    int sent_at_once = 0;
    while (cc.pacing_delay(FULL, now) == Clock::duration::zero()) ++sent_at_once;
    EXPECT_GE(sent_at_once, 10) << "the burst allowance";
    EXPECT_LE(sent_at_once, 11);
    const auto wait = cc.pacing_delay(FULL, now);
    EXPECT_LE(wait, Clock::duration(3700us));
    EXPECT_EQ(cc.pacing_delay(FULL, now + wait), Clock::duration::zero());
}


// A sender that keeps one full datagram leaving every `gap` on a path of round trip `rtt`,
// whatever the window (the application's rate sets the pace), for `count` datagrams; every
// `lose_every`-th one (0: none) never arrives and is sent again once its ACK gap shows it lost.
// Returns the largest window seen over the last quarter of the run.
std::size_t steady_sender(Congestion& cc, Clock::duration gap, Clock::duration rtt, std::uint32_t count,
                          std::uint32_t lose_every) {
    struct Event {
        Clock::time_point at;
        bool ack;
        std::uint32_t seq;
        bool operator>(const Event& o) const { return at > o.at || (at == o.at && ack < o.ack); }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    for (std::uint32_t i = 0; i < count; ++i) events.push({T0 + i * gap, false, i});
    std::set<std::uint32_t> resent;
    std::vector<std::uint32_t> lost;
    std::size_t largest = 0;
    while (!events.empty()) {
        const auto e = events.top();
        events.pop();
        if (!e.ack) {
            cc.on_sent(e.seq, FULL, e.at);
            const bool dropped = lose_every && e.seq % lose_every == lose_every - 1 && !resent.count(e.seq);
            if (!dropped) events.push({e.at + rtt, true, e.seq});
            continue;
        }
        lost.clear();
        cc.on_acked(e.seq, e.at, lost);
        for (auto l : lost) {
            resent.insert(l);
            events.push({e.at, false, l});
        }
        if (e.seq >= count * 3 / 4) largest = std::max(largest, cc.window());
    }
    return largest;
}

TEST(CongestionBbr, TheModelLearnsTheRateAndRoundTripOfThePath) {
    // 1237 bytes every millisecond: 1.237 MB/s over 50 ms, a BDP of 61 850 bytes.
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    EXPECT_TRUE(cc.in_slow_start());
    const auto window = steady_sender(cc, 1ms, 50ms, 3000, 0);
    EXPECT_NEAR(cc.bottleneck_bandwidth(), 1'237'000.0, 1'237'000.0 * 0.05);
    EXPECT_EQ(cc.min_rtt(), Clock::duration(50ms));
    EXPECT_FALSE(cc.in_slow_start()) << "a rate that stopped growing ends the start-up";
    // Twice the BDP and three datagrams: 127 411 bytes.
    EXPECT_NEAR(static_cast<double>(window), 127'411.0, 127'411.0 * 0.06);
    // Pacing near the bandwidth, between the drain gain and the probing gain.
    EXPECT_GE(cc.pacing_rate(), 0.34 * 1'237'000.0);
    EXPECT_LE(cc.pacing_rate(), 1.3 * 1'237'000.0);
}

// On a path with almost no delay the window rests on its floor, the bytes of the fixed window of
// plain datagrams. Larger datagrams do not raise it: 24 of 8972 bytes for each of 64 flows would
// be 14 MB in flight, more than the peer's socket buffer holds.
TEST(CongestionBbr, LargerDatagramsLeaveTheWindowsFloorAtTheFixedWindowsBytes) {
    Congestion plain(BIG, Congestion::Algorithm::bbr);
    Congestion large(BIG, Congestion::Algorithm::bbr);
    large.set_datagram_size(9000 - 28);
    const auto plain_window = steady_sender(plain, 1ms, 1ms, 3000, 0);
    const auto large_window = steady_sender(large, 1ms, 1ms, 3000, 0);
    EXPECT_EQ(plain_window, FLOW_WINDOW * FULL);
    EXPECT_GE(large_window, FLOW_WINDOW * FULL);
    EXPECT_LT(large_window, 2 * FLOW_WINDOW * FULL);
}

TEST(CongestionBbr, RandomLossCostsAResendNotTheWindow) {
    // One datagram in fifty lost, on the path above (the last one lost has later ones behind it). The loss-driven controller halves its window
    // again and again; the model keeps twice the BDP, and every lost datagram is reported once.
    Congestion bbr(BIG, Congestion::Algorithm::bbr);
    Congestion reno(BIG, Congestion::Algorithm::new_reno);
    const auto bbr_window = steady_sender(bbr, 1ms, 50ms, 3010, 50);
    const auto reno_window = steady_sender(reno, 1ms, 50ms, 3010, 50);
    EXPECT_NEAR(static_cast<double>(bbr_window), 127'411.0, 127'411.0 * 0.1);
    EXPECT_LT(reno_window, bbr_window / 2);
    EXPECT_EQ(bbr.bytes_in_flight(), 0u) << "every lost datagram was found, resent and acknowledged";
}

TEST(CongestionBbr, PersistentCongestionStillFallsToTheMinimum) {
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    steady_sender(cc, 1ms, 50ms, 1000, 0);
    const auto last = T0 + 2s;
    play(cc, {{Step::send, 5000, last - T0}, {Step::timeout, 5000, last - T0 + 10s}});
    EXPECT_EQ(cc.window(), 2 * FULL);
    // ...and from the next acknowledgement on, the model's floor of four datagrams holds.
    play(cc, {{Step::send, 5000, 12s + 1ms}, {Step::ack, 5000, 12s + 51ms}});
    EXPECT_EQ(cc.window(), 4 * FULL);
}

TEST(CongestionBbr, HeavyLossEndsStartUpAndBoundsWhatIsInFlight) {
    // A hundred datagrams leave at T0 in start-up; 50 ms later the ACKs come, but for the lost.
    struct Case {
        const char* name;
        std::uint32_t lose_every;  // 0: none
        bool still_starting;
        std::size_t window_min, window_max;
    };
    const Case cases[] = {
        // Start-up grows by what is acknowledged: 12 370 + 100 x 1237.
        {"nothing lost", 0, true, 136'070, 136'070},
        // 2 of 100 lost is random loss: resent, the window still grows (12 370 + 98 x 1237).
        {"one in fifty lost", 50, true, 133'596, 133'596},
        // 20 of 100 lost: a queue overflowed; at most 0.7 x the 100 in flight (86 590 bytes).
        {"one in five lost", 5, false, 4 * FULL, 86'590},
    };
    for (const auto& c : cases) {
        Congestion cc(BIG, Congestion::Algorithm::bbr);
        std::vector<Step> steps = send_range(0, 100, 0ms);
        for (std::uint32_t s = 0; s < 100; ++s) {
            if (c.lose_every && s % c.lose_every == c.lose_every - 1) continue;
            steps.push_back({Step::ack, s, 50ms});
        }
        const auto lost = play(cc, steps);
        EXPECT_EQ(lost.size(), c.lose_every ? 100 / c.lose_every - 1 : 0u) << c.name << " (the last one has nothing behind it)";
        EXPECT_EQ(cc.in_slow_start(), c.still_starting) << c.name;
        EXPECT_GE(cc.window(), c.window_min) << c.name;
        EXPECT_LE(cc.window(), c.window_max) << c.name;
    }
}

TEST(CongestionBbr, OneOverflowBoundsWhatIsInFlightOnce) {
    // 200 datagrams leave at T0 and a queue overflows: one in five of the first hundred is lost,
    // and the last twenty. At 50 ms the ACKs of 0..179 show the first twenty lost: heavy loss,
    // the bound is set. Twenty new datagrams leave then; their ACKs at 100 ms begin the next round
    // and show 180..199 lost. Those left before the bound was set: the same overflow, which must
    // not set it again (counted against the small round after it, it would look heavier still).
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    auto steps = send_range(0, 200, 0ms);
    for (std::uint32_t s = 0; s < 180; ++s) {
        if (s >= 100 || s % 5 != 4) steps.push_back({Step::ack, s, 50ms});
    }
    steps = steps + send_range(200, 220, 50ms);
    for (std::uint32_t s = 200; s < 220; ++s) steps.push_back({Step::ack, s, 100ms});
    EXPECT_EQ(play(cc, steps).size(), 40u);
    EXPECT_FALSE(cc.in_slow_start());
    EXPECT_EQ(cc.stats().heavy_rounds, 1u);
}

TEST(CongestionBbr, ThreeLossesEarlyInALongRoundAreRandomLoss) {
    // Ten datagrams make the first round; then 500 leave at once. 50 ms later the ACKs of the big
    // round begin: 10, then 14, 15 and 16, so 11, 12 and 13 are lost after four deliveries. Three of
    // a round trip of 500 is random loss, not an overflow: start-up goes on.
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    auto steps = send_range(0, 10, 0ms);
    for (std::uint32_t s = 0; s < 10; ++s) steps.push_back({Step::ack, s, 50ms});
    steps = steps + send_range(10, 510, 50ms);
    for (std::uint32_t s = 10; s < 510; ++s) {
        if (s < 11 || s > 13) steps.push_back({Step::ack, s, 100ms});
    }
    EXPECT_EQ(play(cc, steps), (std::vector<std::uint32_t>{11, 12, 13}));
    EXPECT_TRUE(cc.in_slow_start());
}

// ACKs on their way back, the earliest first: (arrival, sequence number).
using AckQueue = std::priority_queue<std::pair<Clock::time_point, std::uint32_t>,
                                     std::vector<std::pair<Clock::time_point, std::uint32_t>>, std::greater<>>;

TEST(CongestionBbr, StartUpStopsGrowingTheWindowAtTheModelsTarget) {
    // A sender that keeps its window full, through a bottleneck of one datagram a millisecond with
    // an unbounded queue, 50 ms round trip: BtlBw 1.237 MB/s, a BDP of 61 850 bytes. Start-up
    // needs three round trips without growth to end; meanwhile its window stops at 2.885 x the
    // BDP and three datagrams (182 148 bytes; the rate samples may run a few per cent over the
    // bottleneck), one datagram over at most, instead of doubling on.
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    AckQueue acks;
    Clock::time_point now = T0, link_free = T0;
    std::uint32_t next = 0;
    std::size_t largest = 0;
    std::vector<std::uint32_t> lost;
    while (now < T0 + 2s) {
        while (cc.can_send()) {
            cc.on_sent(next, FULL, now);
            link_free = std::max(link_free, now) + 1ms;
            acks.push({link_free + 50ms, next++});
        }
        now = acks.top().first;
        while (!acks.empty() && acks.top().first <= now) {
            cc.on_acked(acks.top().second, now, lost);
            acks.pop();
        }
        if (cc.in_slow_start()) largest = std::max(largest, cc.window());
    }
    EXPECT_TRUE(lost.empty());
    EXPECT_NEAR(cc.bottleneck_bandwidth(), 1'237'000.0, 1'237'000.0 * 0.05);
    EXPECT_LE(static_cast<double>(largest), 1.05 * 182'148 + FULL);
}

// A paced sender that keeps its window full through a bottleneck of one datagram a millisecond (50 ms
// round trip, BDP 61 850 bytes), whose ACKs reach it in bursts, one every `period` (a forwarder
// or a peer that answers in batches). Returns the largest window of the last second of 4.
std::size_t bursty_acks_window(Congestion& cc, Clock::duration period) {
    AckQueue acks;
    Clock::time_point now = T0, link_free = T0;
    std::uint32_t next = 0;
    std::size_t largest = 0;
    std::vector<std::uint32_t> lost;
    auto burst_after = [&](Clock::time_point t) {
        const auto n = (t - T0 + period - 1ns) / period;
        return T0 + n * period;
    };
    while (now < T0 + 4s) {
        Clock::time_point paced = Clock::time_point::max();
        while (cc.can_send()) {
            if (const auto wait = cc.pacing_delay(FULL, now); wait > Clock::duration::zero()) {
                paced = now + wait;
                break;
            }
            cc.on_sent(next, FULL, now);
            link_free = std::max(link_free, now) + 1ms;
            acks.push({burst_after(link_free + 50ms), next++});
        }
        now = std::min(paced, acks.empty() ? paced : acks.top().first);
        while (!acks.empty() && acks.top().first <= now) {
            cc.on_acked(acks.top().second, now, lost);
            acks.pop();
        }
        if (now >= T0 + 3s) largest = std::max(largest, cc.window());
    }
    EXPECT_TRUE(lost.empty());
    return largest;
}

TEST(CongestionBbr, TheWindowHoldsWhatArrivesInAnAckBurst) {
    // Twice the BDP and three datagrams is 127 411 bytes; a burst every `period` brings
    // period x 1.237 MB/s at once, which the window must hold beyond that or the sender idles
    // between bursts.
    struct Case {
        Clock::duration period;
        double extra_min, extra_max;
    };
    const Case cases[] = {
        {1ms, 0, 0.1 * 61'850},                    // ACKs at the bottleneck's pace: nothing extra
        {20ms, 0.8 * 24'740, 1.2 * 24'740 + FULL},  // 20 ms of the rate
    };
    for (const auto& c : cases) {
        Congestion cc(BIG, Congestion::Algorithm::bbr);
        const auto window = static_cast<double>(bursty_acks_window(cc, c.period));
        EXPECT_NEAR(cc.bottleneck_bandwidth(), 1'237'000.0, 1'237'000.0 * 0.1) << c.period.count();
        EXPECT_GE(window, 127'411.0 + c.extra_min) << c.period.count();
        EXPECT_LE(window, 127'411.0 + c.extra_max) << c.period.count();
    }
}

TEST(CongestionBbr, LossFoundByTheTimerIsHeavyLossToo) {
    // A hundred datagrams leave at T0; the first 80 are acknowledged 50 ms later, the last 20 never
    // (nothing behind them shows them lost): the retransmission timer finds them at 400 ms. A fifth
    // of the round lost: start-up ends and what is in flight is bounded at 0.7 x the 20 still out
    // when ten of them were found (17 318 bytes).
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    auto steps = send_range(0, 100, 0ms);
    for (std::uint32_t s = 0; s < 80; ++s) steps.push_back({Step::ack, s, 50ms});
    for (std::uint32_t s = 80; s < 100; ++s) steps.push_back({Step::timeout, s, 400ms});
    EXPECT_TRUE(play(cc, steps).empty());
    EXPECT_FALSE(cc.in_slow_start());
    EXPECT_LE(cc.window(), 17'318u);
}

// An ACK_LIST lost on the way: the next list's numbers show its datagrams lost by the count, and
// they are resent for nothing. With the floor of the next list taken first, they are delivered:
// nothing is lost, the window grows by them, and no round-trip sample comes from them.
TEST(Congestion, AFloorDeliversWhatALostListAcknowledged) {
    for (const auto algorithm : {Congestion::Algorithm::new_reno, Congestion::Algorithm::bbr}) {
        for (const bool floored : {false, true}) {
            SCOPED_TRACE(std::string(algorithm == Congestion::Algorithm::bbr ? "BBR" : "NewReno") +
                         (floored ? ", floor 20" : ", no floor"));
            Congestion cc(BIG, algorithm);
            std::vector<std::uint32_t> lost;
            for (std::uint32_t s = 0; s < 20; ++s) cc.on_sent(s, FULL, T0);
            cc.on_acked(0, T0 + 50ms, lost);  // the first list, of one
            // 1..9 went in a list that was lost; 10..19 arrive in the next one, 300 ms late.
            std::vector<std::uint32_t> taken;
            std::vector<std::uint32_t> listed;
            for (std::uint32_t s = 10; s < 20; ++s) listed.push_back(s);
            if (floored) cc.on_floor(20, listed, T0 + 300ms, taken);
            for (std::uint32_t s = 10; s < 20; ++s) cc.on_acked(s, T0 + 300ms, lost);
            if (floored) {
                EXPECT_TRUE(lost.empty());
                EXPECT_EQ(taken, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}))
                    << "what the lost list held; the listed ones are acknowledged one by one";
                EXPECT_EQ(cc.bytes_in_flight(), 0u);
                EXPECT_EQ(cc.min_rtt(), Clock::duration(50ms));
                EXPECT_GT(cc.smoothed_rtt(), Clock::duration(50ms)) << "the listed numbers give samples";
                EXPECT_EQ(cc.stats().gap_lost, 0u);
            } else {
                EXPECT_EQ(lost.size(), 9u) << "1..9 look lost";
            }
        }
    }
    // A floor takes nothing at or above it, and nothing twice.
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    for (std::uint32_t s = 0; s < 5; ++s) cc.on_sent(s, FULL, T0);
    std::vector<std::uint32_t> taken;
    cc.on_floor(3, {}, T0 + 10ms, taken);
    cc.on_floor(3, {}, T0 + 11ms, taken);
    EXPECT_EQ(taken, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(cc.bytes_in_flight(), 2 * FULL);
}

// The last datagrams a flow sent are lost and nothing after them shows it: after a probe
// timeout without an acknowledgement the oldest of them go again (two at a time), the timeout
// doubles for each probe no acknowledgement followed, and an acknowledgement sets it back.
TEST(Congestion, AProbeTimeoutSendsTheOldestInFlightAgain) {
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    std::vector<std::uint32_t> lost;
    for (std::uint32_t s = 0; s < 10; ++s) cc.on_sent(s, FULL, T0);
    cc.on_acked(0, T0 + 50ms, lost);
    ASSERT_TRUE(lost.empty());
    // One sample of 50 ms: smoothed 50 ms, variation 25 ms, a probe timeout of 150 ms.
    EXPECT_EQ(cc.probe_timeout(), Clock::duration(150ms));
    const auto acked = T0 + 50ms;
    std::vector<std::uint32_t> probe;
    cc.probe_due(acked + 149ms, PROBE_DATAGRAMS, probe);
    EXPECT_TRUE(probe.empty()) << "within the timeout";
    cc.probe_due(acked + 150ms, PROBE_DATAGRAMS, probe);
    EXPECT_EQ(probe, (std::vector<std::uint32_t>{1, 2}));
    for (auto s : probe) cc.on_sent(s, FULL, acked + 150ms);
    probe.clear();
    cc.probe_due(acked + 200ms, PROBE_DATAGRAMS, probe);
    EXPECT_TRUE(probe.empty()) << "a probe went out: the next after another, doubled, timeout";
    EXPECT_EQ(cc.probe_timeout(), Clock::duration(300ms));
    cc.probe_due(acked + 450ms, PROBE_DATAGRAMS, probe);
    EXPECT_EQ(probe, (std::vector<std::uint32_t>{3, 4})) << "oldest transmission first";
    for (auto s : probe) cc.on_sent(s, FULL, acked + 450ms);
    cc.on_acked(1, acked + 500ms, lost);
    EXPECT_EQ(cc.probe_timeout(), Clock::duration(150ms)) << "no doubling after an acknowledgement (a resend's: no sample)";
    Congestion idle(BIG, Congestion::Algorithm::bbr);
    idle.on_sent(0, FULL, T0);
    idle.on_acked(0, T0 + 10ms, lost);
    probe.clear();
    idle.probe_due(T0 + 10s, PROBE_DATAGRAMS, probe);
    EXPECT_TRUE(probe.empty()) << "nothing in flight, nothing to probe";
}

// A receiver whose reader fell behind refuses what comes, and nothing after the refused datagrams
// is acknowledged to show them lost: a probe finds them. Its ACK shows lost everything sent before
// it that is still unacknowledged, so all of them go again at once, not two per probe timeout.
TEST(Congestion, AProbesAcknowledgementShowsLostWhatWasSentBeforeIt) {
    // One round trip of 50 ms, then 1 to 9 are refused; 1 and 2 go again at 200 ms.
    struct Case {
        const char* name;
        bool as_probe;
        Clock::duration answered;  // after the resend
        std::vector<std::uint32_t> lost;
    } cases[] = {
        {"a probe answered a round trip later", true, 50ms, {3, 4, 5, 6, 7, 8, 9}},
        {"a plain resend: its ACK may answer the first transmission", false, 50ms, {}},
        {"a probe answered sooner than a round trip: the first transmission was late", true, 1ms, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Congestion cc(BIG, Congestion::Algorithm::bbr);
        std::vector<std::uint32_t> lost;
        for (std::uint32_t s = 0; s < 10; ++s) cc.on_sent(s, FULL, T0);
        cc.on_acked(0, T0 + 50ms, lost);
        std::vector<std::uint32_t> probe;
        cc.probe_due(T0 + 200ms, PROBE_DATAGRAMS, probe);
        ASSERT_EQ(probe, (std::vector<std::uint32_t>{1, 2}));
        for (auto s : probe) cc.on_sent(s, FULL, T0 + 200ms, c.as_probe);
        cc.on_acked(1, T0 + 200ms + c.answered, lost);
        EXPECT_EQ(lost, c.lost) << "the other probe is never lost";
    }
}

// The numbers of one ACK_LIST are taken before the loss scan: a path that reorders shows them out
// of order, and one later in the list is not lost because one before it passed it.
TEST(Congestion, AnAcknowledgementListIsScannedForLossAfterAllItsNumbers) {
    for (const bool as_list : {true, false}) {
        SCOPED_TRACE(as_list ? "one list" : "one ACK at a time");
        Congestion cc(BIG);
        std::vector<std::uint32_t> lost;
        for (std::uint32_t s = 0; s < 11; ++s) cc.on_sent(s, FULL, T0);
        for (std::uint32_t s = 0; s < 5; ++s) cc.on_acked(s, T0 + 50ms, lost);
        ASSERT_TRUE(lost.empty());
        const std::vector<std::uint32_t> list{10, 5};
        if (as_list) {
            cc.on_acked_many(list, T0 + 52ms, lost);
            EXPECT_EQ(lost, (std::vector<std::uint32_t>{6, 7}));
        } else {
            for (auto s : list) cc.on_acked(s, T0 + 52ms, lost);
            EXPECT_EQ(lost, (std::vector<std::uint32_t>{5, 6, 7})) << "5 looks lost before its own ACK";
        }
    }
}

// A flow that joins a path other flows measured starts from the path's share and round trip
// (the window and pacing of start-up at that rate), not from ten datagrams; its own samples take
// over after WARM_ROUNDS round trips, so a share larger than the path gives it now does not hold
// its model up.
TEST(CongestionBbr, AWarmStartBeginsAtThePathsShareAndTheFlowsOwnSamplesTakeOver) {
    // A share of 1.237 MB/s over 50 ms: a BDP of 61 850 bytes, 2/ln 2 of it in start-up.
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    cc.warm_start(1'237'000.0, 50ms);
    EXPECT_NEAR(static_cast<double>(cc.window()), 2.885 * 61'850.0, 2'000.0);
    EXPECT_NEAR(cc.pacing_rate(), 2.885 * 1'237'000.0, 10'000.0);
    EXPECT_EQ(cc.min_rtt(), Clock::duration(50ms));
    EXPECT_TRUE(cc.in_slow_start());

    // The path gives a quarter of that (1237 bytes every 4 ms): the model follows the path.
    steady_sender(cc, 4ms, 50ms, 1000, 0);
    EXPECT_NEAR(cc.bottleneck_bandwidth(), 309'250.0, 309'250.0 * 0.05);
    EXPECT_FALSE(cc.in_slow_start());

    Congestion late(BIG, Congestion::Algorithm::bbr);
    late.on_sent(0, FULL, T0);
    late.warm_start(1'237'000.0, 50ms);
    EXPECT_EQ(late.window(), 12370u) << "a flow that has sent keeps its own state";
    Congestion reno(BIG);
    reno.warm_start(1'237'000.0, 50ms);
    EXPECT_EQ(reno.window(), 12370u) << "NewReno flows start as they always did";
}

// When a flow of the path ends, the flows still running take up its rate at once: for three round
// trips the model is their own plus what was lent, then their own samples alone again (a flow
// that did not grow into the room gives it back). A flow with nothing in flight takes nothing.
TEST(CongestionBbr, ALentRateCountsForThreeRoundTripsThenTheFlowsOwnSamplesAgain) {
    Congestion cc(BIG, Congestion::Algorithm::bbr);
    steady_sender(cc, 1ms, 50ms, 3000, 0);  // 1.237 MB/s over 50 ms, all acknowledged
    const double own = cc.bottleneck_bandwidth();
    ASSERT_NEAR(own, 1'237'000.0, 1'237'000.0 * 0.05);
    cc.lend(2e6);
    EXPECT_DOUBLE_EQ(cc.bottleneck_bandwidth(), own) << "nothing in flight: nothing taken";

    // The same sender goes on: a datagram every millisecond, each acknowledged 50 ms later.
    std::vector<std::uint32_t> lost;
    const auto start = T0 + 3100ms;
    auto run = [&](std::uint32_t from, std::uint32_t to) {
        for (auto i = from; i < to; ++i) {
            cc.on_sent(3000 + i, FULL, start + i * 1ms);
            if (i >= 50) cc.on_acked(3000 + i - 50, start + i * 1ms, lost);
        }
    };
    run(0, 100);
    const auto pacing_before = cc.pacing_rate();
    const auto window_before = cc.window();
    cc.lend(2e6);
    EXPECT_NEAR(cc.bottleneck_bandwidth(), own + 2e6, own * 0.05);
    EXPECT_GT(cc.pacing_rate(), 2 * pacing_before);
    run(100, 200);  // two round trips
    // The window grows by what is acknowledged towards the model's target (twice the BDP, 324 kB).
    EXPECT_GE(cc.window(), window_before + 100 * FULL) << "the window follows the model";
    EXPECT_NEAR(cc.bottleneck_bandwidth(), own + 2e6, own * 0.05) << "within the three round trips";
    run(200, 400);  // four more round trips at the old rate
    EXPECT_NEAR(cc.bottleneck_bandwidth(), own, own * 0.05) << "its own samples alone again";
    EXPECT_TRUE(lost.empty());
}

// A flow that ends while it moves data lends its rate to the flows of its path still running,
// split evenly; a flow that joins later has no part in what was lent before it, and a flow that
// ends quiet (rate 0) or as the last one lends nothing.
TEST(PathModel, AFlowThatEndsLendsItsRateToTheFlowsStillRunning) {
    PathModel path;
    (void)path.join(T0);
    (void)path.join(T0);
    (void)path.join(T0);
    double a = path.lent_total(), b = path.lent_total();
    const auto generation = path.lent_generation();
    path.leave(30e6);
    EXPECT_NE(path.lent_generation(), generation);
    EXPECT_DOUBLE_EQ(path.take_lent(a), 15e6) << "two flows remain: half each";
    EXPECT_DOUBLE_EQ(path.take_lent(a), 0.0) << "taken once";
    double c = path.lent_total();
    (void)path.join(T0);  // three again
    EXPECT_DOUBLE_EQ(path.take_lent(c), 0.0) << "lent before it joined";
    const auto quiet = path.lent_generation();
    path.leave(0);
    EXPECT_EQ(path.lent_generation(), quiet) << "a quiet flow lends nothing";
    path.leave(8e6);  // one remains
    EXPECT_DOUBLE_EQ(path.take_lent(b), 15e6 + 8e6);
    EXPECT_DOUBLE_EQ(path.take_lent(c), 8e6);
    const auto last = path.lent_generation();
    path.leave(5e6);
    EXPECT_EQ(path.lent_generation(), last) << "nobody left to lend to";
    EXPECT_EQ(path.flows(), 0u);
}

// The path's model: the largest rate one flow measured in the last ten seconds (two halves of
// five), with the smallest round trip; a flow that joins gets half of it, split among the flows
// running with it.
TEST(PathModel, JoiningFlowsShareHalfOfTheLargestRecentRate) {
    PathModel path;
    EXPECT_FALSE(path.join(T0)) << "nothing measured yet: the initial window";
    path.leave();

    path.measured(4e6, 30ms, T0);
    path.measured(2e6, 20ms, T0 + 1s);
    auto one = path.join(T0 + 2s);
    ASSERT_TRUE(one);
    EXPECT_DOUBLE_EQ(one->bw, 2e6);
    EXPECT_EQ(one->rtt, Clock::duration(20ms));
    auto two = path.join(T0 + 2s);
    ASSERT_TRUE(two);
    EXPECT_DOUBLE_EQ(two->bw, 1e6) << "two flows run: a quarter each";
    path.leave();
    path.leave();
    EXPECT_EQ(path.flows(), 0u);

    path.measured(1e6, 25ms, T0 + 6s);  // the second half begins
    auto kept = path.join(T0 + 7s);
    ASSERT_TRUE(kept);
    EXPECT_DOUBLE_EQ(kept->bw, 2e6) << "the first half still counts";
    path.leave();
    path.measured(1e6, 25ms, T0 + 12s);  // the first half is replaced
    auto newer = path.join(T0 + 12s);
    ASSERT_TRUE(newer);
    EXPECT_DOUBLE_EQ(newer->bw, 0.5e6);
    EXPECT_EQ(newer->rtt, Clock::duration(25ms));
    path.leave();
    EXPECT_FALSE(path.join(T0 + 23s)) << "ten seconds without a measurement: stale";
    path.leave();

    path.measured(0, 10ms, T0 + 24s);
    path.measured(1e6, Clock::duration::zero(), T0 + 24s);
    EXPECT_FALSE(path.join(T0 + 24s)) << "empty measurements are not a model";
}

// A flow's controller joins its path while it lives, starts warm from it, and reports its own
// model there after its round trips.
TEST(PathModel, FlowControllersJoinStartWarmAndReport) {
    RetransmitTable table;
    auto path = std::make_shared<PathModel>();
    path->measured(20e6, 10ms, Clock::now());
    {
        FlowCongestion warm(table, 7, RECEIVE_WINDOW, Congestion::Algorithm::bbr, path);
        EXPECT_EQ(path->flows(), 1u);
        // Half of 20 MB/s over 10 ms in start-up: 2.885 x 100 000 bytes.
        EXPECT_NEAR(static_cast<double>(warm.window()), 288'500.0, 2'000.0);
        FlowCongestion cold(table, 8, RECEIVE_WINDOW, Congestion::Algorithm::bbr);
        EXPECT_EQ(cold.window(), 12370u);
        // A batch is a millisecond of the pacing rate, within PACED_BATCH and PACED_BATCH_MAX:
        // 2.885 x 10 MB/s is 23 full datagrams a millisecond.
        EXPECT_EQ(warm.batch(), 23u);
        EXPECT_EQ(cold.batch(), PACED_BATCH) << "a slow flow keeps the small batch";
        auto fast = std::make_shared<PathModel>();
        fast->measured(400e6, 10ms, Clock::now());
        FlowCongestion quick(table, 10, RECEIVE_WINDOW, Congestion::Algorithm::bbr, fast);
        EXPECT_EQ(quick.batch(), PACED_BATCH_MAX) << "one segmented message at most";
    }
    EXPECT_EQ(path->flows(), 0u);

    // A flow whose ACKs show 1.237 MB/s and 5 ms leaves that model for the next one.
    auto fresh = std::make_shared<PathModel>();
    {
        FlowCongestion flow(table, 9, RECEIVE_WINDOW, Congestion::Algorithm::bbr, fresh);
        std::vector<Outgoing> resend;
        for (std::uint32_t seq = 0; seq < 400; ++seq) {
            Bytes datagram(FULL, 0x02);
            table.track(9, seq, datagram, udp::endpoint{});
            flow.sent(seq, FULL);
            if (seq >= 5) flow.acked(seq - 5, resend);
            std::this_thread::sleep_for(1ms);
        }
    }
    auto next = fresh->join(Clock::now());
    ASSERT_TRUE(next);
    EXPECT_GT(next->bw, 0.0);
    EXPECT_GE(next->rtt, Clock::duration(5ms));
}

// A receiver whose reader fell behind refused the flow's DATA and said so (the note); once its
// reader read on, it says it has room again, and a batch of the lowest numbers in flight go again
// at once, not at the next probe (after up to PERSIST_MAX when the pause was long). Once per note: a list
// like it without a note before it sends nothing.
TEST(FlowCongestion, AReceiverThatHasRoomAgainAfterItsNoteGetsTheLowestNumbersInFlightAtOnce) {
    RetransmitTable table;
    const udp::endpoint peer(asio::ip::make_address("127.0.0.1"), 9);
    FlowCongestion flow(table, 7, RECEIVE_WINDOW, Congestion::Algorithm::bbr);
    for (std::uint32_t seq = 0; seq < 3 + PACED_BATCH_MAX + 1; ++seq) {
        table.track(7, seq, Bytes(FULL, 0x02), peer);
        flow.sent(seq, FULL);
    }
    auto list_of = [](ByteView datagram) {
        auto msg = parse_transport(datagram);
        EXPECT_TRUE(msg);
        auto list = parse_ack_list(*msg);
        EXPECT_TRUE(list);
        return *list;
    };
    std::array<std::uint8_t, ACK_LIST_MAX_LEN> out{};
    const std::array<std::uint32_t, 3> taken{0, 1, 2};
    std::vector<Outgoing> resend;
    take_ack_list(table, &flow, list_of(ByteView(out.data(), write_ack_list(out.data(), 7, taken, 3))), peer, resend);
    EXPECT_TRUE(resend.empty()) << "no note yet: an acknowledgement list sends nothing";
    take_ack_list(table, &flow, list_of(ByteView(out.data(), write_ack_list(out.data(), 7, {}, 3))), peer, resend);
    EXPECT_TRUE(resend.empty());
    EXPECT_TRUE(table.is_full(7)) << "the note holds the flow's resends";
    flow.sent(3, FULL);  // a probe of the lowest one, refused too: now the newest transmission

    EXPECT_EQ(write_room_again(out.data(), 7, 0), 0u) << "no number lies below a floor of 0";
    const auto room = list_of(ByteView(out.data(), write_room_again(out.data(), 7, 3)));
    EXPECT_EQ(room.floor, std::optional<std::uint32_t>(3));
    ASSERT_EQ(room.count, 1u);
    EXPECT_EQ(room.seqs[0], 2u) << "the number below the floor, acknowledged before";
    std::vector<std::uint32_t> oldest(flow.batch());
    std::iota(oldest.begin(), oldest.end(), 3u);
    take_ack_list(table, &flow, room, peer, resend);
    std::vector<std::uint32_t> sent;
    for (const auto& d : resend) sent.push_back(d.seq);
    EXPECT_EQ(sent, oldest) << "the lowest numbers first (the receiver hands nothing on before 3), a batch of them";

    resend.clear();
    take_ack_list(table, &flow, room, peer, resend);
    EXPECT_TRUE(resend.empty()) << "once per note";
}

}  // namespace
}  // namespace vyr
