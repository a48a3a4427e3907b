// <windows.h> as the platform layer includes it: without the min and max macros, and without the
// old winsock.h, which Asio's winsock2.h cannot follow. Also the one conversion from the system's
// UTF-16 to the UTF-8 the node uses everywhere.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace vyr::platform {

// UTF-16 text from the system in UTF-8; empty when it cannot be converted.
inline std::string utf8_from_wide(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (len <= 0) return {};
    std::string text(static_cast<std::size_t>(len), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), len, nullptr, nullptr) != len) {
        return {};
    }
    return text;
}

}  // namespace vyr::platform
#endif
