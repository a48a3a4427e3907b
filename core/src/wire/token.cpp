/*
 * Turns invite token text into an InviteToken and back, builds tokens from a peer spec or a host's
 * own settings, and seals or opens contact addresses. Decoding drops spaces, decodes base64,
 * checks UTF-8, parses strict JSON and reads the members through Fields; decode_token judges
 * version and identifier length last. Encoding builds ordered JSON and wraps it in base64. Neither
 * direction seals or opens anything, so hide_contacts has to run before encoding and open_contacts
 * after decoding. No mutable state is shared, and failures come back as errors that gain context
 * on the way up.
 */
#include "wire/token.h"

#include "base/text.h"

#include "wire/crypto.h"
#include "wire/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <set>
#include <utility>

namespace vyr {

namespace {

// Counted in bytes, since it is compared with size(): 18 two-byte letters also make 36.
constexpr std::size_t ID_LEN = 36;
constexpr std::size_t SHORT_ID_LEN = 8;
constexpr std::string_view CODE_PREFIX = "VYR-";

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// space_len gives the byte length of the space at a position, or 0 if there is none, so a
// multi-byte Unicode space is skipped whole and leaves no stray bytes for the base64 decoder.
std::string remove_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = space_len(text, i);
        if (n > 0) {
            i += n;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// --- JSON reading ---

const char* type_of(const json& j) { return j.type_name(); }

// Reads one member of a JSON object. `Missing` says what an absent key means: an error, or a
// default. A null value counts as absent only for nullable members.
class Fields {
public:
    // Keeps a reference to `obj`, which must outlive this reader. `where` is the prefix for paths
    // in errors and is empty at the top level.
    Fields(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

    // An absent optional key leaves `out` as the caller set it. A JSON null is not a string, so it
    // fails here even when `required` is false.
    Status text(const char* key, std::string& out, bool required) {
        const json* j = find(key);
        if (j == nullptr) return required ? missing(key) : Status{};
        if (!j->is_string()) return wrong(key, "a string", *j);
        out = j->get<std::string>();
        return {};
    }

    Status nullable_text(const char* key, std::optional<std::string>& out) {
        const json* j = find(key);
        if (j == nullptr || j->is_null()) return {};
        if (!j->is_string()) return wrong(key, "a string or null", *j);
        out = j->get<std::string>();
        return {};
    }

    template <typename U>
    Status unsigned_int(const char* key, U& out, bool required) {
        const json* j = find(key);
        if (j == nullptr) return required ? missing(key) : Status{};
        return number(key, *j, out);
    }

    template <typename U>
    Status nullable_unsigned(const char* key, std::optional<U>& out) {
        const json* j = find(key);
        if (j == nullptr || j->is_null()) return {};
        // Read into a local first, so that a failed number leaves `out` as it was instead of
        // holding a zero.
        U value{};
        if (auto s = number(key, *j, value); !s) return s;
        out = value;
        return {};
    }

    Status nullable_text_list(const char* key, std::optional<std::vector<std::string>>& out) {
        const json* j = find(key);
        if (j == nullptr || j->is_null()) return {};
        if (!j->is_array()) return wrong(key, "a list of strings or null", *j);
        // Collected aside and moved out only when every item is a string. An error names the
        // list's key and the type of the offending item, not its index.
        std::vector<std::string> items;
        for (const json& item : *j) {
            if (!item.is_string()) return wrong(key, "a list of strings or null", item);
            items.push_back(item.get<std::string>());
        }
        out = std::move(items);
        return {};
    }

    // A null pointer means the key is absent; a key holding JSON null gives a valid pointer. The
    // nullable readers test both.
    const json* find(const char* key) const {
        auto it = obj_.find(key);
        return it == obj_.end() ? nullptr : &*it;
    }

    // With where_ "contacts[0]" and key "port" this gives "contacts[0].port"; at the top level it
    // is just "port".
    std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

    Status wrong(const char* key, const char* expected, const json& got) const {
        return make_error("{}: expected {}, got {}", path(key), expected, type_of(got));
    }

private:
    Status missing(const char* key) const { return make_error("{}: missing", path(key)); }

    template <typename U>
    Status number(const char* key, const json& j, U& out) const {
        // The limit comes from the target type, so 256 fails for the 8-bit "v" and 70000 for a
        // 16-bit port before the narrowing cast could wrap them.
        constexpr auto max = std::numeric_limits<U>::max();
        if (j.is_number_unsigned()) {
            auto value = j.get<std::uint64_t>();
            if (value > max) return make_error("{}: {} is out of range 0..{}", path(key), value, max);
            out = static_cast<U>(value);
            return {};
        }
        // The JSON library also counts unsigned values as integers, so this test must come second.
        // What reaches it is a negative number, reported as out of range; a fraction such as 4.0
        // falls through to the type error.
        if (j.is_number_integer()) return make_error("{}: {} is out of range 0..{}", path(key), j.dump(), max);
        return wrong(key, "an unsigned integer", j);
    }

    const json& obj_;
    std::string where_;
};

Result<Contact> read_contact(const json& j, std::string where) {
    if (!j.is_object()) return make_error("{}: expected an object, got {}", where, type_of(j));
    // `where` is moved away here, so the message above has to use it first.
    Fields f(j, std::move(where));
    Contact c;
    if (auto s = f.text("id", c.id, true); !s) return s.take_error();
    // Required even for a hidden contact, which carries an empty string here.
    if (auto s = f.text("ip", c.ip, true); !s) return s.take_error();
    if (auto s = f.unsigned_int("port", c.port, true); !s) return s.take_error();
    if (auto s = f.nullable_text("addr_enc", c.addr_enc); !s) return s.take_error();
    return c;
}

// Checks shape and ranges only. Keys that are not asked for are ignored, and the first bad member
// ends the reading.
Result<InviteToken> read_token(const json& j) {
    if (!j.is_object()) return make_error("expected an object, got {}", type_of(j));
    Fields f(j, "");
    InviteToken t;
    if (auto s = f.unsigned_int("v", t.v, true); !s) return s.take_error();
    if (auto s = f.text("type", t.type, true); !s) return s.take_error();
    if (auto s = f.nullable_text("tracker_host", t.tracker_host); !s) return s.take_error();
    if (auto s = f.nullable_unsigned("tracker_port", t.tracker_port); !s) return s.take_error();
    if (auto s = f.nullable_text("peer", t.peer); !s) return s.take_error();
    if (auto s = f.nullable_text("secret", t.secret); !s) return s.take_error();
    if (auto s = f.nullable_unsigned("port", t.port); !s) return s.take_error();
    if (auto s = f.nullable_unsigned("socks_port", t.socks_port); !s) return s.take_error();
    // Optional here so that a missing identifier stays empty and decode_token reports it as a
    // length of 0.
    if (auto s = f.text("my_id", t.my_id, false); !s) return s.take_error();
    if (const json* list = f.find("contacts")) {
        // An absent list leaves `contacts` empty, but an explicit null is not an array and is
        // refused.
        if (!list->is_array()) return f.wrong("contacts", "a list", *list).take_error();
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto c = read_contact((*list)[i], fmt::format("contacts[{}]", i));
            if (!c) return c.take_error();
            t.contacts.push_back(std::move(*c));
        }
    }
    if (auto s = f.nullable_text("exit_node", t.exit_node); !s) return s.take_error();
    if (auto s = f.nullable_text_list("exit_nodes", t.exit_nodes); !s) return s.take_error();
    return t;
}

Result<InviteToken> parse_token_json(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return doc.take_error();
    return read_token(*doc);
}

// --- JSON writing ---

ordered_json contact_json(const Contact& c) {
    ordered_json j = ordered_json::object();
    j["id"] = c.id;
    j["ip"] = c.ip;
    j["port"] = c.port;
    // Left out when unset, unlike the token's own optional members, which are written as null.
    if (c.addr_enc) j["addr_enc"] = *c.addr_enc;
    return j;
}

}  // namespace

Result<InviteToken> decode_token(std::string_view text) {
    auto bytes = base64_decode(remove_spaces(text));
    if (!bytes) return bytes.take_error().context("token is not valid base64");
    // Checked before parsing, so bad bytes get their own message and not a JSON syntax error.
    if (auto s = check_utf8(*bytes); !s) return s.take_error().context("token payload is not utf8");
    // A view into `bytes`, which must stay alive until parsing is done.
    std::string_view doc(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto token = parse_token_json(doc);
    if (!token) return token.take_error().context("token json is invalid");
    // Reached only after every member was read, so a token of another version that also lacks
    // "type" is reported as invalid JSON and not as unsupported.
    if (token->v != TOKEN_VERSION)
        return make_error("unsupported token version: {} (expected {})", token->v, TOKEN_VERSION);
    if (token->my_id.size() != ID_LEN)
        return make_error("token my_id must be {} chars, got {}", ID_LEN, token->my_id.size());
    return token;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output.
std::string token_json(const InviteToken& t) {
    ordered_json j = ordered_json::object();
    j["v"] = t.v;
    j["type"] = t.type;
    j["tracker_host"] = json_or_null(t.tracker_host);
    j["tracker_port"] = json_or_null(t.tracker_port);
    j["peer"] = json_or_null(t.peer);
    j["secret"] = json_or_null(t.secret);
    j["port"] = json_or_null(t.port);
    j["socks_port"] = json_or_null(t.socks_port);
    j["my_id"] = t.my_id;
    ordered_json contacts = ordered_json::array();
    for (const Contact& c : t.contacts) contacts.push_back(contact_json(c));
    j["contacts"] = std::move(contacts);
    j["exit_node"] = json_or_null(t.exit_node);
    j["exit_nodes"] = json_or_null(t.exit_nodes);
    // Texts that are not UTF-8 (only possible from a raw command line) get U+FFFD instead of
    // making the encoder fail.
    return dump_json(j);
}

std::string encode_token(const InviteToken& token) { return base64_encode(as_bytes(token_json(token))); }

Result<InviteToken> token_from_peer_spec(std::string_view spec, const std::optional<std::string>& secret,
                                         std::uint16_t socks_port) {
    // The first "@" ends the identifier, and both halves are trimmed, so blanks around the
    // separators are accepted.
    auto at = spec.find('@');
    if (at == std::string_view::npos) return Error("peer spec must be ID@IP:PORT");
    std::string_view id = trim(spec.substr(0, at));
    if (id.size() != ID_LEN) return make_error("peer id must be {} chars, got {}", ID_LEN, id.size());
    std::string_view address = trim(spec.substr(at + 1));
    // The last colon splits off the port, which keeps the colons of "[::1]:9443" inside the
    // address.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error("peer address must be IP:PORT");
    auto port = parse_decimal_u16(trim(address.substr(colon + 1)));
    if (!port) return port.take_error().context("bad peer port");
    std::string_view ip = trim(address.substr(0, colon));
    if (ip.empty()) return Error("peer ip is empty");

    InviteToken t;
    t.v = TOKEN_VERSION;
    t.type = TOKEN_TYPE_NODE;
    t.peer = std::string(id);
    t.my_id = std::string(id);
    t.secret = secret;
    t.port = *port;
    t.socks_port = socks_port;
    t.contacts.push_back(Contact{std::string(id), std::string(ip), *port, std::nullopt});
    return t;
}

// `contact_port` is the port in the contact and `port` the token's own member; the two may differ.
InviteToken host_token(std::string_view node_id, std::string_view contact_ip, std::uint16_t contact_port,
                       std::optional<std::string> tracker_host, std::optional<std::uint16_t> tracker_port,
                       std::optional<std::string> secret, std::uint16_t port, std::uint16_t socks_port) {
    InviteToken t;
    t.v = TOKEN_VERSION;
    t.type = TOKEN_TYPE_NODE;
    t.tracker_host = std::move(tracker_host);
    t.tracker_port = tracker_port;
    t.peer = std::string(node_id);
    t.secret = std::move(secret);
    t.port = port;
    t.socks_port = socks_port;
    t.my_id = std::string(node_id);
    t.contacts.push_back(Contact{std::string(node_id), std::string(contact_ip), contact_port, std::nullopt});
    return t;
}

// An empty secret still counts as a secret; only an absent one makes this a no-op.
void hide_contacts(InviteToken& token) {
    if (!token.secret) return;
    for (Contact& c : token.contacts) {
        if (c.ip.empty() || c.addr_enc) continue;
        // Seal before blanking, because the text is made from ip and port. The contact's id goes
        // into the call too, and open_contacts must pass the same one.
        c.addr_enc = seal_address(*token.secret, c.id, fmt::format("{}:{}", c.ip, c.port));
        c.ip.clear();
        c.port = 0;
    }
}

void open_contacts(InviteToken& token) {
    if (!token.secret) return;
    for (Contact& c : token.contacts) {
        // Contacts with a visible address are passed over, so calling this twice changes nothing
        // more.
        if (!c.ip.empty() || !c.addr_enc) continue;
        auto plain = open_address(*token.secret, c.id, *c.addr_enc);
        if (!plain) continue;
        auto colon = plain->rfind(':');
        if (colon == std::string::npos) continue;
        // ip and port are written only once the port has parsed, so a contact that fails at any
        // step stays exactly as it was. addr_enc is kept after success.
        auto port = parse_decimal_u16(std::string_view(*plain).substr(colon + 1));
        if (!port) continue;
        c.ip = plain->substr(0, colon);
        c.port = *port;
    }
}

std::string normalize_short_code(std::string_view typed) {
    std::string code(trim(typed));
    // Only ASCII letters change. This runs before the prefix test so that "vyr-" in any case
    // matches.
    for (char& ch : code) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    // Removed once only: "VYR-VYR-Q" becomes "VYR-Q".
    if (std::string_view(code).starts_with(CODE_PREFIX)) code.erase(0, CODE_PREFIX.size());
    return code;
}

// The result points into the caller's text and must not outlive it. Shorter identifiers come back
// whole.
std::string_view short_id(std::string_view id) { return id.substr(0, std::min(id.size(), SHORT_ID_LEN)); }

Result<std::uint16_t> parse_decimal_u16(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars does not accept a plus sign, so one is taken off here; a second one, as in
    // "++1", fails the digit check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (text.empty()) return Error("cannot parse a number from empty text");
    if (digits.empty()) return make_error("no digits after the sign in \"{}\"", text);
    for (char c : digits) {
        if (c < '0' || c > '9') return make_error("invalid digit in \"{}\"", text);
    }
    std::uint16_t value = 0;
    // With only digits left, the failure to expect is overflow: 65535 fits and 65536 does not.
    // Leading zeros are fine, so "007" is 7.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return make_error("{} is too large for a 16-bit number", digits);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return make_error("invalid number \"{}\"", text);
    return value;
}

}  // namespace vyr
