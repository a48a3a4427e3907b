// The few operating-system differences the node meets, kept in one place.
#pragma once

#include <asio/error.hpp>

#include <system_error>

namespace vyr::platform {

// A UDP receive that failed only because an earlier datagram of ours drew an ICMP
// port-unreachable: Windows reports it as WSAECONNRESET (10054) on the next receive, Linux as
// ECONNREFUSED. Receive loops skip it and keep going.
inline bool is_icmp_unreachable(const std::error_code& ec) {
#ifdef _WIN32
    return ec == asio::error::connection_reset || ec.value() == 10054;
#else
    return ec == asio::error::connection_refused;
#endif
}

// A datagram larger than the receive buffer: Windows fails the receive with WSAEMSGSIZE (10040),
// Linux truncates silently. Loops with small buffers drop such a datagram and go on.
inline bool is_oversized_datagram(const std::error_code& ec) {
    return ec == asio::error::message_size;
}

}  // namespace vyr::platform
