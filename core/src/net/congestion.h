// The congestion controller of one flow direction, used on flows whose two ends both announced
// the congestion-controlled window (see wire/protocol.h, punch_capability). Flows to a peer that
// did not announce it keep the fixed window of FLOW_WINDOW datagrams and never touch this unit.
//
// The algorithm is NewReno as QUIC specifies it in RFC 9002 ("QUIC Loss Detection and Congestion
// Control"):
//   - RTT estimation, section 5: min_rtt, smoothed_rtt, rttvar; samples only from datagrams
//     acknowledged on their first transmission (a flow resends a lost datagram under the same
//     sequence number, so a later ACK cannot tell which copy it answers).
//   - Loss detection, section 6.1: a datagram still unacknowledged is lost when one sent at least
//     kPacketThreshold (3) transmissions later was acknowledged, or when it was sent more than
//     kTimeThreshold (9/8) x max(smoothed_rtt, latest_rtt) (at least kGranularity, 1 ms) before
//     an acknowledged one and that much time has passed. Transmissions are counted in send order
//     (a retransmission counts as a new one), which plays the role of QUIC's packet numbers; but
//     only the ACK of a first transmission moves the largest acknowledged one, because resends
//     leave ahead of new DATA numbered before them.
//   - Congestion control, section 7 and Appendix B: slow start from the initial window
//     min(10 x max_datagram_size, max(14720, 2 x max_datagram_size)), additive increase of one
//     max_datagram_size per window acknowledged, window halved (kLossReductionFactor) once per
//     recovery period and never below kMinimumWindow (2 x max_datagram_size); persistent
//     congestion (section 7.6: a retransmission timeout with nothing acknowledged in between)
//     falls back to the minimum window.
//   - Pacing, section 7.7: rate = 1.25 x window / smoothed_rtt, with a burst allowance of the
//     initial window so that a sender does not have to sleep between every datagram.
//
// A second algorithm sets the window from a model of the path instead of from losses: BBR
// (version 1, "BBR Congestion Control", IETF draft-cardwell-iccrg-bbr-congestion-control-00),
// the controller Linux's TCP offers as "bbr":
//   - Delivery rate (draft-cheng-iccrg-delivery-rate-estimation): each DATA datagram remembers
//     the bytes delivered and the times when it left; its ACK gives one rate sample, the
//     delivered bytes in between over the longer of the send and the ACK intervals (a sample
//     over less than min_rtt is not taken).
//   - BtlBw is the largest sample of the last 10 round trips, RTprop the smallest RTT seen; the
//     window is cwnd_gain x BtlBw x RTprop (plus three datagrams), the pacing rate
//     pacing_gain x BtlBw.
//   - Startup (both gains 2/ln 2) until BtlBw grows by less than a quarter for three round trips,
//     Drain (pacing gain ln 2 / 2) until the bytes in flight fit one BDP, then ProbeBW: pacing
//     gains 5/4, 3/4 and six times 1, one RTprop each, window gain 2.
//   - A loss is resent (detected as above) but does not shrink the window: random loss on a
//     long path costs a resend, not half the rate. Loss of more than 10 % of a round trip's
//     bytes means a queue overflowed (BBR version 2 takes 2 %, but there a lost ACK is not a lost
//     datagram; here each DATA has its own ACK, so a path losing 1 % each way shows 2 %): start-up ends and the bytes in flight are bounded at 0.7 x what
//     was in flight, a bound that grows by a quarter each round trip without such loss (the
//     inflight_hi of BBR version 2, draft-cardwell-iccrg-bbr-congestion-control-02). A retransmission timeout with nothing
//     acknowledged for three probe timeouts (persistent congestion) still falls back to the
//     minimum window, from which the window grows again by what is acknowledged.
//   - ACK aggregation (BBRUpdateACKAggregation in draft-cardwell-iccrg-bbr-congestion-control-02,
//     as Linux's bbr does): the window holds, beyond cwnd_gain x BDP, the largest excess of bytes
//     acknowledged over what BtlBw explains in the last 10 round trips, at most 100 ms of BtlBw.
//     ACKs that come in bursts (a busy forwarder, a peer that answers in batches) would otherwise
//     leave the sender idle between bursts; and a flow whose window is all in flight could never
//     win back a share of a queue that another flow keeps full.
//   Left out: ProbeRTT (flows through a tunnel are short next to its 10 s cycle, so RTprop is
//   the smallest RTT over the flow's life) and marking application-limited samples (a sample
//   below BtlBw never lowers the windowed maximum while a larger one is in the window).
//
// The class is not synchronised; LockedCongestion below is the shared form the flows use.
#pragma once

