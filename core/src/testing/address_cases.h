// One table of IP:PORT texts for every parser of socket addresses the node reads (punch
// addresses, the proxy's exit): an IPv4 address or an IPv6 address in brackets, a colon, a
// decimal port of at most 65535. Anything else is "invalid socket address syntax".
#pragma once

#include <string>

namespace vyr::test {

struct AddressCase {
    std::string text;
    bool ok;  // parsed ones are written back exactly as given
};

inline const AddressCase ADDRESS_CASES[] = {
    {"1.2.3.4:9443", true},
    {"127.0.0.1:0", true},
    {"0.0.0.0:0", true},
    {"[::1]:9443", true},
    {"[2001:db8::1]:65535", true},
    {"::1:9443", false},  // IPv6 needs brackets
    {"[::1]9443", false},
    {"1.2.3.4", false},   // no port
    {"1.2.3.4:", false},
    {"1.2.3.4:65536", false},
    {"1.2.3.4:+80", false},
    {"1.2.3.4:8x", false},
    {"localhost:80", false},  // names are not addresses
    {"1.2.3:80", false},
    {":80", false},
    {"[1.2.3.4]:80", false},
    {std::string("1.2.3.4\0junk:80", 15), false},  // a NUL must not hide what follows it
    {std::string("[::1\0junk]:80", 13), false},
    {"", false},
};

}  // namespace vyr::test
