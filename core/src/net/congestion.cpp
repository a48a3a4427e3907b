#include "net/congestion.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

namespace vyr {

namespace {

constexpr std::uint8_t DATA_TYPE = 0x02;

constexpr std::size_t initial_window(std::size_t mds) {
    return std::min(10 * mds, std::max<std::size_t>(14720, 2 * mds));
}

}  // namespace

Congestion::Congestion(std::size_t max_window, Algorithm algorithm)
    : algorithm_(algorithm),
      max_window_(std::max(max_window, 2 * MAX_DATAGRAM)),
      cwnd_(std::min(initial_window(MAX_DATAGRAM), max_window_)) {
    stats_.largest_window = cwnd_;
}

void Congestion::set_datagram_size(std::size_t bytes) {
    if (bytes <= mds_) return;
    // The peer's receive window counts datagrams: in bytes it grows with them.
    max_window_ = max_window_ / mds_ * bytes;
    mds_ = bytes;
}

void Congestion::remove(std::pmr::map<std::uint32_t, Sent>::iterator it) {
    in_flight_ -= std::min(in_flight_, it->second.bytes);
    by_order_.erase(it->second.order);
    sent_.erase(it);
}

void Congestion::on_sent(std::uint32_t seq, std::size_t bytes, Clock::time_point now, bool probe) {
    bool resent = false;
    if (auto it = sent_.find(seq); it != sent_.end()) {
        remove(it);
        resent = true;
    }
    if (lost_.erase(seq)) resent = true;
    const auto order = next_order_++;
    if (!any_sent_ || seq > highest_sent_) highest_sent_ = seq;
    any_sent_ = true;
    if (in_flight_ == 0) {
        // Nothing in flight: the delivery rate is measured from this send on.
        bbr_.first_sent_time = now;
        bbr_.delivered_time = now;
    }
    ++stats_.sent;
    sent_[seq] = Sent{order, now, bytes, resent, probe && resent, bbr_.delivered, bbr_.delivered_time, bbr_.first_sent_time};
    by_order_[order] = seq;
    in_flight_ += bytes;
}

void Congestion::update_rtt(Clock::duration sample) {
    // RFC 9002 section 5.3 (an ACK here carries no delay field: ack_delay is 0).
    latest_rtt_ = sample;
    if (!have_rtt_) {
        have_rtt_ = true;
        min_rtt_ = sample;
        srtt_ = sample;
        rttvar_ = sample / 2;
        return;
    }
    min_rtt_ = std::min(min_rtt_, sample);
    const auto diff = srtt_ > sample ? srtt_ - sample : sample - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + sample) / 8;
}

// --- BBR ---------------------------------------------------------------------------------------

namespace {

constexpr double HIGH_GAIN = 2.885;  // 2 / ln 2
constexpr double LOSS_THRESHOLD = 0.1;
constexpr std::array<double, 8> PROBE_GAINS{1.25, 0.75, 1, 1, 1, 1, 1, 1};

}  // namespace

double Congestion::measured_bandwidth() const {
    double best = 0;
    for (std::size_t i = 0; i < bbr_.round_max.size(); ++i) {
        if (bbr_.round_of[i] + bbr_.round_max.size() > bbr_.round) best = std::max(best, bbr_.round_max[i]);
    }
    return best;
}

double Congestion::bottleneck_bandwidth() const {
    const double best = measured_bandwidth();
    return bbr_.round < bbr_.warm_until ? std::max(best, bbr_.warm_bw) : best;
}

void Congestion::warm_start(double bw, Clock::duration rtt) {
    if (algorithm_ != Algorithm::bbr || bw <= 0 || rtt <= Clock::duration::zero() || next_order_ != 0) return;
    update_rtt(rtt);
    bbr_.warm_bw = bw;
    bbr_.warm_until = WARM_ROUNDS;
    const auto bdp = bw * std::chrono::duration<double>(rtt).count();
    cwnd_ = std::clamp(static_cast<std::size_t>(HIGH_GAIN * bdp), std::min(initial_window(mds_), max_window_),
                       max_window_);
    stats_.largest_window = std::max(stats_.largest_window, cwnd_);
}

void Congestion::lend(double bw) {
    if (algorithm_ != Algorithm::bbr || bw <= 0 || in_flight_ == 0 || !have_rtt_) return;
    bbr_.warm_bw = bottleneck_bandwidth() + bw;
    bbr_.warm_until = bbr_.round + WARM_ROUNDS;
}

