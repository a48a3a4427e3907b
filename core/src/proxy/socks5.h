// The local proxy: one TCP port that speaks SOCKS5 CONNECT (no authentication) and HTTP proxy
// requests (CONNECT tunnels and absolute-URL requests). Each client connection becomes a flow over
// the punched UDP path when there is one, else a flow on a TCP session to the exit (mux.h).
//
// The request parsers are pure: bytes in, a request or a reason out. The rest moves bytes.
#pragma once

#include "wire/crypto.h"
#include "base/error.h"
#include "proxy/http.h"
#include "proxy/mux.h"
#include "base/runtime.h"

#include <asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

struct Transport;

// --- fixed replies ---
inline constexpr std::array<std::uint8_t, 2> SOCKS5_METHOD_REPLY{0x05, 0x00};
inline constexpr std::array<std::uint8_t, 10> SOCKS5_SUCCESS_REPLY{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> SOCKS5_REFUSAL_REPLY{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// --- SOCKS5 (RFC 1928 server side) ---

// The greeting's two bytes: version and method count. Returns the method count, or "not socks5".
Result<std::size_t> parse_socks5_greeting(ByteView greeting);

struct Socks5Request {
    enum class Kind {
        need_more,  // read until the request is `need` bytes long, then parse again
        connect,    // host and port are set
        refuse,     // write the refusal reply, then fail with `reason`
        fail,       // fail with `reason`
    };
    Kind kind = Kind::need_more;
    std::size_t need = 4;
    std::string host;
    std::uint16_t port = 0;
    std::string reason;
};
// The request after the greeting (version, command, reserved, address type, address, port), as
// far as it has been read. Never asks for more bytes than the request itself holds.
Socks5Request parse_socks5_request(ByteView request);

// --- the proxy ---

// "IP:PORT" with an IPv6 address in brackets; the error says what is wrong.
Result<tcp::endpoint> parse_socket_address(std::string_view text);

struct ProxySettings {
    std::string bind_host = "127.0.0.1";
    std::uint16_t port = 0;
    tcp::endpoint exit;                    // the TCP exit for the session fallback
    std::shared_ptr<Transport> transport;  // the punched UDP path (guest mode only)
    bool prefer_tcp = false;
    std::shared_ptr<Mux> mux;
    // The first byte, the SOCKS5 greeting and request or the HTTP head must have arrived this long
    // after the accept; a connection that misses it is closed with its error line.
    Clock::duration handshake_timeout = std::chrono::seconds(10);
    // After an accept failure that passes (out of descriptors, no buffers), wait this long.
    Clock::duration accept_pause = std::chrono::milliseconds(100);
};

// The listener for the proxy: the bind host is resolved and the first address that binds is
// used. Errors read "bind {host}:{port}" with the cause.
awaitable<Result<tcp::acceptor>> bind_proxy(const std::string& bind_host, std::uint16_t port);

// Prints "[PROXY] WARNING: LAN mode ..." and its second line, or "[PROXY] local only: ...".
void print_exposure(const std::string& bind_host, std::uint16_t port);

// Accepts clients until an accept fails for good (returned); every connection runs as its own
// task. Failures that pass (out of descriptors, no buffers) pause the loop, then it goes on.
awaitable<Status> serve_proxy(tcp::acceptor& acceptor, ProxySettings settings);

// One client connection from first byte to end; the error line is the caller's.
awaitable<Status> handle_proxy_connection(tcp::socket& client, const ProxySettings& settings);

// Standalone exit mode (--socks-exit): every connection goes over a TCP session to the exit.
// Prints its lines and returns only when the proxy cannot start or its accept loop fails.
awaitable<void> run_socks_exit(std::string exit_address, std::uint16_t port, std::string node_id,
                               std::optional<std::string> secret, std::string bind_host);

// Guest mode: UDP flows over `transport` first, TCP sessions to `exit` as the fallback.
struct GuestProxyOptions {
    std::string bind_host = "127.0.0.1";
    std::uint16_t port = 0;
    bool prefer_tcp = false;
    tcp::endpoint exit;
    std::shared_ptr<Transport> transport;
    std::string node_id;
    std::optional<std::string> secret;
};
awaitable<void> run_socks_guest(GuestProxyOptions options);

}  // namespace vyr
