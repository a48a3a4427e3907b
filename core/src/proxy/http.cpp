/*
 * Decides where one proxied request goes, builds the head sent to the origin, finds the end of a
 * chunked body and rewrites the answer's head. http_head_length first delimits a head in the bytes
 * read, and parse_proxy_http_request then takes exactly that part. Request and answer heads share
 * split_head, which turns them into Field records, and HOP_BY_HOP together with connection_options
 * decides which of those lines are copied on. No state is kept between calls except in
 * ChunkedBodyEnd, so one object must be fed the bytes of one body in order.
 */
#include "proxy/http.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>
#include <vector>

namespace vyr {

namespace {

// Stands in when a target names no port. An absolute URL also falls back to it when its port text
// is not a number, while CONNECT reports port 0 there.
constexpr std::uint16_t HTTP_DEFAULT_PORT = 80;
// A chunk-size line (with its extensions) or trailer line longer than this is not a body.
constexpr std::size_t CHUNK_LINE_LIMIT = 4096;
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";

// Fields that belong to one connection and are never passed on (RFC 9110 7.6.1), besides those
// the Connection field names. Keep-Alive and Proxy-Connection are old forms clients still send.
const std::set<std::string> HOP_BY_HOP = {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                                          "proxy-authenticate", "te", "upgrade"};

// A fixed set instead of std::isspace, so the answer does not depend on the locale and a negative
// char is no problem.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// Narrower than is_space: line ends do not count as white space around a field value or list
// member.
bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f become where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text and must not outlive it. Text made only of blanks
// comes back empty.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// The first two whitespace-separated words (missing ones empty).
std::array<std::string, 2> first_two_words(std::string_view line) {
    std::array<std::string, 2> words;
    std::size_t i = 0;
    // Each pass goes on where the last one stopped. Once the line runs out, start equals
    // line.size(), for which substr gives an empty string instead of throwing, so "GET" yields
    // {"GET", ""}.
    for (auto& w : words) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        w = std::string(line.substr(start, i - start));
    }
    return words;
}

// Comparing sizes first avoids two lower-case copies when the lengths already differ.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Strips brackets of either kind from both ends, so "[::1]" becomes "::1". Only CONNECT hosts go
// through here; the host of an absolute URL keeps its brackets.
std::string_view trim_brackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return s;
}

// Comma-separated list members, trimmed, empty ones dropped.
std::vector<std::string> list_members(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is inclusive so that a start just past a final comma still gets its pass. For "a,"
    // start becomes 2, the member there is empty and dropped, and start 3 ends the loop.
    while (start <= value.size()) {
        auto comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        auto member = trim_ows(value.substr(start, comma - start));
        if (!member.empty()) out.emplace_back(member);
        start = comma + 1;
    }
    return out;
}

// Owns its strings, so it does not depend on the head's bytes. Comparisons use key, while
// forwarding uses line, which keeps the sender's spelling and spacing.
struct Field {
    std::string name;  // as sent
    std::string key;   // lower case
    std::string value;
    std::string line;  // the whole line as sent, without its line end
};

// Splits a head into its start line and field lines. Lines end with CRLF or a bare LF; the blank
// line ends the head. A field line must be "name: value" with a token name; a line that begins
// with white space (the obsolete line folding) is refused.
std::optional<std::string> split_head(std::string_view head, std::string& start, std::vector<Field>& fields) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto nl = head.find('\n', pos);
        // A last line without a line feed still counts as a line.
        if (nl == std::string_view::npos) nl = head.size();
        auto line = head.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        // Nothing after the blank line is parsed. A head that begins with one leaves lines empty
        // and is refused below.
        if (line.empty()) break;
        lines.push_back(line);
    }
    if (lines.empty()) return std::string("no request line");
    start = std::string(lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        // Empty lines never enter the vector, so front() has a character to read.
        if (is_ows(line.front())) return std::string("folded header line");
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::string("bad header line");
        // The name is not trimmed: in "Content-Length : 5" the space before the colon stays in it
        // and fails the token test.
        const auto name = line.substr(0, colon);
        const bool token = std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        });
        if (!token) return std::string("bad header name");
        fields.push_back({std::string(name), lower(name), std::string(trim_ows(line.substr(colon + 1))), std::string(line)});
    }
    // An empty optional means success. After a refusal fields may already hold the earlier lines,
    // so a caller must not use them.
    return std::nullopt;
}