double Congestion::bbr_pacing_gain() const {
    switch (bbr_.mode) {
    case Bbr::Mode::startup: return HIGH_GAIN;
    case Bbr::Mode::drain: return 1 / HIGH_GAIN;
    case Bbr::Mode::probe_bw: return PROBE_GAINS[bbr_.cycle];
    }
    return 1;
}

double Congestion::bbr_cwnd_gain() const { return bbr_.mode == Bbr::Mode::probe_bw ? 2.0 : HIGH_GAIN; }

// The window the model asks for: cwnd_gain x BDP plus three datagrams, the initial window before
// there is a model.
std::size_t Congestion::bbr_target() const {
    const double bw = bottleneck_bandwidth();
    if (bw <= 0 || !have_rtt_) return initial_window(mds_);
    const double bdp = bw * std::chrono::duration<double>(min_rtt_).count();
    // Never below the bytes of the fixed window a flow has without the controller (on a path with
    // almost no delay, the BDP is a few datagrams and the time a busy host takes to answer is not
    // in it), unless heavy loss bounded what is in flight. In bytes of the plain datagrams: a floor
    // of 24 larger ones (215 kB of 8972-byte ones) for each of many flows would overflow the
    // peer's socket buffer on loopback.
    const auto model = std::max(static_cast<std::size_t>(bbr_cwnd_gain() * bdp) + bbr_extra_acked() + 3 * mds_,
                                FLOW_WINDOW * MAX_DATAGRAM);
    return std::min(model, bbr_.inflight_hi);
}

// The excess of the current ACK epoch over what the bottleneck rate delivers in it. An epoch ends
// when the ACKs fall back to that rate, or after a megabyte (so one idle spell does not count
// forever).
void Congestion::bbr_update_ack_aggregation(std::size_t acked, double bw, Clock::time_point now) {
    auto& b = bbr_;
    if (b.round - b.extra_acked_slot_round >= 5) {
        b.extra_acked_slot = 1 - b.extra_acked_slot;
        b.extra_acked_slot_round = b.round;
        b.extra_acked[b.extra_acked_slot] = 0;
    }
    const double epoch = std::chrono::duration<double>(now - b.ack_epoch_start).count();
    auto expected = static_cast<std::uint64_t>(bw * epoch);
    constexpr std::uint64_t EPOCH_RESET = 1 << 20;
    if (b.ack_epoch_start == Clock::time_point{} || b.ack_epoch_acked <= expected ||
        b.ack_epoch_acked + acked >= EPOCH_RESET) {
        b.ack_epoch_acked = 0;
        b.ack_epoch_start = now;
        expected = 0;
    }
    b.ack_epoch_acked += acked;
    const auto extra = std::min<std::uint64_t>(b.ack_epoch_acked - std::min(expected, b.ack_epoch_acked), cwnd_);
    b.extra_acked[b.extra_acked_slot] = std::max<std::size_t>(b.extra_acked[b.extra_acked_slot], extra);
}

std::size_t Congestion::bbr_extra_acked() const {
    if (!bbr_.filled) return 0;
    const double bw = bottleneck_bandwidth();
    const auto cap = static_cast<std::size_t>(bw * 0.1);
    return std::min(std::max(bbr_.extra_acked[0], bbr_.extra_acked[1]), cap);
}

// Loss the acknowledgements showed. Random loss of a few percent is left to the resends; more than
// LOSS_THRESHOLD of a round trip's datagrams means a queue overflowed: start-up ends, and what is in
// flight is bounded below what was in flight when it overflowed (as BBR version 2 does), growing
// again by a quarter each round trip without such loss. Datagrams sent before the bound was set
// are part of the overflow that set it: a queue that overflows loses up to a window's worth, found
// over the next round trips, and counted against the smaller rounds after the bound it would set
// the bound again and again (the caller leaves their bytes out).
void Congestion::bbr_on_loss(std::size_t bytes, Clock::time_point now) {
    auto& b = bbr_;
    b.round_lost += bytes;
    // Measured against a round trip's worth of datagrams: what was in flight when the round
    // began, or what the round delivered and lost so far if that is more. (Against what it
    // delivered alone, the few losses found early in a round, before much is acknowledged,
    // would look like heavy loss.)
    const auto delivered = b.delivered - b.round_start_delivered;
    const auto round = std::max(delivered + b.round_lost, b.round_start_in_flight);
    const bool heavy = b.round_lost >= 3 * mds_ &&
                       static_cast<double>(b.round_lost) > LOSS_THRESHOLD * static_cast<double>(round);
    if (!heavy || b.round_cut) return;
    b.round_cut = true;
    b.cut_time = now;
    ++stats_.heavy_rounds;
    if (!b.filled) {
        b.filled = true;
        b.mode = Bbr::Mode::drain;
    }
    const auto was_in_flight = in_flight_ + b.round_lost;
    b.inflight_hi = std::max<std::size_t>(4 * mds_, static_cast<std::size_t>(0.7 * static_cast<double>(was_in_flight)));
    cwnd_ = std::min(cwnd_, b.inflight_hi);
}

