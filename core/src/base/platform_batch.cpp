#include "base/platform_batch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace vyr::platform {

#ifdef __linux__

std::size_t receive_queued(asio::ip::udp::socket& socket, std::span<DatagramIn> in, std::error_code& ec) {
    ec.clear();
    const std::size_t count = std::min(in.size(), DATAGRAM_BATCH);
    std::array<mmsghdr, DATAGRAM_BATCH> msgs{};
    std::array<iovec, DATAGRAM_BATCH> iov{};
    std::array<sockaddr_storage, DATAGRAM_BATCH> from{};
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = in[i].buffer.data();
        iov[i].iov_len = in[i].buffer.size();
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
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
        const auto& hdr = msgs[static_cast<std::size_t>(i)].msg_hdr;
        slot.size = (hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[static_cast<std::size_t>(i)].msg_len;
        const auto len = std::min<std::size_t>(msgs[static_cast<std::size_t>(i)].msg_hdr.msg_namelen, slot.from.capacity());
        std::memcpy(slot.from.data(), &from[static_cast<std::size_t>(i)], len);
        slot.from.resize(len);
    }
    return static_cast<std::size_t>(got);
}

std::size_t send_queued(asio::ip::udp::socket& socket, std::span<const DatagramOut> out, std::error_code& ec) {
    ec.clear();
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t count = std::min(out.size() - done, DATAGRAM_BATCH);
        std::array<mmsghdr, DATAGRAM_BATCH> msgs{};
        std::array<iovec, DATAGRAM_BATCH> iov{};
        for (std::size_t i = 0; i < count; ++i) {
            const auto& d = out[done + i];
            iov[i].iov_base = const_cast<std::uint8_t*>(d.data);
            iov[i].iov_len = d.size;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(d.to.data()));
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to.size());
        }
        const int sent = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return done;
            // The first datagram of the call failed on its own: skip it as lost and go on.
            ec = std::error_code(errno, asio::error::get_system_category());
            ++done;
            continue;
        }
        done += static_cast<std::size_t>(sent);
    }
    return done;
}

std::optional<std::size_t> receive_one_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                           asio::ip::udp::endpoint& from, std::error_code& ec) {
    DatagramIn slot{buffer};
    if (receive_queued(socket, std::span(&slot, 1), ec) != 1) return std::nullopt;
    from = slot.from;
    return slot.size;
}

#else

// One datagram per call: what the socket holds is read while it reports bytes available, and
// sends go out one by one.
std::size_t receive_queued(asio::ip::udp::socket& socket, std::span<DatagramIn> in, std::error_code& ec) {
    ec.clear();
    std::size_t got = 0;
    while (got < in.size()) {
        if (socket.available(ec) == 0 || ec) break;
        auto& slot = in[got];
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