// The names the Connection fields list: they end at this hop too.
std::set<std::string> connection_options(const std::vector<Field>& fields) {
    // Names are kept in lower case to match Field::key: "keep-alive, X-Hop" gives "keep-alive" and
    // "x-hop".
    std::set<std::string> out;
    for (const auto& f : fields) {
        if (f.key != "connection" && f.key != "proxy-connection") continue;
        for (auto& m : list_members(f.value)) out.insert(lower(m));
    }
    return out;
}

// Transfer-Encoding decides; a chunked body must end the codings. Otherwise every Content-Length
// value must be the same number. Neither: no body.
std::optional<std::string> request_framing(const std::vector<Field>& fields, BodyFraming& framing) {
    std::vector<std::string> codings;
    std::vector<std::string> lengths;
    for (const auto& f : fields) {
        if (f.key == "transfer-encoding") {
            // Codings of several lines are joined in order, so the check for a final chunked looks
            // at the last member of the last line that has one.
            for (auto& m : list_members(f.value)) codings.push_back(lower(m));
        } else if (f.key == "content-length") {
            auto members = list_members(f.value);
            // list_members drops empty members, so without this check an empty value would pass
            // for a request with no body.
            if (members.empty()) return std::string("empty Content-Length");
            lengths.insert(lengths.end(), members.begin(), members.end());
        }
    }
    // Any coding settles the framing before the lengths are compared. The caller then leaves the
    // Content-Length lines out of the forwarded head.
    if (!codings.empty()) {
        if (codings.back() != "chunked") return std::string("Transfer-Encoding does not end with chunked");
        framing.kind = BodyFraming::Kind::chunked;
        return std::nullopt;
    }
    if (lengths.empty()) return std::nullopt;
    for (const auto& l : lengths) {
        // Values are compared as text, so "5" and "05" count as a conflict.
        if (l != lengths.front()) return std::string("conflicting Content-Length");
    }
    const auto& l = lengths.front();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    // from_chars takes no sign or white space for an unsigned number and reports overflow. The end
    // check refuses leftovers, as in "5x".
    if (ec != std::errc{} || end != l.data() + l.size()) return std::string("bad Content-Length");
    framing.kind = BodyFraming::Kind::length;
    framing.length = n;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> parse_decimal_port(std::string_view text) {
    // from_chars does not accept a plus sign, so one is taken off here; "++443" still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    // Parsing straight into 16 bits makes from_chars report anything above 65535 as out of range,
    // so "70000" gives nothing.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

std::optional<std::size_t> http_head_length(ByteView read) {
    // The search starts from the first byte on each call, so a blank line split across two reads
    // is found once its rest arrives. The view must therefore hold everything read since the head
    // began.
    auto it = std::search(read.begin(), read.end(), BLANK_LINE.begin(), BLANK_LINE.end());
    if (it != read.end()) return static_cast<std::size_t>(it - read.begin()) + BLANK_LINE.size();
    // Tested only after the search, so a blank line found beyond the limit still ends the head
    // there.
    if (read.size() > HTTP_HEAD_LIMIT) return read.size();
    return std::nullopt;
}

// The order of the steps decides the result. CONNECT returns on its request line alone, then the
// scheme is checked, then host, port and path are filled in, and only after that is the rest of
// the head examined. A request refused as bad or too_large therefore still carries its host and
// port.
ProxyHttpRequest parse_proxy_http_request(ByteView head) {
    using Kind = ProxyHttpRequest::Kind;
    auto nl = std::find(head.begin(), head.end(), std::uint8_t('\n'));
    // Method and target come from the decoded line, where an invalid byte is replaced, while the
    // field lines further down are read from the raw bytes.
    const std::string line = utf8_lossy(head.first(static_cast<std::size_t>(nl - head.begin())));
    auto [method, target] = first_two_words(line);

    ProxyHttpRequest req;
    req.method = method;
    req.target = target;

    if (iequals(method, "connect")) {
        req.kind = Kind::connect;
        const auto colon = target.rfind(':');
        if (colon == std::string::npos) {
            req.host = target;
            req.port = HTTP_DEFAULT_PORT;
        } else {
            req.host = std::string(trim_brackets(std::string_view(target).substr(0, colon)));
            // Port 0 marks a port that could not be read, such as "https" or "70000"; no default
            // takes its place.
            req.port = parse_decimal_port(std::string_view(target).substr(colon + 1)).value_or(0);
        }
        return req;
    }

    std::string_view url = target;
    if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else if (url.starts_with("https://")) {
        url.remove_prefix(8);
    } else {
        req.kind = Kind::unsupported;
        return req;
    }

    const auto slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    req.path = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
    // The port follows the last colon, unless that colon sits inside an IPv6 literal "[...]".
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        // In "[::1]:8080" no ']' follows the last colon, so the port is 8080. In "[::1]" one does,
        // so the whole text is the host and the default port applies.
        req.host = std::string(authority.substr(0, colon));
        req.port = parse_decimal_port(authority.substr(colon + 1)).value_or(HTTP_DEFAULT_PORT);
    } else {
        req.host = std::string(authority);
        req.port = HTTP_DEFAULT_PORT;
    }

    auto bad = [&](std::string reason) {
        req.kind = Kind::bad;
        req.reason = std::move(reason);
        return req;
    };
    // Must come before split_head, which would take the last line of a head cut at the limit for a
    // complete one.
    if (!head_has_end(head)) {
        req.kind = Kind::too_large;
        return req;
    }
    if (req.host.empty()) return bad("no host in the target");
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    std::string start;
    std::vector<Field> fields;
    if (auto why = split_head(text, start, fields)) return bad(std::move(*why));
    if (auto why = request_framing(fields, req.framing)) return bad(std::move(*why));

    // Origin form for the origin, a Host field made from the target (RFC 9112 3.2.2), the fields
    // of this hop left out, and the connection to the origin closing after its answer.
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.path, authority);
    const auto named = connection_options(fields);
    for (const auto& f : fields) {
        // Host is skipped because the line made from the target is already in place; copying the
        // client's would send two.
        if (f.key == "host" || HOP_BY_HOP.contains(f.key) || named.contains(f.key)) continue;
        // With chunked framing a Content-Length would contradict it.
        if (f.key == "content-length" && req.framing.kind == BodyFraming::Kind::chunked) continue;
        out += f.line;
        // Lines that arrived with a bare line feed leave with CRLF.
        out += CRLF;
    }
    out += "Connection: close\r\n\r\n";
    req.forward.assign(out.begin(), out.end());
    req.kind = Kind::plain;
    return req;
}