void Congestion::bbr_on_acked(const Sent& s, Clock::time_point now) {
    auto& b = bbr_;
    b.delivered += s.bytes;
    b.delivered_time = now;
    const bool round_start = s.delivered >= b.next_round_delivered;
    if (round_start) {
        b.next_round_delivered = b.delivered;
        ++b.round;
        if (!b.round_cut && b.inflight_hi != SIZE_MAX) {
            b.inflight_hi = b.inflight_hi > max_window_ ? SIZE_MAX : b.inflight_hi + b.inflight_hi / 4;
        }
        b.round_lost = 0;
        b.round_start_delivered = b.delivered;
        b.round_start_in_flight = in_flight_;
        b.round_cut = false;
    }
    // Rate sample: what was delivered while this datagram was out, over the longer interval.
    const auto interval = std::max(s.time - s.first_sent_time, now - s.delivered_time);
    b.first_sent_time = s.time;
    if (interval > Clock::duration::zero() && interval >= min_rtt_) {
        const double rate = static_cast<double>(b.delivered - s.delivered) / std::chrono::duration<double>(interval).count();
        const std::size_t slot = b.round % b.round_max.size();
        if (b.round_of[slot] != b.round) {
            b.round_of[slot] = b.round;
            b.round_max[slot] = 0;
        }
        b.round_max[slot] = std::max(b.round_max[slot], rate);
    }
    const double bw = bottleneck_bandwidth();
    bbr_update_ack_aggregation(s.bytes, bw, now);

    // The pipe is full once three round trips in a row grew the bandwidth by less than 25 %.
    if (round_start && !b.filled && bw > 0) {
        if (bw >= b.full_bw * 1.25) {
            b.full_bw = bw;
            b.full_bw_rounds = 0;
        } else if (++b.full_bw_rounds >= 3) {
            b.filled = true;
        }
    }
    if (b.mode == Bbr::Mode::startup && b.filled) b.mode = Bbr::Mode::drain;
    const double bdp = bw * std::chrono::duration<double>(min_rtt_).count();
    if (b.mode == Bbr::Mode::drain && static_cast<double>(in_flight_) <= bdp) {
        b.mode = Bbr::Mode::probe_bw;
        b.cycle = 0;
        b.cycle_start = now;
    }
    if (b.mode == Bbr::Mode::probe_bw && now - b.cycle_start >= min_rtt_) {
        b.cycle = (b.cycle + 1) % PROBE_GAINS.size();
        b.cycle_start = now;
    }

    // The window grows by what is acknowledged up to the target: once the pipe is full it is
    // held there; in start-up it only stops growing there (the target grows with the rate).
    const std::size_t target = bbr_target();
    if (b.filled) {
        cwnd_ = std::min(cwnd_ + s.bytes, target);
    } else if (cwnd_ < target || b.delivered < initial_window(mds_)) {
        cwnd_ += s.bytes;
    }
    cwnd_ = std::clamp(cwnd_, 4 * mds_, max_window_);
}

// --- NewReno -----------------------------------------------------------------------------------

void Congestion::congestion_event(Clock::time_point sent_time, Clock::time_point now) {
    if (algorithm_ == Algorithm::bbr) return;  // the model, not the loss, sets the window
    // One reduction per recovery period: a loss of a datagram sent before the period began is
    // part of the same event.
    if (recovery_started_ && sent_time <= recovery_start_) return;
    recovery_started_ = true;
    recovery_start_ = now;
    ssthresh_ = std::max(cwnd_ / 2, minimum_window());
    cwnd_ = ssthresh_;
    acked_in_ca_ = 0;
}