#include "base/runtime.h"
#include "net/reliable.h"
#include "wire/protocol.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vyr {

class Congestion {
public:
    // Wire size of a full DATA datagram (header, seal, 1200 bytes): the max_datagram_size a
    // flow starts with.
    static constexpr std::size_t MAX_DATAGRAM = 9 + 28 + 1200;
    static constexpr std::uint64_t PACKET_THRESHOLD = 3;
    static constexpr auto GRANULARITY = std::chrono::milliseconds(1);
    static constexpr auto INITIAL_RTT = std::chrono::milliseconds(333);

    enum class Algorithm { new_reno, bbr };

    // `max_window` bounds the window in bytes (the peer's receive window).
    explicit Congestion(std::size_t max_window, Algorithm algorithm = Algorithm::new_reno);

    // A DATA datagram (new or resent) of `bytes` on the wire left at `now`; `probe` when it is
    // one probe_due named.
    void on_sent(std::uint32_t seq, std::size_t bytes, Clock::time_point now, bool probe = false);
    // An ACK for seq arrived at `now`. Sequence numbers this ACK shows lost are appended to `lost`
    // (each once per transmission; the caller resends them and reports that with on_sent).
    void on_acked(std::uint32_t seq, Clock::time_point now, std::vector<std::uint32_t>& lost);
    // on_acked for each of one ACK_LIST's numbers, in order, with one loss scan after the last:
    // a number acknowledged further on in the list is not shown lost by one before it.
    void on_acked_many(std::span<const std::uint32_t> seqs, Clock::time_point now, std::vector<std::uint32_t>& lost);
    // The peer holds every sequence number below `floor` (an ACK_FLOOR): each one still in flight
    // or declared lost is taken as delivered, with no RTT sample, without moving the largest
    // acknowledged one and without a loss scan; but not those in `listed`, the list's own
    // numbers, which the caller acknowledges one by one next (their ACKs are fresh: they give the
    // samples). Appends the numbers it took to `taken`.
    void on_floor(std::uint32_t floor, std::span<const std::uint32_t> listed, Clock::time_point now,
                  std::vector<std::uint32_t>& taken);
    // The retransmission timer fired for seq: a loss the acknowledgements did not show.
    void on_lost(std::uint32_t seq, Clock::time_point now);
    // The probe timeout (RFC 9002 section 6.2): smoothed_rtt + max(4 x rttvar, kGranularity),
    // doubled for each probe that no acknowledgement followed. The peer answers each batch of
    // DATA at once, so there is no ACK delay to add.
    Clock::duration probe_timeout() const;
    // A loss among the last datagrams a flow sent shows in no acknowledgement gap (nothing after
    // them is acknowledged): the retransmission timer would find it, after 150 ms at the least.
    // When nothing was acknowledged for a probe timeout (and none was probed in it) while
    // datagrams are in flight, the oldest of them sent at least that long ago, `most` at most,
    // are appended to `probe`: the caller sends them again (reporting that with on_sent), and
    // their acknowledgement, with its floor, shows what else is missing.
    void probe_due(Clock::time_point now, std::size_t most, std::vector<std::uint32_t>& probe);
    // The lowest sequence numbers not acknowledged yet (in flight or declared lost), `most` at
    // most, whatever their time: the receiver said it has room again after it refused them, and it
    // hands nothing on before the lowest one.
    void probe_now(Clock::time_point now, std::size_t most, std::vector<std::uint32_t>& probe);
    // The flow ended: nothing is in flight any more.
    void forget();
    // Full datagrams of the flow are `bytes` long from now on (its path carries larger ones:
    // PATH_PROBE), as QUIC's max_datagram_size grows after path MTU discovery (RFC 9000 section
    // 14.3): the window in bytes stays, the minimum and initial windows, the peer's receive window
    // and the window in datagrams follow the new size. Only ever grows.
    void set_datagram_size(std::size_t bytes);
    std::size_t datagram_size() const { return mds_; }

