// Node identity, the invite token and its contacts, peer specs "ID@IP:PORT" and short codes.
// Everything here is pure: text in, a value or a reason out.
#pragma once

#include "base/error.h"
#include "base/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

inline constexpr std::uint8_t TOKEN_VERSION = 4;
inline constexpr std::string_view TOKEN_TYPE_NODE = "node";

// An address at which a host can be punched. While hidden, `ip` is empty, `port` is 0 and
// `addr_enc` carries the sealed "ip:port".
struct Contact {
    std::string id;
    std::string ip;
    std::uint16_t port = 0;
    std::optional<std::string> addr_enc;

    bool operator==(const Contact&) const = default;
};

// The invite record; fields in the order of their keys in the encoded token.
struct InviteToken {
    std::uint8_t v = TOKEN_VERSION;
    std::string type;
    std::optional<std::string> tracker_host;
    std::optional<std::uint16_t> tracker_port;
    std::optional<std::string> peer;
    std::optional<std::string> secret;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> socks_port;
    std::string my_id;
    std::vector<Contact> contacts;
    std::optional<std::string> exit_node;
    std::optional<std::vector<std::string>> exit_nodes;

    bool operator==(const InviteToken&) const = default;
};

// Token text -> token. White space anywhere is ignored; base64 must be canonical; the JSON must be
// one object without duplicate keys. Errors: "token is not valid base64", "token payload is not
// utf8", "token json is invalid" (each with its cause), "unsupported token version: {} (expected
// 4)", "token my_id must be 36 chars, got {}".
Result<InviteToken> decode_token(std::string_view text);
// Token -> token text: base64 of the compact JSON. Never fails.
std::string encode_token(const InviteToken& token);
// The compact JSON document inside a token text.
std::string token_json(const InviteToken& token);

// "ID@IP:PORT" -> a token with one contact. Errors: "peer spec must be ID@IP:PORT", "peer id must
// be 36 chars, got {}", "peer address must be IP:PORT", "bad peer port" (with cause), "peer ip is
// empty".
Result<InviteToken> token_from_peer_spec(std::string_view spec, const std::optional<std::string>& secret,
                                         std::uint16_t socks_port);

// The token a host prints: one contact for the host itself. Never fails.
InviteToken host_token(std::string_view node_id, std::string_view contact_ip, std::uint16_t contact_port,
                       std::optional<std::string> tracker_host, std::optional<std::uint16_t> tracker_port,
                       std::optional<std::string> secret, std::uint16_t port, std::uint16_t socks_port);

// With a secret: seals every visible contact's "ip:port" into addr_enc and blanks ip and port.
void hide_contacts(InviteToken& token);
// With a secret: restores ip and port of hidden contacts that open; others stay hidden.
void open_contacts(InviteToken& token);

// A short code as typed ("  vyr-ab12c ") -> the code the tracker knows ("AB12C").
std::string normalize_short_code(std::string_view typed);

// The first 8 characters of a node identifier, for log lines.
std::string_view short_id(std::string_view id);

// --- text helpers shared with the command line ---

// Unsigned 16-bit decimal, optional leading "+", nothing else. The error says why.
Result<std::uint16_t> parse_decimal_u16(std::string_view text);

}  // namespace vyr