void Congestion::reno_grow(const Sent& s) {
    // Growth (RFC 9002 section 7.3): not for datagrams sent before the current recovery began.
    if (recovery_started_ && s.time <= recovery_start_) return;
    if (cwnd_ < ssthresh_) {
        cwnd_ += s.bytes;
    } else {
        acked_in_ca_ += s.bytes;
        if (acked_in_ca_ >= cwnd_) {
            acked_in_ca_ -= cwnd_;
            cwnd_ += mds_;
        }
    }
    cwnd_ = std::min(cwnd_, max_window_);
}

void Congestion::on_floor(std::uint32_t floor, std::span<const std::uint32_t> listed, Clock::time_point now,
                          std::vector<std::uint32_t>& taken) {
    const auto is_listed = [&](std::uint32_t seq) { return std::find(listed.begin(), listed.end(), seq) != listed.end(); };
    // Declared lost, not sent again yet: it arrived after all.
    for (auto it = lost_.begin(); it != lost_.end() && *it < floor;) {
        if (is_listed(*it)) {
            ++it;
            continue;
        }
        taken.push_back(*it);
        it = lost_.erase(it);
    }
    bool any = false;
    for (auto it = sent_.begin(); it != sent_.end() && it->first < floor;) {
        if (is_listed(it->first)) {
            ++it;
            continue;
        }
        const Sent s = it->second;
        taken.push_back(it->first);
        auto next = std::next(it);
        remove(it);
        it = next;
        any = true;
        if (algorithm_ == Algorithm::bbr) {
            bbr_on_acked(s, now);
        } else {
            reno_grow(s);
        }
    }
    if (any) {
        last_ack_ = now;
        probes_ = 0;
        stats_.largest_window = std::max(stats_.largest_window, cwnd_);
    }
}

Clock::duration Congestion::probe_timeout() const {
    const auto pto = srtt_ + std::max<Clock::duration>(4 * rttvar_, GRANULARITY);
    return pto * (1u << std::min(probes_, 6u));
}

void Congestion::probe_due(Clock::time_point now, std::size_t most, std::vector<std::uint32_t>& probe) {
    if (!have_rtt_ || in_flight_ == 0 || most == 0) return;
    const auto pto = probe_timeout();
    if (now - std::max(last_ack_, last_probe_) < pto) return;
    std::size_t n = 0;
    for (const auto& [order, seq] : by_order_) {
        if (n == most) break;
        if (now - sent_.at(seq).time < pto) break;
        probe.push_back(seq);
        ++n;
    }
    if (n == 0) return;
    last_probe_ = now;
    ++probes_;
}

void Congestion::probe_now(Clock::time_point now, std::size_t most, std::vector<std::uint32_t>& probe) {
    // In flight or declared lost, lowest number first: both sets are ordered by number.
    auto s = sent_.begin();
    auto l = lost_.begin();
    std::size_t n = 0;
    for (; n < most && (s != sent_.end() || l != lost_.end()); ++n) {
        if (l == lost_.end() || (s != sent_.end() && s->first < *l)) probe.push_back((s++)->first);
        else probe.push_back(*l++);
    }
    if (n != 0) last_probe_ = now;
}

void Congestion::on_acked(std::uint32_t seq, Clock::time_point now, std::vector<std::uint32_t>& lost) {
    if (take_ack(seq, now)) detect_lost(now, lost);
}

void Congestion::on_acked_many(std::span<const std::uint32_t> seqs, Clock::time_point now, std::vector<std::uint32_t>& lost) {
    bool any = false;
    for (const auto seq : seqs) any = take_ack(seq, now) || any;
    if (any) detect_lost(now, lost);
}