    std::size_t window() const { return cwnd_; }           // bytes
    std::size_t bytes_in_flight() const { return in_flight_; }
    bool can_send() const { return in_flight_ < cwnd_; }
    // Window in datagrams (for the sender table's per-flow limit), at least 2.
    // The datagram limit also keeps every sequence number in flight within `receive_window`
    // numbers of the oldest one still outstanding, so the peer can keep whatever arrives.
    std::size_t window_datagrams(std::size_t receive_window) const;
    // Bytes per second the pacer allows.
    double pacing_rate() const;
    // How long a sender waits before it sends `bytes` now; reserves the slot when it returns 0
    // (call again after the wait).
    Clock::duration pacing_delay(std::size_t bytes, Clock::time_point now);
    Clock::duration smoothed_rtt() const { return srtt_; }
    Clock::duration min_rtt() const { return min_rtt_; }
    bool in_slow_start() const { return algorithm_ == Algorithm::bbr ? !bbr_.filled : cwnd_ < ssthresh_; }
    // The path model (BBR only): bytes per second and the smallest round trip.
    double bottleneck_bandwidth() const;
    // The bottleneck bandwidth from this flow's own rate samples alone (a warm start's share left out).
    double measured_bandwidth() const;
    // Round trips counted so far (BBR only).
    std::uint64_t round() const { return bbr_.round; }
    // Starts a BBR flow from what the other flows of its path measured (PathModel): `bw` bytes per
    // second as its first model of the bottleneck, `rtt` as its first RTT sample. Call before the
    // first datagram. The share counts as a rate sample for the first WARM_ROUNDS round trips;
    // by then the flow's own samples hold the model, and start-up has grown it or, when three
    // round trips brought less than a quarter more, ended.
    void warm_start(double bw, Clock::duration rtt);
    static constexpr std::uint64_t WARM_ROUNDS = 3;
    // Another flow of the path ended and left `bw` bytes per second of its rate to the flows
    // still running, this one's share of it: for the next WARM_ROUNDS round trips the model is at
    // least what it is now plus that share, so the flow takes up the room at once instead of over
    // the many round trips its probing takes to find it. Its own samples then hold the model
    // again. (BBR only, and only while the flow has datagrams in flight.)
    void lend(double bw);
    Algorithm algorithm() const { return algorithm_; }

