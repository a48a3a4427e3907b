// HTTP/1.1 as a forward proxy reads it (RFC 9110, RFC 9112): the request head of one proxied
// request, its rewrite for the origin, where its body ends, and the rewrite of the answer's head.
// Pure functions: bytes in, a value or a reason out; the proxy connection moves the bytes.
//
// Every plain request travels on a flow of its own and the client connection closes after the
// answer ("Connection: close" both ways), so a second request on the connection can never reach the
// first one's target.
#pragma once

#include "wire/crypto.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// Head reads stop once more than this many bytes arrived without a blank line.
inline constexpr std::size_t HTTP_HEAD_LIMIT = 8192;

inline constexpr std::string_view HTTP_CONNECT_REPLY = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view HTTP_REFUSAL_REPLY =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view HTTP_BAD_REQUEST_REPLY =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view HTTP_HEAD_TOO_LARGE_REPLY =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Length of the request head in what has been read: through the first "\r\n\r\n", or all of it
// once more than HTTP_HEAD_LIMIT bytes came without one. Nothing while more must be read.
std::optional<std::size_t> http_head_length(ByteView read);
// The head ends with its blank line (it was not cut at the limit).
bool head_has_end(ByteView head);

// Decimal u16 with an optional leading '+'.
std::optional<std::uint16_t> parse_decimal_port(std::string_view text);

// How the body of a request (or answer) is delimited.
struct BodyFraming {
    enum class Kind { none, length, chunked };
    Kind kind = Kind::none;
    std::uint64_t length = 0;  // Kind::length
};

struct ProxyHttpRequest {
    enum class Kind {
        connect,      // tunnel to host:port, answer with HTTP_CONNECT_REPLY
        plain,        // send `forward`, then the body as `framing` delimits it, to host:port
        unsupported,  // answer with HTTP_REFUSAL_REPLY, fail with "http: unsupported target {}"
        bad,          // answer with HTTP_BAD_REQUEST_REPLY, fail with "http: bad request: {reason}"
        too_large,    // a plain request's head passed HTTP_HEAD_LIMIT: HTTP_HEAD_TOO_LARGE_REPLY
    };
    Kind kind = Kind::unsupported;
    std::string method;
    std::string target;  // the request target as sent
    std::string host;
    std::uint16_t port = 0;
    std::string path;     // plain requests only
    BodyFraming framing;  // plain requests only
    Bytes forward;        // plain: the head for the origin (origin-form, own Host, no hop-by-hop)
    std::string reason;   // bad requests only
};
// `head` is the request head as http_head_length delimited it.
ProxyHttpRequest parse_proxy_http_request(ByteView head);

// Follows a chunked body (RFC 9112 7.1) through the bytes handed to it and says where it ends:
// the chunks, the last chunk and the trailer section.
class ChunkedBodyEnd {
public:
    // How many of `bytes` still belong to the body (all of them while it goes on), or a reason
    // when they cannot be a chunked body.
    std::optional<std::size_t> feed(ByteView bytes, std::string& reason);
    bool done() const { return state_ == State::done; }

private:
    enum class State { size, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer_line, end_lf, done };
    State state_ = State::size;
    std::uint64_t left_ = 0;  // chunk data still to come
    std::size_t digits_ = 0;
    std::size_t line_ = 0;  // bytes of the current size or trailer line
};

// The head of the origin's answer, rewritten for a client whose connection closes after it:
// hop-by-hop fields go, "Connection: close" is added. Nothing when `head` is not an answer head.
struct ResponseHead {
    int status = 0;
    Bytes rewritten;
};
std::optional<ResponseHead> rewrite_response_head(ByteView head);

}  // namespace vyr
