// System error texts: UTF-8 in the user's language, fit to stand inside the node's own lines.
#include "base/error.h"
#include "base/platform_error.h"
#include "base/text.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace vyr {
namespace {

// The language the test's environment gives the system's texts, where the run sets one
// (scripts/test-windows.sh runs these tests once more under a Russian locale): "ru" or "en".
std::string_view expected_language() {
    const char* v = std::getenv("VYR_TEST_SYSTEM_LANGUAGE");
    return v != nullptr ? v : "";
}

bool holds_cyrillic(std::string_view utf8) {
    // U+0400..U+04FF are the two-byte sequences led by 0xD0..0xD3.
    for (char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0xD0 && b <= 0xD3) return true;
    }
    return false;
}

void expect_clean_text(const std::string& text, std::string_view what) {
    SCOPED_TRACE(std::string(what) + ": \"" + text + "\"");
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(is_utf8(text));
    const char last = text.back();
    EXPECT_TRUE(last != '\n' && last != '\r' && last != ' ' && last != '.');
}

// Under a Russian Windows the socket errors came as CP1251 bytes, which every UTF-8 reader after
// (the console, the log file, the panel) showed as garbage.
TEST(SystemErrorText, SystemErrorsComeAsUtf8WithoutLineEndInTheUsersLanguage) {
    const int refused = static_cast<int>(asio::error::connection_refused);
    struct Case {
        const char* what;
        std::error_code ec;
        bool is_refused;
    };
    const Case cases[] = {
        {"Asio's connection refused", asio::error::connection_refused, true},
        {"the C++ library's connection refused", std::error_code(refused, std::system_category()), true},
        {"Asio's connection reset", asio::error::connection_reset, false},
        {"Asio's host not found", asio::error::host_not_found, false},
    };
    for (const Case& c : cases) {
        const std::string text = Error::from(c.ec).message();
        expect_clean_text(text, c.what);
        if (!c.is_refused) continue;
        SCOPED_TRACE(std::string(c.what) + ": \"" + text + "\"");
#ifndef _WIN32
        EXPECT_EQ(text, "Connection refused");
#endif
        if (expected_language() == "en") {
            EXPECT_EQ(text, "Connection refused");
        } else if (expected_language() == "ru") {
            EXPECT_TRUE(holds_cyrillic(text));
        }
    }
}

// A code the system has no text for still says which code it was (Asio's own text for it on
// Windows was "asio.system error").
TEST(SystemErrorText, ACodeWithoutATextNamesTheCode) {
    const std::string text = Error::from(std::error_code(123456789, asio::error::get_system_category())).message();
    expect_clean_text(text, "code 123456789");
    EXPECT_NE(text.find("123456789"), std::string::npos) << text;
    EXPECT_NE(platform::system_error_text(123456789).find("123456789"), std::string::npos);
}

TEST(SystemErrorText, OtherCategoriesKeepTheirOwnTexts) {
    EXPECT_EQ(Error::from(asio::error::eof).message(), "End of file");
    EXPECT_EQ(Error::from(std::make_error_code(std::io_errc::stream)).message(), "iostream error");
}

}  // namespace
}  // namespace vyr