bool Congestion::take_ack(std::uint32_t seq, Clock::time_point now) {
    lost_.erase(seq);
    auto it = sent_.find(seq);
    if (it == sent_.end()) return false;
    probes_ = 0;
    const Sent s = it->second;
    if (!s.resent) update_rtt(std::max(Clock::duration::zero(), now - s.time));
    last_ack_ = now;
    // Only a first transmission moves the largest acknowledged one. A resend leaves at once with
    // the answers to the ACKs that showed it lost, ahead of new DATA given its place in the order
    // earlier; its ACK would then pass theirs, and make them look lost by the count, and each of
    // their resends would do the same to the next ones.
    // A probe's does too: it left after nothing was acknowledged for a probe timeout, behind
    // everything in flight, so what was sent before it and is still unacknowledged when its ACK
    // comes is lost. Without it, the datagrams a receiver refused at the end of a flow's window
    // (its reader fell behind) would come back only as the next probes, two per probe timeout.
    // An ACK sooner than the smallest round trip after the probe answers the first transmission
    // (late, not lost), and the datagrams sent after that one may be late as well.
    const bool probe_answered = s.probe && have_rtt_ && now - s.time >= min_rtt_;
    if (!s.resent || probe_answered) {
        if (!any_acked_ || s.order > largest_acked_order_) largest_acked_order_ = s.order;
        any_acked_ = true;
    }
    remove(it);

    if (algorithm_ == Algorithm::bbr) {
        bbr_on_acked(s, now);
    } else {
        reno_grow(s);
    }
    return true;
}

void Congestion::detect_lost(Clock::time_point now, std::vector<std::uint32_t>& lost) {
    // Loss detection (RFC 9002 section 6.1), oldest transmission first. Transmissions leave in
    // order, so the first one that is neither threshold-lost nor time-lost ends the scan.
    const auto loss_delay = std::max<Clock::duration>(
        std::max(srtt_, latest_rtt_) * 9 / 8, GRANULARITY);
    Clock::time_point newest_lost{};
    std::size_t lost_bytes = 0;
    bool any_lost = false;
    while (!by_order_.empty()) {
        const auto [order, lseq] = *by_order_.begin();
        if (order >= largest_acked_order_) break;
        auto lit = sent_.find(lseq);
        const bool by_count = largest_acked_order_ - order >= PACKET_THRESHOLD;
        const bool by_time = now - lit->second.time >= loss_delay;
        if (!by_count && !by_time) break;
        newest_lost = std::max(newest_lost, lit->second.time);
        if (lit->second.time > bbr_.cut_time) lost_bytes += lit->second.bytes;
        any_lost = true;
        lost.push_back(lseq);
        ++stats_.gap_lost;
        lost_.insert(lseq);
        remove(lit);
    }
    // Only an acknowledgement grows the window: the largest one is noted here.
    stats_.largest_window = std::max(stats_.largest_window, cwnd_);
    if (lost_bytes > 0 && algorithm_ == Algorithm::bbr) bbr_on_loss(lost_bytes, now);
    if (any_lost) congestion_event(newest_lost, now);
}

void Congestion::on_lost(std::uint32_t seq, Clock::time_point now) {
    auto it = sent_.find(seq);
    if (it == sent_.end()) return;
    const auto sent_time = it->second.time;
    const auto bytes = it->second.bytes;
    remove(it);
    ++stats_.timed_out;
    lost_.insert(seq);
    // A loss no acknowledgement showed counts towards the round trip's loss like one that did: a
    // receiver whose queue overflows while every flow's window sits at its floor shows little
    // but timeouts.
    if (algorithm_ == Algorithm::bbr && sent_time > bbr_.cut_time) bbr_on_loss(bytes, now);
    congestion_event(sent_time, now);
    // Persistent congestion (RFC 9002 section 7.6): nothing acknowledged for three probe timeouts.
    const auto pto = srtt_ + std::max<Clock::duration>(4 * rttvar_, GRANULARITY);
    if (have_rtt_ && now - last_ack_ >= 3 * pto) {
        cwnd_ = minimum_window();
        acked_in_ca_ = 0;
    }
}

void Congestion::forget() {
    sent_.clear();
    by_order_.clear();
    lost_.clear();
    in_flight_ = 0;
}

std::size_t Congestion::window_datagrams(std::size_t receive_window) const {
    std::size_t n = std::max<std::size_t>(2, (cwnd_ + mds_ - 1) / mds_);
    // The oldest sequence number not yet acknowledged bounds how far ahead we may send: the peer
    // keeps at most `receive_window` numbers from there.
    if (sent_.empty() && lost_.empty()) return n;
    std::uint32_t lowest = sent_.empty() ? *lost_.begin() : sent_.begin()->first;
    if (!lost_.empty()) lowest = std::min(lowest, *lost_.begin());
    const std::size_t span = std::size_t{highest_sent_ - lowest} + 1;
    const std::size_t outstanding = sent_.size() + lost_.size();
    const std::size_t room = span >= receive_window ? 0 : receive_window - span;
    return std::max<std::size_t>(1, std::min(n, outstanding + room));
}