    // What the flow's controller did, for the line a flow leaves in the debug log.
    struct Stats {
        std::uint64_t sent = 0;         // transmissions, resends included
        std::uint64_t gap_lost = 0;     // found lost by the acknowledgements
        std::uint64_t timed_out = 0;    // found lost by the retransmission timer
        std::uint64_t heavy_rounds = 0; // round trips whose loss bounded what is in flight
        std::size_t largest_window = 0;
    };
    const Stats& stats() const { return stats_; }

private:
    struct Sent {
        std::uint64_t order = 0;  // transmission number
        Clock::time_point time{};
        std::size_t bytes = 0;
        bool resent = false;      // sent more than once: no RTT sample
        bool probe = false;       // resent as a probe (probe_due)
        // Delivery state when it left (for the rate sample its ACK gives).
        std::uint64_t delivered = 0;
        Clock::time_point delivered_time{};
        Clock::time_point first_sent_time{};
    };
    // BBR's state (unused by NewReno).
    struct Bbr {
        enum class Mode { startup, drain, probe_bw } mode = Mode::startup;
        std::uint64_t delivered = 0;               // bytes acknowledged so far
        Clock::time_point delivered_time{};        // when the last of them was
        Clock::time_point first_sent_time{};       // send time of the last datagram acknowledged
        std::uint64_t round = 0;
        std::uint64_t next_round_delivered = 0;
        std::array<double, 10> round_max{};        // largest rate sample of each of 10 rounds
        std::array<std::uint64_t, 10> round_of{};  // the round each slot holds
        bool filled = false;
        double full_bw = 0;
        int full_bw_rounds = 0;
        std::size_t cycle = 0;
        Clock::time_point cycle_start{};
        std::uint64_t round_start_delivered = 0;   // delivered when this round began
        std::size_t round_start_in_flight = 0;     // in flight when this round began
        std::size_t round_lost = 0;                // bytes found lost in this round
        bool round_cut = false;                    // this round already bounded inflight_hi
        Clock::time_point cut_time{};              // when heavy loss last bounded inflight_hi
        std::size_t inflight_hi = SIZE_MAX;        // bound after heavy loss
        // ACK aggregation: bytes acknowledged beyond what the bottleneck rate explains since the
        // epoch began, the largest of the last 10 rounds in two slots of 5.
        Clock::time_point ack_epoch_start{};
        std::uint64_t ack_epoch_acked = 0;
        std::array<std::size_t, 2> extra_acked{};
        std::size_t extra_acked_slot = 0;
        std::uint64_t extra_acked_slot_round = 0;
        double warm_bw = 0;                        // the path's share at a warm start, or a lent rate
        std::uint64_t warm_until = 0;              // the round from which it no longer counts
    };
    void bbr_update_ack_aggregation(std::size_t acked, double bw, Clock::time_point now);
    std::size_t bbr_extra_acked() const;
    void bbr_on_loss(std::size_t bytes, Clock::time_point now);
    void bbr_on_acked(const Sent& s, Clock::time_point now);
    std::size_t bbr_target() const;
    double bbr_pacing_gain() const;
    double bbr_cwnd_gain() const;
    void update_rtt(Clock::duration sample);
    // Takes seq's acknowledgement (RTT, largest acknowledged, window growth); false when it was not
    // in flight.
    bool take_ack(std::uint32_t seq, Clock::time_point now);
    // The loss scan after acknowledgements.
    void detect_lost(Clock::time_point now, std::vector<std::uint32_t>& lost);
    void congestion_event(Clock::time_point sent_time, Clock::time_point now);
    // NewReno's growth for an acknowledged datagram.
    void reno_grow(const Sent& s);
    void remove(std::pmr::map<std::uint32_t, Sent>::iterator it);
    std::size_t minimum_window() const { return 2 * mds_; }

