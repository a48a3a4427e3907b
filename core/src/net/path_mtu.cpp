#include "net/path_mtu.h"

#include "base/platform_batch.h"
#include "wire/crypto.h"

#include <algorithm>

namespace vyr {

namespace {
constexpr std::size_t DATA_OVERHEAD = TRANSPORT_HEADER_LEN + SEAL_OVERHEAD;
constexpr std::size_t BASE_DATAGRAM = DATA_OVERHEAD + CHUNK;
}  // namespace

PathMtuSearch::PathMtuSearch(bool ipv6) : headers_(ipv6 ? 40 + 8 : 20 + 8) {}

std::size_t PathMtuSearch::size_at(std::size_t index) const {
    return std::min(LINK_MTUS[index] - headers_, PATH_PROBE_MAX);
}

std::optional<PathMtuSearch::Probe> PathMtuSearch::due(Clock::time_point now, Clock::duration timeout,
                                                       std::uint32_t token) {
    std::lock_guard lock(mutex_);
    if (done_) return std::nullopt;
    if (outstanding_) {
        if (now - sent_ < timeout) return std::nullopt;
        outstanding_.reset();
        if (tries_ >= PROBE_TRIES) {
            ++index_;
            tries_ = 0;
        }
    }
    if (index_ >= LINK_MTUS.size() || size_at(index_) <= BASE_DATAGRAM) {
        done_ = true;
        return std::nullopt;
    }
    ++tries_;
    sent_ = now;
    outstanding_ = Probe{token, size_at(index_)};
    if (n_tried_ < tried_.size()) tried_[n_tried_++] = *outstanding_;
    return outstanding_;
}

void PathMtuSearch::too_big(std::size_t size) {
    std::lock_guard lock(mutex_);
    if (done_ || index_ >= LINK_MTUS.size() || size_at(index_) != size) return;
    outstanding_.reset();
    ++index_;
    tries_ = 0;
}

std::optional<std::size_t> PathMtuSearch::confirmed(std::uint32_t token, std::uint32_t size) {
    std::lock_guard lock(mutex_);
    const Probe* begin = tried_.data();
    const Probe* end = begin + n_tried_;
    const bool ours = std::find_if(begin, end, [&](const Probe& p) {
                          return p.token == token && p.size == size;
                      }) != end;
    if (!ours || size <= best_) return std::nullopt;
    best_ = size;
    // Larger sizes were tried first: there is nothing left to look for.
    done_ = true;
    outstanding_.reset();
    return std::min<std::size_t>(size - DATA_OVERHEAD, LARGE_CHUNK);
}

bool PathMtuSearch::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::size_t PathMtuSearch::largest() const {
    std::lock_guard lock(mutex_);
    return best_;
}

Clock::duration path_probe_timeout(std::uint64_t srtt_us) {
    if (srtt_us == 0) return std::chrono::milliseconds(300);
    return std::clamp<Clock::duration>(std::chrono::microseconds(3 * srtt_us), std::chrono::milliseconds(50),
                                       std::chrono::milliseconds(500));
}

void send_path_probe(PathMtuSearch& search, asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                     std::uint64_t srtt_us) {
    const auto probe = search.due(Clock::now(), path_probe_timeout(srtt_us), random_u32());
    if (!probe) return;
    Bytes datagram(probe->size);
    write_transport_header(datagram.data(), Type::PATH_PROBE, probe->token, 0);
    std::error_code ec;
    if (!platform::send_unfragmented(socket, datagram, to, ec) && ec == asio::error::message_size) {
        search.too_big(probe->size);
    }
}

std::array<std::uint8_t, TRANSPORT_HEADER_LEN> path_probe_answer(const TransportMsg& probe, std::size_t length) {
    std::array<std::uint8_t, TRANSPORT_HEADER_LEN> h{};
    write_transport_header(h.data(), Type::PATH_PROBE_ACK, probe.a, static_cast<std::uint32_t>(length));
    return h;
}

}  // namespace vyr