double Congestion::pacing_rate() const {
    const double rtt = std::chrono::duration<double>(srtt_).count();
    if (algorithm_ == Algorithm::bbr) {
        const double bw = bottleneck_bandwidth();
        if (bw > 0) return bbr_pacing_gain() * bw;
        return HIGH_GAIN * static_cast<double>(cwnd_) / std::max(rtt, 1e-4);
    }
    return 1.25 * static_cast<double>(cwnd_) / std::max(rtt, 1e-4);
}

Clock::duration Congestion::pacing_delay(std::size_t bytes, Clock::time_point now) {
    const double rate = pacing_rate();
    const auto burst = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(initial_window(mds_)) / rate));
    if (pace_next_ < now - burst) pace_next_ = now - burst;
    if (pace_next_ > now) return pace_next_ - now;
    pace_next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    return Clock::duration::zero();
}

awaitable<void> pace(LockedCongestion& c, std::size_t bytes) {
    for (;;) {
        Clock::duration wait;
        {
            std::lock_guard lock(c.mutex);
            wait = c.cc.pacing_delay(bytes, Clock::now());
        }
        if (wait <= Clock::duration::zero()) co_return;
        co_await sleep_for(wait);
    }
}

// --- PathModel -----------------------------------------------------------------------------------

std::optional<PathModel::Start> PathModel::join(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    ++flows_;
    if (slot_start_ == Clock::time_point{} || now - slot_start_ >= PATH_MEMORY) return std::nullopt;
    const double bw = std::max(bw_[0], bw_[1]);
    if (bw <= 0) return std::nullopt;
    Clock::duration rtt{};
    for (std::size_t i = 0; i < 2; ++i) {
        if (rtt_[i] > Clock::duration::zero() && (rtt == Clock::duration::zero() || rtt_[i] < rtt)) rtt = rtt_[i];
    }
    if (rtt == Clock::duration::zero()) return std::nullopt;
    return Start{bw / (2.0 * static_cast<double>(flows_)), rtt};
}

void PathModel::leave(double bw) {
    std::lock_guard lock(mutex_);
    if (flows_ > 0) --flows_;
    if (flows_ == 0 || bw <= 0) return;
    lent_per_flow_ += bw / static_cast<double>(flows_);
    lent_generation_.fetch_add(1, std::memory_order_relaxed);
}

double PathModel::take_lent(double& seen) {
    std::lock_guard lock(mutex_);
    const double share = lent_per_flow_ - seen;
    seen = lent_per_flow_;
    return share;
}

double PathModel::lent_total() const {
    std::lock_guard lock(mutex_);
    return lent_per_flow_;
}

std::size_t PathModel::flows() const {
    std::lock_guard lock(mutex_);
    return flows_;
}

void PathModel::measured(double bw, Clock::duration min_rtt, Clock::time_point now) {
    if (bw <= 0 || min_rtt <= Clock::duration::zero()) return;
    std::lock_guard lock(mutex_);
    if (slot_start_ == Clock::time_point{} || now - slot_start_ >= PATH_MEMORY) {
        // Nothing measured for a whole memory: start afresh.
        bw_ = {};
        rtt_ = {};
        slot_start_ = now;
    } else if (now - slot_start_ >= PATH_MEMORY / 2) {
        slot_ = 1 - slot_;
        bw_[slot_] = 0;
        rtt_[slot_] = {};
        slot_start_ = now;
    }
    bw_[slot_] = std::max(bw_[slot_], bw);
    if (rtt_[slot_] == Clock::duration::zero() || min_rtt < rtt_[slot_]) rtt_[slot_] = min_rtt;
}

// --- FlowCongestion ------------------------------------------------------------------------------

FlowCongestion::FlowCongestion(RetransmitTable& table, std::uint32_t flow, std::uint32_t peer_window,
                               Congestion::Algorithm algorithm, std::shared_ptr<PathModel> path)
    : table_(table), flow_(flow), peer_window_(std::clamp<std::uint32_t>(peer_window, 2, PEER_WINDOW_MAX)),
      c_(std::size_t{peer_window_} * Congestion::MAX_DATAGRAM, algorithm), path_(std::move(path)) {
    if (path_) {
        // What flows that left before this one lent is not this one's.
        lent_generation_ = path_->lent_generation();
        lent_seen_ = path_->lent_total();
        if (auto start = path_->join(Clock::now())) c_.cc.warm_start(start->bw, start->rtt);
    }
    table_.set_window(flow_, c_.cc.window_datagrams(peer_window_));
}