    Algorithm algorithm_;
    std::size_t mds_ = MAX_DATAGRAM;
    Stats stats_;
    Bbr bbr_;
    std::size_t max_window_;
    std::size_t cwnd_;
    std::size_t ssthresh_ = SIZE_MAX;
    std::size_t in_flight_ = 0;
    std::size_t acked_in_ca_ = 0;  // bytes acknowledged towards the next additive increase
    Clock::time_point recovery_start_{};
    bool recovery_started_ = false;
    bool have_rtt_ = false;
    Clock::duration srtt_ = INITIAL_RTT;
    Clock::duration rttvar_ = INITIAL_RTT / 2;
    Clock::duration min_rtt_{};
    Clock::duration latest_rtt_{};
    std::uint64_t next_order_ = 0;
    std::uint32_t highest_sent_ = 0;
    bool any_sent_ = false;
    std::uint64_t largest_acked_order_ = 0;
    bool any_acked_ = false;
    Clock::time_point last_ack_{};
    Clock::time_point last_probe_{};
    unsigned probes_ = 0;  // probes since the last acknowledgement
    // The nodes of the three tables below come from a pool of the flow's own and go back to it: a
    // datagram in flight is two nodes, taken and given back for every datagram sent.
    std::pmr::unsynchronized_pool_resource pool_;
    std::pmr::map<std::uint32_t, Sent> sent_{&pool_};          // by sequence number
    std::pmr::map<std::uint64_t, std::uint32_t> by_order_{&pool_};  // transmission number -> sequence number
    std::pmr::set<std::uint32_t> lost_{&pool_};                // declared lost, not yet sent again
    Clock::time_point pace_next_{};               // the pacer's next free slot
};

// A Congestion behind a mutex, shared by a flow's sender, the receive loop and the
// retransmission task.
struct LockedCongestion {
    LockedCongestion(std::size_t max_window, Congestion::Algorithm algorithm) : cc(max_window, algorithm) {}
    std::mutex mutex;
    Congestion cc;
};

// Sleeps until the pacer lets `bytes` go.
awaitable<void> pace(LockedCongestion& c, std::size_t bytes);

// How often an instance looks for controlled flows due a probe (while any has datagrams in flight;
// at RETRANSMIT_TICK otherwise), and the datagrams one probe sends at most.
inline constexpr auto PROBE_TICK = std::chrono::milliseconds(5);
inline constexpr std::size_t PROBE_DATAGRAMS = 2;

// Receive window a node announces, in DATA datagrams: room for the bandwidth-delay product of a
// 100 Mbit/s path with 100 ms round trip (about 1040 full datagrams) four times over, or of a
// 150 MB/s path with 20 ms twice over in the 1435-byte DATA of a 1500-byte link, so that a
// window's worth can wait behind a lost datagram while it is repaired. With 2048, one download
// across such a path was held to the window: 53 MB/s without loss, 30 with 1 % (a hole holds the
// window's left edge for a round trip), against 63 and 47 with 4096.
inline constexpr std::uint32_t RECEIVE_WINDOW = 4096;
// The most DATA datagrams a controlled flow hands the socket at once (its pacer spaces the
// batches; the burst allowance is the initial window, about ten datagrams) while it sends at
// less than PACED_BATCH datagrams a millisecond. Faster, a batch is a millisecond of its pacing
// rate (the size Linux's TCP gives a segmentation-offload burst), up to PACED_BATCH_MAX: one
// segmented message of full datagrams, one read of the connection, one pacer's slot.
inline constexpr std::size_t PACED_BATCH = 16;
inline constexpr std::size_t PACED_BATCH_MAX = 48;
inline constexpr auto PACED_BATCH_TIME = std::chrono::milliseconds(1);
// The most of a peer's announced receive window a sender uses (the announcement comes from the
// network; the send table bounds what is in flight anyway).
inline constexpr std::uint32_t PEER_WINDOW_MAX = 16384;

// What the controlled flows of one path and direction measured (a guest transport's upstream, a
// host's downstream to one guest), so that a new flow starts from the path's rate and round trip
// instead of from the initial window: the sharing of a path's state among the connections to one
// peer that RFC 9040 ("TCP Control Block Interdependence") describes for TCP, temporal (flows
// that ended) and ensemble (flows that run). A browser opens many short flows at once; each
// would otherwise spend its first round trips in start-up from ten datagrams, while a TCP
// tunnel's one connection is warm already.
//
// The model is the largest bottleneck bandwidth one flow measured in the last PATH_MEMORY, with
// the smallest round trip. A flow that joins gets half of it, split among the flows running
// (itself included): flows that start together do not each take the whole path.
class PathModel {
public:
    static constexpr auto PATH_MEMORY = std::chrono::seconds(10);

