#include "base/platform_batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#elif defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

namespace vyr::platform {

#ifdef __linux__

bool enable_receive_coalescing(asio::ip::udp::socket& socket) {
    int on = 1;
    return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t receive_queued(asio::ip::udp::socket& socket, std::span<DatagramIn> in, std::error_code& ec) {
    ec.clear();
    const std::size_t count = std::min(in.size(), DATAGRAM_BATCH);
    std::array<mmsghdr, DATAGRAM_BATCH> msgs{};
    std::array<iovec, DATAGRAM_BATCH> iov{};
    std::array<sockaddr_storage, DATAGRAM_BATCH> from{};
    // A coalesced run comes with its datagrams' size (UDP_GRO, an int).
    using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
    alignas(cmsghdr) std::array<Control, DATAGRAM_BATCH> control{};
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = in[i].buffer.data();
        iov[i].iov_len = in[i].buffer.size();
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_control = control[i].data();
        msgs[i].msg_hdr.msg_controllen = control[i].size();
    }
    int got;
    do {
        got = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = std::error_code(errno, asio::error::get_system_category());
        return 0;
    }
    for (int i = 0; i < got; ++i) {
        auto& slot = in[static_cast<std::size_t>(i)];
        auto& hdr = msgs[static_cast<std::size_t>(i)].msg_hdr;
        slot.size = (hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[static_cast<std::size_t>(i)].msg_len;
        const auto len = std::min<std::size_t>(msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen, slot.from.capacity());
        std::memcpy(slot.from.data(), &from[static_cast<std::size_t>(i)], len);
        slot.from.resize(len);
        slot.segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(&hdr, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                if (segment > 0 && static_cast<std::size_t>(segment) < slot.size) slot.segment = static_cast<std::size_t>(segment);
            }
        }
    }
    return static_cast<std::size_t>(got);
}

namespace {

// A run of datagrams to one address, all of one size but the last (which may be shorter), goes to
// the system as one message that it cuts into those datagrams itself (UDP generic segmentation
// offload): one pass through the network stack instead of one per datagram, or none at all where
// the network card does the cutting. Each datagram still leaves as its own UDP datagram, so the
// receiver sees no difference. A system or route that cannot (no checksum offload on the way out,
// a kernel before 4.18) refuses the first such message; from then on this process sends every
// datagram on its own.
std::atomic<bool> segmentation_usable{true};
constexpr std::size_t SEGMENTS_MAX = 64;      // the kernel's limit per message
constexpr std::size_t SEGMENTED_BYTES_MAX = 65000;  // below the largest UDP payload of IPv4 and IPv6

bool segmentation_unsupported(int err) {
    return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// How many datagrams from out[0] form one run (1 when out[0] cannot lead one).
std::size_t run_length(std::span<const DatagramOut> out) {
    const auto& first = out[0];
    if (first.size == 0) return 1;
    std::size_t k = 1;
    std::size_t bytes = first.size;
    while (k < out.size() && k < SEGMENTS_MAX) {
        const auto& next = out[k];
        if (out[k - 1].size != first.size) break;  // a shorter datagram ends its run
        if (next.size == 0 || next.size > first.size || bytes + next.size > SEGMENTED_BYTES_MAX) break;
        if (next.to != first.to) break;
        bytes += next.size;
        ++k;
    }
    return k;
}

}  // namespace

std::size_t send_queued(asio::ip::udp::socket& socket, std::span<const DatagramOut> out, std::error_code& ec) {
    ec.clear();
    std::size_t done = 0;
    bool segment = segmentation_usable.load(std::memory_order_relaxed);
    using Control = std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>;
    while (done < out.size()) {
        const auto call = out.subspan(done, std::min(out.size() - done, DATAGRAM_BATCH));
        std::array<mmsghdr, DATAGRAM_BATCH> msgs{};
        std::array<iovec, DATAGRAM_BATCH> iov{};
        alignas(cmsghdr) std::array<Control, DATAGRAM_BATCH> control{};
        std::array<std::size_t, DATAGRAM_BATCH> runs{};  // datagrams in each message
        std::size_t count = 0;
        for (std::size_t i = 0; i < call.size(); ++count) {
            const std::size_t k = segment ? run_length(call.subspan(i)) : 1;
            for (std::size_t j = 0; j < k; ++j) {
                iov[i + j].iov_base = const_cast<std::uint8_t*>(call[i + j].data);
                iov[i + j].iov_len = call[i + j].size;
            }
            auto& hdr = msgs[count].msg_hdr;
            hdr.msg_iov = &iov[i];
            hdr.msg_iovlen = k;
            hdr.msg_name = const_cast<void*>(static_cast<const void*>(call[i].to.data()));
            hdr.msg_namelen = static_cast<socklen_t>(call[i].to.size());
            if (k > 1) {
                hdr.msg_control = control[count].data();
                hdr.msg_controllen = control[count].size();
                cmsghdr* c = CMSG_FIRSTHDR(&hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(call[i].size);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            runs[count] = k;
            i += k;
        }
        const int sent = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return done;
            if (runs[0] > 1) {
                // The run was refused as a whole: send its datagrams one by one, for good when the
                // system cannot segment at all.
                if (segmentation_unsupported(errno)) segmentation_usable.store(false, std::memory_order_relaxed);
                segment = false;
                continue;
            }
            // The first datagram of the call failed on its own: skip it as lost and go on.
            ec = std::error_code(errno, asio::error::get_system_category());
            ++done;
            continue;
        }
        for (int m = 0; m < sent; ++m) done += runs[static_cast<std::size_t>(m)];
    }
    return done;
}

// The socket's mode for the one send (IP_PMTUDISC_PROBE: don't-fragment, no estimate applied),
// then back to what it was. An IPv6 socket may send to an IPv4-mapped address: both levels.
bool send_unfragmented(asio::ip::udp::socket& socket, std::span<const std::uint8_t> datagram,
                       const asio::ip::udp::endpoint& to, std::error_code& ec) {
    ec.clear();
    const int fd = socket.native_handle();
    const bool v6 = socket.local_endpoint(ec).address().is_v6();
    if (ec) return false;
    struct Level {
        int level, name, was;
        bool set;
    };
    std::array<Level, 2> levels{{{IPPROTO_IP, IP_MTU_DISCOVER, 0, false}, {IPPROTO_IPV6, IPV6_MTU_DISCOVER, 0, false}}};
    const int probe = IP_PMTUDISC_PROBE;  // IPV6_PMTUDISC_PROBE has the same value
    for (std::size_t i = 0; i < (v6 ? 2u : 1u); ++i) {
        auto& l = levels[i];
        socklen_t len = sizeof l.was;
        if (::getsockopt(fd, l.level, l.name, &l.was, &len) != 0) continue;
        l.set = ::setsockopt(fd, l.level, l.name, &probe, sizeof probe) == 0;
    }
    const auto sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(to.data()), static_cast<socklen_t>(to.size()));
    const int err = sent < 0 ? errno : 0;
    for (auto& l : levels) {
        if (l.set) ::setsockopt(fd, l.level, l.name, &l.was, sizeof l.was);
    }
    if (err == EMSGSIZE) ec = asio::error::message_size;
    else if (err != 0) ec = std::error_code(err, asio::error::get_system_category());
    return err == 0;
}

std::optional<std::size_t> receive_one_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                           asio::ip::udp::endpoint& from, std::error_code& ec) {
    DatagramIn slot{buffer};
    if (receive_queued(socket, std::span(&slot, 1), ec) != 1) return std::nullopt;
    from = slot.from;
    return slot.size;
}

#else

bool enable_receive_coalescing(asio::ip::udp::socket&) { return false; }

// One datagram per call: what the socket holds is read while it reports bytes available, and
// sends go out one by one.
std::size_t receive_queued(asio::ip::udp::socket& socket, std::span<DatagramIn> in, std::error_code& ec) {
    ec.clear();
    std::size_t got = 0;
    while (got < in.size()) {
        if (socket.available(ec) == 0 || ec) break;
        auto& slot = in[got];
        slot.segment = 0;
        slot.size = socket.receive_from(asio::buffer(slot.buffer.data(), slot.buffer.size()), slot.from, 0, ec);
        if (ec) {
            if (ec == asio::error::message_size) {  // too large: dropped, as on Linux
                ec.clear();
                slot.size = 0;
            } else {
                break;
            }
        }
        ++got;
    }
    return got;
}

std::size_t send_queued(asio::ip::udp::socket& socket, std::span<const DatagramOut> out, std::error_code& ec) {
    ec.clear();
    std::size_t done = 0;
    for (; done < out.size(); ++done) {
        std::error_code one;
        socket.send_to(asio::buffer(out[done].data, out[done].size), out[done].to, 0, one);
        if (one == asio::error::would_block || one == asio::error::no_buffer_space) return done;
        if (one) ec = one;
    }
    return done;
}

// The don't-fragment option (IP_DONTFRAGMENT, IPV6_DONTFRAG) for the one send, then back.
bool send_unfragmented(asio::ip::udp::socket& socket, std::span<const std::uint8_t> datagram,
                       const asio::ip::udp::endpoint& to, std::error_code& ec) {
    ec.clear();
    const auto fd = socket.native_handle();
    const bool v6 = socket.local_endpoint(ec).address().is_v6();
    if (ec) return false;
    struct Level {
        int level, name;
        DWORD was;
        bool set;
    };
    std::array<Level, 2> levels{{{IPPROTO_IP, IP_DONTFRAGMENT, 0, false}, {IPPROTO_IPV6, IPV6_DONTFRAG, 0, false}}};
    const DWORD on = 1;
    for (std::size_t i = 0; i < (v6 ? 2u : 1u); ++i) {
        auto& l = levels[i];
        int len = sizeof l.was;
        if (::getsockopt(fd, l.level, l.name, reinterpret_cast<char*>(&l.was), &len) != 0) continue;
        l.set = ::setsockopt(fd, l.level, l.name, reinterpret_cast<const char*>(&on), sizeof on) == 0;
    }
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    for (auto& l : levels) {
        if (l.set) ::setsockopt(fd, l.level, l.name, reinterpret_cast<const char*>(&l.was), sizeof l.was);
    }
    return !ec;
}

// Completion ports carry the other tasks' operations whatever the socket's mode, so the mode is
// switched for this one call.
std::optional<std::size_t> receive_one_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                           asio::ip::udp::endpoint& from, std::error_code& ec) {
    ec.clear();
    const bool was_non_blocking = socket.non_blocking();
    std::error_code mode_ec;
    socket.non_blocking(true, mode_ec);
    std::size_t n = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
    socket.non_blocking(was_non_blocking, mode_ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        return std::nullopt;
    }
    if (ec == asio::error::message_size) {  // too large: dropped, as on Linux
        ec.clear();
        n = 0;
    }
    return n;
}

#endif

}  // namespace vyr::platform
