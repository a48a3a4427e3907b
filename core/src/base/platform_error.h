// The texts of system errors, in UTF-8 like everything else the node prints, logs and hands to
// the panel.
#pragma once

#include <string>
#include <system_error>

namespace vyr::platform {

// The system's own text for a system error code (errno on POSIX, a Windows or Winsock error code
// on Windows), in UTF-8, with no line end and no full stop at its end. On Windows the text is the
// one in the user's language, which the C++ library and Asio hand over in the ANSI code page
// (CP1251 on a Russian system): it is fetched here as UTF-16 and converted. A code the system
// has no text for reads "system error CODE".
std::string system_error_text(int code);

// The text of an error code from any category: the system's categories (the standard library's
// and Asio's, which on Windows also carries Asio's name-resolution errors) through
// system_error_text on Windows, every other category's own message().
std::string error_text(const std::error_code& ec);

}  // namespace vyr::platform