FlowCongestion::~FlowCongestion() {
    if (path_) path_->leave(rate_at_end());
    table_.clear_window(flow_);
    const auto& cc = c_.cc;
    const auto& s = cc.stats();
    spdlog::debug("flow {}: {} datagrams sent, {} resent on acknowledgement gaps, {} on timeout, {} as probes, {} "
                  "round trips of heavy loss; window up to {} kB, bottleneck {:.2f} MB/s, RTT {:.1f} ms (smoothed {:.1f} ms)",
                  flow_, s.sent, s.gap_lost, s.timed_out, probes_sent_, s.heavy_rounds, s.largest_window / 1000,
                  cc.bottleneck_bandwidth() / 1e6, std::chrono::duration<double, std::milli>(cc.min_rtt()).count(),
                  std::chrono::duration<double, std::milli>(cc.smoothed_rtt()).count());
}

double FlowCongestion::rate_at_end() {
    std::lock_guard lock(c_.mutex);
    if (c_.cc.algorithm() != Congestion::Algorithm::bbr || last_ack_ == Clock::time_point{}) return 0;
    if (Clock::now() - last_ack_ > 4 * c_.cc.smoothed_rtt()) return 0;
    return c_.cc.measured_bandwidth();
}

// The table's limit is set after our lock is released: setting it may wake a sender, which then
// takes our lock in pace().

void FlowCongestion::sent(std::uint32_t seq, std::size_t bytes) {
    std::size_t w;
    {
        std::lock_guard lock(c_.mutex);
        c_.cc.on_sent(seq, bytes, Clock::now());
        w = c_.cc.window_datagrams(peer_window_);
    }
    table_.set_window(flow_, w);
}

void FlowCongestion::sent_batch(std::uint32_t first, std::span<const Bytes> datagrams) {
    std::size_t w;
    {
        std::lock_guard lock(c_.mutex);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            c_.cc.on_sent(first + static_cast<std::uint32_t>(i), datagrams[i].size(), now);
        }
        w = c_.cc.window_datagrams(peer_window_);
    }
    table_.set_window(flow_, w);
}

void FlowCongestion::acked(std::uint32_t seq, std::vector<Outgoing>& resend) { acked_many(std::span(&seq, 1), resend); }

void FlowCongestion::acked_many(std::span<const std::uint32_t> seqs, std::vector<Outgoing>& resend) {
    std::size_t w;
    {
        std::lock_guard lock(c_.mutex);
        const auto now = Clock::now();
        lost_.clear();
        c_.cc.on_acked_many(seqs, now, lost_);
        for (const auto lost : lost_) {
            Outgoing out;
            if (!table_.resend_now(flow_, lost, out)) continue;
            c_.cc.on_sent(lost, out.datagram.size(), now);
            resend.push_back(std::move(out));
        }
        w = c_.cc.window_datagrams(peer_window_);
        if (path_ && c_.cc.algorithm() == Congestion::Algorithm::bbr && c_.cc.round() != reported_round_) {
            reported_round_ = c_.cc.round();
            path_->measured(c_.cc.measured_bandwidth(), c_.cc.min_rtt(), now);
        }
        if (path_ && path_->lent_generation() != lent_generation_) {
            lent_generation_ = path_->lent_generation();
            c_.cc.lend(path_->take_lent(lent_seen_));
            w = c_.cc.window_datagrams(peer_window_);
        }
        last_ack_ = now;
    }
    table_.set_window(flow_, w);
}

void FlowCongestion::floor(std::uint32_t floor, std::span<const std::uint32_t> listed, const udp::endpoint& from) {
    std::size_t w;
    {
        std::lock_guard lock(c_.mutex);
        floored_.clear();
        c_.cc.on_floor(floor, listed, Clock::now(), floored_);
        w = c_.cc.window_datagrams(peer_window_);
    }
    // Outside our lock, like the limit below: an acknowledgement may wake a sender, which takes
    // our lock in pace(). (Only the receive loop calls this, so floored_ is its alone.)
    table_.acknowledge_many(flow_, floored_, from, false);
    table_.set_window(flow_, w);
}

void FlowCongestion::full(std::uint32_t floor, const udp::endpoint& from) {
    this->floor(floor, {}, from);
    table_.note_full(flow_);
    receiver_full_ = true;
}