bool head_has_end(ByteView head) {
    // The size test must come first, or the subtraction would point before the start of a short
    // head.
    return head.size() >= BLANK_LINE.size() &&
           std::equal(BLANK_LINE.begin(), BLANK_LINE.end(), head.end() - static_cast<std::ptrdiff_t>(BLANK_LINE.size()));
}

// A state machine that stays valid across calls, so input may be cut at any byte. Each call must
// get the bytes that follow the ones already consumed, and nothing resets the object for another
// body.
std::optional<std::size_t> ChunkedBodyEnd::feed(ByteView bytes, std::string& reason) {
    std::size_t i = 0;
    auto fail = [&](std::string why) -> std::optional<std::size_t> {
        reason = std::move(why);
        return std::nullopt;
    };
    // Some cases change state_ without moving i, so the next state sees the same byte again.
    while (i < bytes.size() && state_ != State::done) {
        const char c = static_cast<char>(bytes[i]);
        switch (state_) {
        case State::size: {
            const int digit = std::isxdigit(static_cast<unsigned char>(c))
                                  ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10)
                                  : -1;
            if (digit >= 0) {
                // The top four bits must be clear before multiplying by 16, or they would be lost.
                // For a 1 followed by sixteen zeros, left_ is 2^60 after sixteen digits, and the
                // seventeenth is refused.
                if (left_ >> 60) return fail("chunk size too large");
                left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
                ++digits_;
                ++i;
                break;
            }
            // left_ is 0 both for "0" and for no digits at all; digits_ tells the two apart.
            if (digits_ == 0) return fail("chunk size missing");
            if (c == ';' || is_ows(c)) {
                // The byte is not consumed here, so the extension state counts it toward the line
                // limit.
                state_ = State::extension;
            } else if (c == '\r') {
                state_ = State::size_lf;
                ++i;
            } else if (c == '\n') {
                // Size zero is the last chunk, so trailers follow instead of data.
                state_ = left_ == 0 ? State::trailer_start : State::data;
                ++i;
            } else {
                return fail("bad chunk size");
            }
            break;
        }
        case State::extension:
            // line_ lives in the object, so the limit also holds for a line spread over many
            // calls.
            if (++line_ > CHUNK_LINE_LIMIT) return fail("chunk extension too long");
            if (c == '\r') state_ = State::size_lf;
            if (c == '\n') state_ = left_ == 0 ? State::trailer_start : State::data;
            ++i;
            break;
        case State::size_lf:
            if (c != '\n') return fail("bad chunk size line end");
            state_ = left_ == 0 ? State::trailer_start : State::data;
            ++i;
            break;
        case State::data: {
            // Jumps over as much chunk data as this call holds without looking at it, so bytes in
            // the data that resemble a last chunk do not end the body.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
            left_ -= take;
            i += take;
            if (left_ == 0) state_ = State::data_cr;
            break;
        }
        case State::data_cr:
            if (c == '\r') {
                state_ = State::data_lf;
            } else if (c == '\n') {
                state_ = State::size;
                // left_ needs no reset, since the data state is left only once it has reached 0.
                digits_ = line_ = 0;
            } else {
                return fail("chunk data longer than its size");
            }
            ++i;
            break;
        case State::data_lf:
            if (c != '\n') return fail("chunk data longer than its size");
            state_ = State::size;
            digits_ = line_ = 0;
            ++i;
            break;
        case State::trailer_start:
            // An empty line ends the body; anything else is a trailer field line.
            line_ = 0;
            if (c == '\r') {
                state_ = State::end_lf;
            } else if (c == '\n') {
                state_ = State::done;
            } else {
                // Leaves the byte for the trailer_line state, which counts it.
                state_ = State::trailer_line;
                break;
            }
            ++i;
            break;
        case State::trailer_line:
            if (++line_ > CHUNK_LINE_LIMIT) return fail("trailer line too long");
            // A carriage return is passed over like any other byte. Back in trailer_start, the
            // next byte shows whether another field follows or the body ends.
            if (c == '\n') state_ = State::trailer_start;
            ++i;
            break;
        case State::end_lf:
            if (c != '\n') return fail("bad end of chunked body");
            state_ = State::done;
            ++i;
            break;
        case State::done:
            break;
        }
    }
    // Equal to bytes.size() while the body goes on. Once done, the bytes from i on belong to
    // whatever follows the body.
    return i;
}