    struct Start {
        double bw = 0;  // bytes per second
        Clock::duration rtt{};
    };
    // A flow's controller joins the path; its warm start, when the path has a fresh model.
    std::optional<Start> join(Clock::time_point now);
    // A flow leaves; `bw` is the rate it was moving when it ended (0: none, it had gone quiet),
    // split among the flows still running (take_lent).
    void leave(double bw = 0);
    // What flows that left lent to each running flow since `seen` (the total so far, which the
    // caller keeps; lent_total() when it joins). lent_generation() changes with each lending, so
    // a flow can look without taking the lock.
    double take_lent(double& seen);
    double lent_total() const;
    std::uint64_t lent_generation() const { return lent_generation_.load(std::memory_order_relaxed); }
    // A flow measured `bw` (its own samples) and `min_rtt` at `now`.
    void measured(double bw, Clock::duration min_rtt, Clock::time_point now);
    std::size_t flows() const;
    // Plaintext bytes a DATA datagram of the path's controlled flows carries at most: CHUNK, until
    // the path's search for larger datagrams (PathMtuSearch) confirmed more. Only ever grows.
    std::size_t chunk() const { return chunk_.load(std::memory_order_relaxed); }
    void raise_chunk(std::size_t bytes) {
        auto c = chunk_.load(std::memory_order_relaxed);
        while (bytes > c && !chunk_.compare_exchange_weak(c, bytes, std::memory_order_relaxed)) {
        }
    }

private:
    mutable std::mutex mutex_;
    std::size_t flows_ = 0;
    // Two halves of PATH_MEMORY: the model is the larger (and shorter) of the two.
    std::array<double, 2> bw_{};
    std::array<Clock::duration, 2> rtt_{};
    std::size_t slot_ = 0;
    Clock::time_point slot_start_{};
    std::atomic<std::size_t> chunk_{CHUNK};
    double lent_per_flow_ = 0;  // each running flow's share of what flows that left lent, summed
    std::atomic<std::uint64_t> lent_generation_{0};
};

// The controller of one flow's sending direction, wired to the instance's retransmission table.
// The flow's sender calls, in this order: pace() before a DATA datagram, sent() after a send
// that succeeded (with track); the receive loop calls acked() for each ACK of the flow, and sends
// what it hands back; the retransmission task calls timed_out() for each resend it makes.
class FlowCongestion {
public:
    // With a `path`, a BBR flow starts from the path's model and reports what it measures there.
    FlowCongestion(RetransmitTable& table, std::uint32_t flow, std::uint32_t peer_window,
                   Congestion::Algorithm algorithm = Congestion::Algorithm::bbr,
                   std::shared_ptr<PathModel> path = nullptr);
    ~FlowCongestion();
    FlowCongestion(const FlowCongestion&) = delete;
    FlowCongestion& operator=(const FlowCongestion&) = delete;

