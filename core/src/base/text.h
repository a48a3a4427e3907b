// Text helpers every layer uses: UTF-8 checks and lossy decoding, Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vyr {

// One step through UTF-8 text: the length of the well-formed sequence at the start of `text`
// (valid), or of the longest prefix of one that breaks off (not valid, at least 1 byte).
// Well-formed means no overlong forms, no surrogates, nothing above U+10FFFF.
struct Utf8Step {
    bool valid = false;
    std::size_t len = 0;
};
Utf8Step utf8_step(std::string_view text);

// Strict UTF-8.
bool is_utf8(std::string_view text);
inline bool is_utf8(std::span<const std::uint8_t> bytes) {
    return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes as UTF-8 text, each broken sequence (its longest valid prefix, or one byte) replaced
// by one U+FFFD, as the Unicode standard recommends: "\xE2\x82" cut short at the end is one
// replacement, a lone surrogate's three bytes are three.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Unicode white space (White_Space property): ASCII spaces, controls 0x09-0x0D, U+0085, the
// no-break and typographic spaces, line and paragraph separators, the ideographic space.
bool is_unicode_space(char32_t c);
// Length of the white-space character starting at text[i], or 0 if there is none.
std::size_t space_len(std::string_view text, std::size_t i);
// Length of the white-space character ending just before text[end], or 0.
std::size_t space_len_before(std::string_view text, std::size_t end);
// Removes Unicode white space from both ends.
std::string_view trim(std::string_view text);

}  // namespace vyr
