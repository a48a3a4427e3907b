// Host names of exit targets, resolved by the system (getaddrinfo) on a few threads of their own.
// Asio resolves on one thread per io_context, one name after another: a browser that opens flows
// to twenty names at once through the HTTP proxy's CONNECT (every target a name) would wait for
// each name's answer in turn, and one slow name server would hold up every other name.
#pragma once

#include "base/runtime.h"

#include <asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace vyr {

// Lookups that run at the same time at most; more wait for a free thread.
inline constexpr std::size_t RESOLVE_THREADS = 8;

struct Resolved {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code ec;
};

// The addresses of `host` (a name or a literal address) with the numeric `port`, in the system's
// order; the threads start with the first call.
awaitable<Resolved> resolve_tcp(std::string host, std::string port);

// Tests: what answers a lookup in place of the system (on a resolving thread); empty restores it.
using ResolveFn = std::function<Resolved(const std::string& host, const std::string& port)>;
void set_resolver_for_tests(ResolveFn fn);

}  // namespace vyr
