/*
 * Hands out one process-wide table of libcurl functions, built when it is first asked for. With
 * VYR_CURL_AT_RUN_TIME the table is filled by opening the shared library and binding each symbol
 * by name; otherwise it points at the linked functions. Both ways run curl's global initialisation
 * before a table pointer is returned.
 */
#include "tracker/curl_api.h"

#ifdef VYR_CURL_AT_RUN_TIME
#include "base/platform_library.h"

#include <memory>
#endif

namespace vyr {

namespace {

#ifdef VYR_CURL_AT_RUN_TIME

// The name libcurl's ABI has carried since 7.16 (the soname the package installs).
constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// The library stays open for the rest of the process, like a linked one.
struct Loaded {
    platform::SharedLibrary library;
    CurlApi api{};
};

Result<Loaded*> load() {
    auto library = platform::SharedLibrary::open(CURL_LIBRARY);
    if (!library) return library.take_error().context("http client");
    auto loaded = std::make_unique<Loaded>(Loaded{std::move(*library), {}});
    const platform::SharedLibrary& lib = loaded->library;
    CurlApi& api = loaded->api;
    CURLcode (*global_init)(long) = nullptr;
    // All the binds in the list run before the loop starts; the loop then returns the first
    // failure in list order, so global_init is not called until every symbol is bound.
    for (Status s : {lib.bind(global_init, "curl_global_init"), lib.bind(api.easy_init, "curl_easy_init"),
                     lib.bind(api.easy_cleanup, "curl_easy_cleanup"),
                     lib.bind(api.easy_setopt, "curl_easy_setopt"),
                     lib.bind(api.easy_perform, "curl_easy_perform"),
                     lib.bind(api.easy_getinfo, "curl_easy_getinfo"),
                     lib.bind(api.easy_strerror, "curl_easy_strerror"),
                     lib.bind(api.slist_append, "curl_slist_append"),
                     lib.bind(api.slist_free_all, "curl_slist_free_all")}) {
        if (!s) return s.take_error().context("http client");
    }
    if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return make_error("curl_global_init failed ({})", static_cast<int>(rc)).context("http client");
    }
    // Ownership is given up here, so the table and its library are never destroyed; on the earlier
    // returns the unique_ptr still frees them.
    return loaded.release();
}

#endif

}  // namespace

Result<const CurlApi*> curl_api() {
#ifdef VYR_CURL_AT_RUN_TIME
    // Initialised once and thread-safe; a failure is kept, so every request reports the same error.
    static const Result<Loaded*> loaded = load();
    // The kept result is const and shared by later callers, so the error is read with error() and
    // not moved out.
    if (!loaded) return loaded.error();
    return &(*loaded)->api;
#else
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return Error("curl_global_init failed").context("http client");
    static const CurlApi api{&curl_easy_init,     &curl_easy_cleanup,     &curl_easy_setopt,
                             &curl_easy_perform,  &curl_easy_getinfo,     &curl_easy_strerror,
                             &curl_slist_append,  &curl_slist_free_all};
    return &api;
#endif
}

}  // namespace vyr
