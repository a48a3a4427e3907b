// The few operating-system differences the node meets, kept in one place.
#pragma once

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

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

// Makes a listening socket (opened, not yet bound) keep its port to itself. On Windows
// SO_REUSEADDR would let another program bind the same port and take connections meant for us, so
// the exclusive-use option is set there instead; on POSIX SO_REUSEADDR only lets us rebind over
// connections of an earlier run still in TIME_WAIT, and another live listener is still refused.
inline void set_exclusive_listener(asio::ip::tcp::acceptor& acceptor, asio::error_code& ec) {
#ifdef _WIN32
    using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address_use(true), ec);
#else
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
}

}  // namespace vyr::platform