    awaitable<void> pace(std::size_t bytes) { return vyr::pace(c_, bytes); }
    void sent(std::uint32_t seq, std::size_t bytes);
    // sent() for a batch numbered from `first`, under one lock and one reading of the clock.
    void sent_batch(std::uint32_t first, std::span<const Bytes> datagrams);
    // The datagrams this ACK shows lost are appended to `resend` (taken from the table with
    // resend_now: they do not use up the timer's retransmissions); the caller sends them.
    void acked(std::uint32_t seq, std::vector<Outgoing>& resend);
    // acked() for each of an ACK_LIST's numbers, in order, under one lock.
    void acked_many(std::span<const std::uint32_t> seqs, std::vector<Outgoing>& resend);
    // An ACK_FLOOR from `from`: the datagrams below `floor` arrived; but for the list's own
    // numbers (`listed`, acknowledged next with acked()), they leave the controller and the table
    // without an RTT sample.
    void floor(std::uint32_t floor, std::span<const std::uint32_t> listed, const udp::endpoint& from);
    // An ACK_FLOOR without numbers from `from`: the peer holds what lies below `floor` and has no
    // room for more now (RetransmitTable::note_full).
    void full(std::uint32_t floor, const udp::endpoint& from);
    // After full(), the peer's next acknowledgement list (a reader that read on makes its receiver
    // send one at once, see Inbox::refused): the lowest numbers not acknowledged yet, a batch() of
    // them, go again now, as probes, appended to `resend`; their acknowledgement shows the rest
    // lost.
    // Without it they would wait for the next probe, up to PERSIST_MAX after a long pause.
    void room_again(std::vector<Outgoing>& resend);
    // The probe timer's pass (PROBE_TICK): the datagrams Congestion::probe_due names are taken
    // from the table with resend_now and appended to `resend`; the caller sends them.
    void probe(std::vector<Outgoing>& resend);
    // Whether datagrams are in flight.
    bool busy() const;
    void timed_out(const Outgoing& resent);
    std::size_t window() const;
    // DATA datagrams the flow's next batch holds at most: PACED_BATCH, or PACED_BATCH_TIME of its
    // pacing rate when that is more, up to PACED_BATCH_MAX.
    std::size_t batch() const;
    // Plaintext bytes the flow's next DATA carry at most: its path's chunk (CHUNK without a path).
    // The flow's sender alone calls it, before each batch; a larger chunk than before goes to the
    // controller as its new datagram size.
    std::size_t chunk();
    // Wire bytes of a full DATA datagram at the last chunk() (what the pacer is asked for).
    std::size_t datagram() const { return datagram_; }

private:
    RetransmitTable& table_;
    const std::uint32_t flow_;
    const std::uint32_t peer_window_;
    mutable LockedCongestion c_;
    std::vector<std::uint32_t> lost_;
    // probe() and room_again(): `most` datagrams at most, those probe_due names or
    // (`now_anyway`) probe_now's.
    void send_probes(std::vector<Outgoing>& resend, std::size_t most, bool now_anyway);
    std::vector<std::uint32_t> floored_;
    bool receiver_full_ = false;  // full() came, room_again() not yet (the receive loop's alone)
    std::uint64_t probes_sent_ = 0;
    const std::shared_ptr<PathModel> path_;
    std::uint64_t reported_round_ = 0;  // the last round trip whose model went to path_
    double lent_seen_ = 0;              // path_->lent_total() as this flow last took its share
    Clock::time_point last_ack_{};      // the latest ACK's arrival
    // The rate this flow leaves to its path's others as it ends: its own model's, when an ACK
    // came within the last few round trips (a flow that had gone quiet leaves nothing).
    double rate_at_end();
    std::uint64_t lent_generation_ = 0;
    std::size_t chunk_ = CHUNK;         // the sender's
    std::size_t datagram_ = Congestion::MAX_DATAGRAM;
};

// An ACK_LIST or ACK_FLOOR of one flow from `from`: its floor first, when the flow has a
// controller (`cc`; null without one), which takes what it covers out of the controller so that no
// number after it shows a datagram lost; then each number as one ACK, in the table and in the
// controller. What the numbers show lost is appended to `resend`; the caller sends it. An
// ACK_FLOOR without numbers says the peer is full (FlowCongestion::full); the next list with numbers
// after it, that it has room again (FlowCongestion::room_again).
void take_ack_list(RetransmitTable& table, FlowCongestion* cc, const AckList& list, const udp::endpoint& from,
                   std::vector<Outgoing>& resend);

// One pass of an instance's probe timer: each flow's probes (FlowCongestion::probe) are sent on
// `socket`. True when any of the flows has datagrams in flight: the next pass comes after
// PROBE_TICK then, after RETRANSMIT_TICK otherwise.
bool send_probes(std::span<const std::shared_ptr<FlowCongestion>> flows, udp::socket& socket);

}  // namespace vyr
