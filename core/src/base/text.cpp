/*
 * Reads UTF-8 one sequence at a time. A single decoding step judges the bytes at the front of a
 * view, and the validity check and the lossy repair both loop over it, moving on by the length it
 * reports, which is at least 1, so they end. White space is recognised by a separate small decoder
 * that trimming applies from both ends.
 */
#include "base/text.h"

namespace vyr {

// The text must not be empty: its first byte is read unchecked. On failure, len counts the bytes
// to skip as one error: E2 82 41 gives {false, 2}, so the 41 is read afresh.
Utf8Step utf8_step(std::string_view text) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = at(0);
    if (b < 0x80) return {true, 1};
    // Length of the sequence and the range its second byte must lie in.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they end in the last branch with stray
    // continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {false, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
        if (k >= text.size() || at(k) < lower || at(k) > upper) return {false, k};
    }
    return {true, len};
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text.substr(i));
        if (!step.valid) return false;
        i += step.len;
    }
    return true;
}

// The result can outgrow the reserved size, since one bad byte becomes three.
std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = utf8_step(bytes.substr(i));
        if (step.valid) {
            out.append(bytes.substr(i, step.len));
        } else {
            out.append(REPLACEMENT);
        }
        i += step.len;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Needs i < text.size(). E3 80 80 gathers 3, then 0xC0, then 0x3000, and returns 3.
std::size_t space_len(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return is_unicode_space(b) ? 1 : 0;
    const std::size_t n = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 0;  // all spaces fit in 3 bytes
    if (n == 0 || i + n > text.size()) return 0;
    char32_t c = n == 2 ? (b & 0x1f) : (b & 0x0f);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3f);
    }
    // Overlong forms are not white space.
    if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800)) return 0;
    return is_unicode_space(c) ? n : 0;
}

std::size_t space_len_before(std::string_view text, std::size_t end) {
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        // Equality makes the space end exactly at `end`: in " a", n = 2 finds a space of length 1
        // and is refused.
        if (space_len(text, end - n) == n) return n;
    }
    return 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = space_len(text, 0);
        if (n == 0) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const std::size_t n = space_len_before(text, text.size());
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace vyr
