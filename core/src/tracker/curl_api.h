// The calls the tracker client makes into libcurl, through one table. On Linux the node opens the
// system's libcurl the first time it talks to a tracker: linked at start, libcurl and everything
// Debian builds it with (GnuTLS, Kerberos, LDAP, SSH, RTMP, IDN...) would be mapped by every node,
// including the many that never talk to a tracker. Where the build is static (Windows) the table
// holds the linked functions themselves.
#pragma once

#include "base/error.h"

#include <curl/curl.h>

namespace vyr {

struct CurlApi {
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// libcurl, loaded and initialised on the first call (once per process, from any thread); an error
// that names the library when it cannot be had.
Result<const CurlApi*> curl_api();

}  // namespace vyr
