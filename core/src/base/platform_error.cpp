#include "base/platform_error.h"

#ifdef _WIN32
#include <asio/error.hpp>

#include "base/platform_windows.h"

#include <fmt/format.h>

#include <string_view>
#endif

namespace vyr::platform {

std::string system_error_text(int code) {
#ifdef _WIN32
    // FormatMessageW, not the ANSI FormatMessageA the C++ library and Asio call: the ANSI code
    // page cannot be told apart from UTF-8 by whoever reads the text later. Language 0 takes the
    // user's language and falls back to English where a text has no translation.
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring_view wide = buffer != nullptr ? std::wstring_view(buffer, n) : std::wstring_view();
    // The texts end with a full stop and "\r\n"; the node puts them inside its own lines
    // ("tcp connect 1.2.3.4:9443: Connection refused"), so both go.
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                             wide.back() == L'\t'))
        wide.remove_suffix(1);
    if (!wide.empty() && wide.back() == L'.') wide.remove_suffix(1);
    std::string text = utf8_from_wide(wide);
    if (buffer != nullptr) LocalFree(buffer);
    if (text.empty()) return fmt::format("system error {}", code);
    return text;
#else
    // strerror's text; the node never sets a locale, so it comes in English, which is ASCII.
    return std::system_category().message(code);
#endif
}

std::string error_text(const std::error_code& ec) {
#ifdef _WIN32
    // Asio's socket and name-resolution errors all come in its own system category on Windows
    // (its netdb and addrinfo categories are that same category there); the C++ library's system
    // category (threads, files) holds Windows codes as well. Both read their texts as ANSI.
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category())
        return system_error_text(ec.value());
#endif
    return ec.message();
}

}  // namespace vyr::platform
