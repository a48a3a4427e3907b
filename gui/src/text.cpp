/*
 * Everything here works on borrowed byte views without using the locale. The UTF-8 functions share
 * one decoder, which reports a length of 0 for malformed input; trimming stops there, validation
 * fails there and the lossy copy substitutes a mark. The address and number parsers are strict and
 * return nullopt unless the whole input fits. trim and utf8_prefix return views into the caller's
 * buffer, so that buffer must outlive the result.
 */
#include "text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace vyr::gui {

namespace {

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length (0 if malformed).
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp) {
    // Reads without a bounds check, so each branch below compares `rest` with the sequence length
    // before it touches b(1) and beyond. The cast keeps bytes from 0x80 up from turning negative.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t rest = s.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Example:
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
        if (rest < 2 || !cont(1)) return 0;
        cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (rest < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
        cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (rest < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        return 4;
    }
    return 0;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::optional<std::uint16_t> parse_port_digits(std::string_view s) {
    // Five digits at most keep v at 99999 or less, so the range test can wait until after the
    // loop. Leading zeros pass: "00080" is 80.
    if (s.empty() || s.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool parse_ipv4(std::string_view s, std::uint8_t out[4]) {
    for (int part = 0; part < 4; ++part) {
        std::size_t n = 0;
        unsigned v = 0;
        while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + unsigned(s[n++] - '0');
        // The scan takes up to four digits so that a fourth one shows up here as n > 3. A lone "0"
        // is accepted, "01" is not.
        if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
        out[part] = static_cast<std::uint8_t>(v);
        s.remove_prefix(n);
        if (part < 3) {
            if (s.empty() || s[0] != '.') return false;
            s.remove_prefix(1);
        }
    }
    // Left-over text fails the parse, so "1.2.3.4.5" is rejected.
    return s.empty();
}

}  // namespace

std::string_view trim(std::string_view s) {
    // Front: decode forwards.
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = utf8_seq(s, i, cp);
        if (n == 0 || !is_space(cp)) break;
        i += n;
    }
    s.remove_prefix(i);
    // Back: find the start of the last character and test it.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        // Steps back over at most three continuation bytes, since a UTF-8 sequence has no more
        // than four bytes.
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp = 0;
        std::size_t n = utf8_seq(s, start, cp);
        // The decoded length must cover the whole tail. With a space followed by a stray 0x80, n
        // is 1 but the tail is 2 bytes, so nothing is cut.
        if (n != s.size() - start || !is_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_seq(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_seq(s, i, cp);
        if (n == 0) {
            // Only one byte is skipped per mark, so a cut-off E2 82 at the end becomes two marks.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte dropped; while it is a continuation byte the cut lies inside a
    // character. Example: 61 C3 A9 with a limit of 2 moves back to 1 and keeps "a".
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view s) {
    SocketAddr out;
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return std::nullopt;
        // inet_pton needs a terminated string, hence the copy. A zone suffix such as "%eth0" is
        // refused because SocketAddr has no field for it.
        std::string host(s.substr(1, close - 1));
        if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
        if (inet_pton(AF_INET6, host.c_str(), out.addr) != 1) return std::nullopt;
        auto port = parse_port_digits(s.substr(close + 2));
        if (!port) return std::nullopt;
        out.v6 = true;
        out.port = *port;
        return out;
    }
    // An IPv6 address without brackets also gets here, and parse_ipv4 then rejects it.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_ipv4(s.substr(0, colon), out.addr)) return std::nullopt;
    auto port = parse_port_digits(s.substr(colon + 1));
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps v within 32 bits however long the input is.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace vyr::gui