// A receiver says it has room again once it takes a batch: then the batch goes at once.
static_assert(Inbox::ROOM_AGAIN >= PACED_BATCH_MAX);

void FlowCongestion::room_again(std::vector<Outgoing>& resend) {
    if (!receiver_full_) return;
    receiver_full_ = false;
    send_probes(resend, batch(), true);
}

void FlowCongestion::probe(std::vector<Outgoing>& resend) { send_probes(resend, PROBE_DATAGRAMS, false); }

void FlowCongestion::send_probes(std::vector<Outgoing>& resend, std::size_t most, bool now_anyway) {
    std::size_t w;
    {
        std::lock_guard lock(c_.mutex);
        const auto now = Clock::now();
        lost_.clear();
        if (now_anyway) c_.cc.probe_now(now, most, lost_);
        else c_.cc.probe_due(now, most, lost_);
        if (lost_.empty()) return;
        for (const auto seq : lost_) {
            Outgoing out;
            if (!table_.resend_now(flow_, seq, out)) continue;
            c_.cc.on_sent(seq, out.datagram.size(), now, true);
            ++probes_sent_;
            resend.push_back(std::move(out));
        }
        w = c_.cc.window_datagrams(peer_window_);
    }
    table_.set_window(flow_, w);
}

void take_ack_list(RetransmitTable& table, FlowCongestion* cc, const AckList& list, const udp::endpoint& from,
                   std::vector<Outgoing>& resend) {
    const std::span<const std::uint32_t> seqs(list.seqs.data(), list.count);
    if (seqs.empty()) {
        if (list.floor && cc) cc->full(*list.floor, from);
        return;
    }
    if (list.floor && cc) cc->floor(*list.floor, seqs, from);
    table.acknowledge_many(list.flow, seqs, from);
    if (cc) {
        cc->acked_many(seqs, resend);
        cc->room_again(resend);
    }
}

bool send_probes(std::span<const std::shared_ptr<FlowCongestion>> flows, udp::socket& socket) {
    std::vector<Outgoing> resend;
    bool busy = false;
    for (const auto& cc : flows) {
        resend.clear();
        cc->probe(resend);
        for (const auto& d : resend) {
            asio::error_code ignored;
            socket.send_to(asio::buffer(d.datagram), d.destination, 0, ignored);
        }
        busy = busy || cc->busy();
    }
    return busy;
}

bool FlowCongestion::busy() const {
    std::lock_guard lock(c_.mutex);
    return c_.cc.bytes_in_flight() > 0;
}

void FlowCongestion::timed_out(const Outgoing& resent) {
    // Only DATA is under the controller (a flow's CLOSE is resent from the same table).
    if (resent.datagram.empty() || resent.datagram[0] != DATA_TYPE) return;
    std::size_t w;
    {
        std::lock_guard lock(c_.mutex);
        const auto now = Clock::now();
        // A probe of a full receiver is no loss; its ACK shows lost what it refused before.
        if (!resent.persist) c_.cc.on_lost(resent.seq, now);
        c_.cc.on_sent(resent.seq, resent.datagram.size(), now, resent.persist);
        w = c_.cc.window_datagrams(peer_window_);
    }
    table_.set_window(flow_, w);
}

std::size_t FlowCongestion::batch() const {
    double rate;
    {
        std::lock_guard lock(c_.mutex);
        rate = c_.cc.pacing_rate();
    }
    const double per_batch = rate * std::chrono::duration<double>(PACED_BATCH_TIME).count() / static_cast<double>(datagram_);
    return std::clamp(static_cast<std::size_t>(per_batch), PACED_BATCH, PACED_BATCH_MAX);
}

std::size_t FlowCongestion::chunk() {
    const std::size_t c = path_ ? path_->chunk() : CHUNK;
    if (c != chunk_) {
        chunk_ = c;
        datagram_ = TRANSPORT_HEADER_LEN + SEAL_OVERHEAD + c;
        std::size_t w;
        {
            std::lock_guard lock(c_.mutex);
            c_.cc.set_datagram_size(datagram_);
            w = c_.cc.window_datagrams(peer_window_);
        }
        table_.set_window(flow_, w);
    }
    return c;
}

std::size_t FlowCongestion::window() const {
    std::lock_guard lock(c_.mutex);
    return c_.cc.window();
}

}  // namespace vyr
