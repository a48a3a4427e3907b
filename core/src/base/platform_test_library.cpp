// Libraries opened while the node runs: what is found can be called, what is not says what was
// looked for and where.
#include "base/platform_library.h"

#ifdef _WIN32
#include "base/platform_windows.h"
#endif

#include <gtest/gtest.h>

#include <string>

namespace vyr::platform {
namespace {

// A library every system has, and one of its exports.
#ifdef _WIN32
constexpr const char* SYSTEM_LIBRARY = "kernel32.dll";
constexpr const char* SYSTEM_EXPORT = "GetCurrentProcessId";
#else
constexpr const char* SYSTEM_LIBRARY = "libc.so.6";
constexpr const char* SYSTEM_EXPORT = "strlen";
#endif

std::string full_text(const Error& e) { return fmt::format("{:#}", e); }

TEST(SharedLibrary, FailuresNameTheLibraryAndTheExport) {
    struct Case {
        const char* library;
        const char* symbol;  // nullptr: the open itself fails
        std::string must_contain[2];
    };
    const Case cases[] = {
        {"libvyr-no-such-library.so.1", nullptr, {"load libvyr-no-such-library.so.1", ""}},
        {"/vyr-no-such-folder/libz.so.1", nullptr, {"load /vyr-no-such-folder/libz.so.1", ""}},
        {SYSTEM_LIBRARY, "vyr_no_such_export", {"vyr_no_such_export", SYSTEM_LIBRARY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.library) + " " + (c.symbol ? c.symbol : "(open)"));
        auto lib = SharedLibrary::open(c.library);
        if (c.symbol == nullptr) {
            ASSERT_FALSE(lib.ok());
            for (const std::string& part : c.must_contain)
                EXPECT_NE(full_text(lib.error()).find(part), std::string::npos) << full_text(lib.error());
            continue;
        }
        ASSERT_TRUE(lib.ok()) << full_text(lib.error());
        auto found = lib->symbol(c.symbol);
        ASSERT_FALSE(found.ok());
        for (const std::string& part : c.must_contain)
            EXPECT_NE(full_text(found.error()).find(part), std::string::npos) << full_text(found.error());
    }
}

TEST(SharedLibrary, AFoundExportIsTheFunctionItself) {
    auto lib = SharedLibrary::open(SYSTEM_LIBRARY);
    ASSERT_TRUE(lib.ok()) << full_text(lib.error());
#ifdef _WIN32
    DWORD(WINAPI * fn)() = nullptr;
    ASSERT_TRUE(lib->bind(fn, SYSTEM_EXPORT).ok());
    EXPECT_EQ(fn(), ::GetCurrentProcessId());
#else
    unsigned long (*fn)(const char*) = nullptr;
    ASSERT_TRUE(lib->bind(fn, SYSTEM_EXPORT).ok());
    EXPECT_EQ(fn("seven c"), 7u);
#endif
    // A library handed on keeps working; the one it came from is empty and says so.
    SharedLibrary moved = std::move(*lib);
    EXPECT_TRUE(moved.symbol(SYSTEM_EXPORT).ok());
    auto from_empty = lib->symbol(SYSTEM_EXPORT);
    ASSERT_FALSE(from_empty.ok());
    EXPECT_NE(full_text(from_empty.error()).find("no library open"), std::string::npos);
}

}  // namespace
}  // namespace vyr::platform