std::optional<ResponseHead> rewrite_response_head(ByteView head) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    std::string start;
    std::vector<Field> fields;
    if (split_head(text, start, fields)) return std::nullopt;
    // "HTTP/1.1 200 OK": a version, a three-digit status, an optional reason.
    if (!start.starts_with("HTTP/") || start.size() < 12 || start[8] != ' ') return std::nullopt;
    int status = 0;
    auto [end, ec] = std::from_chars(start.data() + 9, start.data() + 12, status);
    // The three characters must all be digits of a number from 100 up, which refuses "20x" and
    // "099". A longer line needs a space next, so "2000" fails on its fourth digit.
    if (ec != std::errc{} || end != start.data() + 12 || status < 100 || (start.size() > 12 && start[12] != ' '))
        return std::nullopt;

    ResponseHead r;
    r.status = status;
    // Unlike a request line, the status line goes on as sent, version included.
    std::string out = start + std::string(CRLF);
    // An interim answer (100 Continue, 103 Early Hints) goes on as it came, apart from this hop's fields.
    const auto named = connection_options(fields);
    for (const auto& f : fields) {
        if (HOP_BY_HOP.contains(f.key) || named.contains(f.key)) continue;
        out += f.line;
        out += CRLF;
    }
    // After an interim answer the final one is still to come on the same connection, so only a
    // final status may announce the close.
    if (status >= 200) out += "Connection: close\r\n";
    out += CRLF;
    r.rewritten.assign(out.begin(), out.end());
    return r;
}

}  // namespace vyr
