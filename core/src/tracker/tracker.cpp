/*
 * Talks to a tracker over HTTP from coroutines and converts its JSON to and from the project's
 * structs. Each request builds a URL from the normalised base and goes through send to
 * http_exchange, which runs the blocking curl call on a detached thread while the coroutine waits
 * on a timer. Thread and coroutine meet only in a shared Exchange guarded by its mutex. The answer
 * then returns to the request, which checks the status or the body and parses what it needs.
 */
#include "tracker/tracker.h"

#include "tracker/curl_api.h"
#include "tracker/json_fields.h"

#include "base/platform_win.h"
#include "base/text.h"
#include "wire/token.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>

namespace vyr {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An answer larger than this is refused rather than buffered.
constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;
// What error texts show instead of a secret carried in a URL.
constexpr std::string_view REDACTED = "***";
// Returned for an answer that is valid JSON but has no string "token", whatever the HTTP status
// was.
constexpr std::string_view RESOLVE_NO_TOKEN = "resolve: no token (код истёк или неверный)";

// Process-wide and atomic, since it may be set while requests run. Each exchange reads it once
// before starting its thread, so a change affects later exchanges only.
std::atomic<bool> g_insecure_tls{false};

// No member is required: an empty object gives a default NodeInfo, while a present member of the
// wrong type fails. All the readers run first, and the first error in list order is the one
// returned.
Result<NodeInfo> read_node_info(const json& j) {
    if (!j.is_object()) return Error("expected an object");
    NodeInfo n;
    for (Status s : {read_string(j, "host", n.host), read_port(j, "port", n.port),
                     read_string(j, "nodeId", n.nodeId), read_opt_port(j, "punch_port", n.punch_port),
                     read_opt_string(j, "external_ip", n.external_ip), read_opt_string(j, "role", n.role),
                     read_opt_string(j, "nat", n.nat)}) {
        if (!s) return s.take_error();
    }
    return n;
}

Result<PendingPunch> read_pending(const json& j) {
    if (!j.is_object()) return Error("expected an object");
    // Presence is checked separately because read_string without its required flag and read_port
    // both accept an absent member, which would leave a default in the entry.
    for (const char* name : {"from", "ip", "punch_port"}) {
        if (!j.contains(name)) return Error(fmt::format("missing member \"{}\"", name));
    }
    PendingPunch p;
    for (Status s : {read_string(j, "from", p.from), read_string(j, "ip", p.ip),
                     read_port(j, "punch_port", p.punch_port)}) {
        if (!s) return s.take_error();
    }
    return p;
}

// Parses a JSON array by passing each element to `read`. It is all or nothing: one bad element
// fails the whole list, and the error gives its index counted from 0, so a fault in the third
// entry reports "element 2".
template <typename T, typename Read>
Result<std::vector<T>> read_list(std::string_view text, std::string_view what, Read read) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return parsed.take_error().context(fmt::format("{}: bad json", what));
    if (!parsed->is_array()) return Error(fmt::format("{}: bad json: expected an array", what));
    std::vector<T> out;
    out.reserve(parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        auto item = read((*parsed)[i]);
        if (!item) {
            return item.take_error().context(fmt::format("{}: bad json: element {}", what, i));
        }
        out.push_back(std::move(*item));
    }
    return out;
}

// --- HTTP over libcurl (tracker/curl_api) ---

enum class Method { get, post };

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// Receives the body while curl runs. The flag records why a transfer was stopped, which curl's own
// result code would not tell.
struct Sink {
    std::string body;
    bool too_large = false;
};

// Curl calls this once per chunk, so the limit applies to the running total. A body of exactly
// 16777216 bytes is accepted; the chunk that would pass it is not stored. Returning a count other
// than the one offered is how a callback makes curl abort.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body.size() + n > MAX_ANSWER_BYTES) {
        sink->too_large = true;
        return 0;  // curl fails the transfer
    }
    sink->body.append(data, n);
    return n;
}

// One blocking exchange; runs on a request thread, never on the runtime's workers.
Result<HttpAnswer> perform(Method method, const std::string& url, const std::string& body,
                           bool insecure, std::chrono::milliseconds timeout) {
    // The first call may load and initialise libcurl, and doing it here keeps that work on the
    // request thread too.
    auto loaded = curl_api();
    if (!loaded) return loaded.take_error();
    const CurlApi& curl = **loaded;

    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl.easy_init(), curl.easy_cleanup);
    if (!easy) return Error("build http client");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl.slist_free_all);

    Sink sink;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    // Requests run on several threads, so curl must not use signals for its timeouts.
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Curl keeps this pointer and the sink's without copying, so both objects have to outlive
    // easy_perform.
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl.easy_setopt(h, CURLOPT_USERAGENT, "vyr_core/0.1");
    // OpenSSL brings no certificate store on Windows: verify against the system's own.
    if (platform::TLS_USES_SYSTEM_STORE)
        curl.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // Turns off both the certificate chain check and the host name check for this handle.
    if (insecure) {
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Curl copies neither the header list nor the POST data, so `headers` and `body` must stay
    // alive until the transfer ends. The size is given explicitly so that curl does not measure
    // the body with strlen.
    if (method == Method::post) {
        headers.reset(curl.slist_append(nullptr, "Content-Type: application/json"));
        curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    CURLcode rc = curl.easy_perform(h);
    // Tested before the result code, because the abort in collect_body also makes curl fail and
    // its generic write error would hide the real cause.
    if (sink.too_large) return make_error("answer larger than {} bytes", MAX_ANSWER_BYTES);
    // The error buffer holds the more detailed text but can be left empty; the generic text for
    // the code is then used.
    if (rc != CURLE_OK) {
        return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc)));
    }
    // Getting here means only that the exchange completed. A 404 or 500 is still an answer at this
    // level, and the callers judge the status.
    HttpAnswer answer;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
}

// What a request thread shares with the waiting task. The task waits on a timer that the thread
// cuts short when the result is in. When the task's frame goes away first (its runtime ended, or
// it was cancelled), it clears `wake` and the thread finishes alone without touching the runtime.
struct Exchange {
    // Guards both members below, and also the timer operations that the thread and the waiting
    // task make on each other's behalf.
    std::mutex m;
    std::optional<Result<HttpAnswer>> result;
    // Points into the coroutine frame, so it may be used only under the lock and only while not
    // null.
    asio::steady_timer* wake = nullptr;
};

// Runs perform on its own thread and suspends the coroutine until the result is in. The timer is
// set to the latest possible time, so it does not fire by itself; it serves as a signal. The time
// limit is enforced by curl inside perform.
awaitable<Result<HttpAnswer>> http_exchange(Method method, std::string url, std::string body,
                                            std::chrono::milliseconds timeout) {
    auto shared = std::make_shared<Exchange>();
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    {
        std::lock_guard lock(shared->m);
        shared->wake = &timer;
    }
    // Declared after the timer and so destroyed before it: `wake` is cleared under the lock while
    // the timer still exists. Swapping the two declarations would let the thread touch a dead
    // timer.
    struct Unhook {
        Exchange& x;
        ~Unhook() {
            std::lock_guard lock(x.m);
            x.wake = nullptr;
        }
    } unhook{*shared};

    bool insecure = tracker_insecure_tls();
    // Starting a thread can throw when the system has no resources left; that becomes an ordinary
    // error result.
    try {
        std::thread([shared, method, url, body = std::move(body), insecure, timeout] {
            auto r = perform(method, url, body, insecure, timeout);
            std::lock_guard lock(shared->m);
            // The result is stored before the wake-up and under the same lock, so a woken task
            // finds it. The lambda holds its own shared_ptr, which keeps the Exchange alive if the
            // coroutine has already gone.
            shared->result.emplace(std::move(r));
            if (shared->wake != nullptr) shared->wake->expires_at(Clock::time_point::min());
        }).detach();
    } catch (const std::system_error& e) {
        co_return Error(e.what()).context("build http client");
    }

    using Token = std::decay_t<decltype(use_nothrow)>;
    // Moving the expiry cancels a pending wait, so a normal wake-up arrives as an error code; that
    // is why `ec` is ignored and the shared state decides. A wake-up with neither a result nor a
    // cancellation simply waits again.
    for (;;) {
        // The wait starts under the lock, so the thread's wake-up cannot slip in between the
        // check and the wait.
        auto [ec] = co_await asio::async_initiate<const Token&, void(asio::error_code)>(
            [&](auto handler) {
                std::lock_guard lock(shared->m);
                // The thread finished before this wait began, so its wake-up had no wait to cut
                // short; an expiry in the past makes the new wait complete at once.
                if (shared->result) timer.expires_at(Clock::time_point::min());
                timer.async_wait(std::move(handler));
            },
            use_nothrow);
        (void)ec;
        {
            // The block ends the lock before the next co_await, so the mutex is not held across a
            // suspension. The result is looked at before cancellation, so a finished answer wins
            // when both have happened.
            std::lock_guard lock(shared->m);
            if (shared->result) co_return std::move(*shared->result);
        }
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return Error("cancelled");
    }
}

// The URL as error texts show it: the value of a "secret" query parameter is hidden.
std::string redact_url(std::string_view url) {
    // Rebuilds the query part by part, keeping order and separators: "/pending?node=a&secret=b"
    // becomes "/pending?node=a&secret=***". A URL without '?' is returned unchanged.
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, q + 1));
    std::string_view query = url.substr(q + 1);
    bool first = true;
    while (true) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        if (part.starts_with("secret=")) {
            out += "secret=";
            out += REDACTED;
        } else {
            out += part;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// Sends the request; a transport failure comes back wrapped as "GET url" / "POST url".
awaitable<Result<HttpAnswer>> send(std::chrono::milliseconds timeout, Method method, std::string url,
                                   std::string body = {}) {
    // The URL is copied and not moved, as the error text below still needs it.
    auto answer = co_await http_exchange(method, url, std::move(body), timeout);
    if (!answer) {
        co_return answer.take_error().context(
            fmt::format("{} {}", method == Method::get ? "GET" : "POST", redact_url(url)));
    }
    co_return answer;
}

// Only 2xx counts, so a redirect such as 302 is reported as a failure.
bool success(long status) { return status >= 200 && status <= 299; }

// `sep` is '?' when the secret opens the query and '&' when it follows another parameter. No
// secret gives an empty string, so the result can be appended unconditionally; a present but empty
// one still yields "secret=".
std::string query_secret(char sep, const std::optional<std::string>& secret) {
    if (!secret) return {};
    return fmt::format("{}secret={}", sep, percent_encode(*secret));
}

}  // namespace

// --- pure helpers ---

std::string normalize_tracker_base(std::string_view base) {
    std::string_view t = trim(base);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
    return "http://" + std::string(t);
}

std::string percent_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Made unsigned first, because std::isalnum is undefined for negative values and the
        // shifts below need 0-255. A slash, 0x2F, splits into 2 and 15 and comes out as "%2F".
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0f]);
        }
    }
    return out;
}

// The ordered type writes members in the order they are assigned here. These names must match
// those in read_node_info, whose optional readers accept null.
std::string node_list_json(const std::vector<NodeInfo>& nodes) {
    ordered_json arr = ordered_json::array();
    for (const auto& n : nodes) {
        ordered_json o;
        o["host"] = n.host;
        o["port"] = n.port;
        o["nodeId"] = n.nodeId;
        o["punch_port"] = json_or_null(n.punch_port);
        o["external_ip"] = json_or_null(n.external_ip);
        o["role"] = json_or_null(n.role);
        o["nat"] = json_or_null(n.nat);
        arr.push_back(std::move(o));
    }
    return dump_json(arr);
}

// Writes the three members that read_pending insists on, so the names in both have to change
// together.
std::string pending_list_json(const std::vector<PendingPunch>& list) {
    ordered_json arr = ordered_json::array();
    for (const auto& p : list) {
        ordered_json o;
        o["from"] = p.from;
        o["ip"] = p.ip;
        o["punch_port"] = p.punch_port;
        arr.push_back(std::move(o));
    }
    return dump_json(arr);
}

// The secret travels inside this body, so tracker_register adds none to its URL.
std::string register_body_json(const RegisterBody& b) {
    ordered_json o;
    o["nodeId"] = b.nodeId;
    o["host"] = b.host;
    o["port"] = b.port;
    o["punch_port"] = b.punch_port;
    o["external_ip"] = b.external_ip;
    o["secret"] = json_or_null(b.secret);
    o["role"] = b.role;
    o["nat"] = b.nat;
    return dump_json(o);
}

Result<std::vector<NodeInfo>> parse_node_list(std::string_view text) {
    return read_list<NodeInfo>(text, "node list", read_node_info);
}

Result<std::vector<PendingPunch>> parse_pending_list(std::string_view text) {
    return read_list<PendingPunch>(text, "pending list", read_pending);
}

void set_tracker_insecure_tls(bool on) { g_insecure_tls.store(on); }
bool tracker_insecure_tls() { return g_insecure_tls.load(); }

// --- the requests ---

awaitable<Status> tracker_register(std::string base, RegisterBody body,
                                   std::chrono::milliseconds timeout) {
    std::string url = normalize_tracker_base(base) + "/register";
    auto answer = co_await send(timeout, Method::post, url, register_body_json(body));
    if (!answer) co_return answer.take_error();
    if (!success(answer->status)) {
        co_return make_error("tracker rejected register: HTTP {}", answer->status);
    }
    co_return Status{};
}

awaitable<Result<std::vector<NodeInfo>>> tracker_nodes(std::string base,
                                                       std::optional<std::string> secret,
                                                       std::chrono::milliseconds timeout) {
    std::string url = normalize_tracker_base(base) + "/nodes" + query_secret('?', secret);
    auto answer = co_await send(timeout, Method::get, url);
    if (!answer) co_return answer.take_error();
    if (!success(answer->status)) co_return make_error("tracker /nodes: HTTP {}", answer->status);
    co_return parse_node_list(answer->body);
}

awaitable<Result<std::vector<PendingPunch>>> tracker_pending(std::string base, std::string node_id,
                                                             std::optional<std::string> secret,
                                                             std::chrono::milliseconds timeout) {
    // The node id already opens the query, so the secret is joined with '&'. The id is encoded so
    // that characters such as '&' in it cannot split the query.
    std::string url = normalize_tracker_base(base) + "/pending?node=" + percent_encode(node_id) +
                      query_secret('&', secret);
    auto answer = co_await send(timeout, Method::get, url);
    if (!answer) co_return answer.take_error();
    if (!success(answer->status)) co_return make_error("tracker /pending: HTTP {}", answer->status);
    co_return parse_pending_list(answer->body);
}

awaitable<Status> tracker_punch(std::string base, std::optional<std::string> secret,
                                std::string own_id, std::string target_id,
                                std::chrono::milliseconds timeout) {
    // Though this is a POST, the secret goes in the query; the body carries only the two ids.
    std::string url = normalize_tracker_base(base) + "/punch" + query_secret('?', secret);
    ordered_json body;
    body["from"] = own_id;
    body["to"] = target_id;
    auto answer = co_await send(timeout, Method::post, url, dump_json(body));
    if (!answer) co_return answer.take_error();
    if (!success(answer->status)) co_return make_error("tracker /punch: HTTP {}", answer->status);
    co_return Status{};
}

awaitable<Result<std::string>> tracker_claim(std::string base, std::string token,
                                             std::optional<std::string> secret,
                                             std::chrono::milliseconds timeout) {
    std::string url = normalize_tracker_base(base) + "/claim";
    ordered_json body;
    body["token"] = token;
    // The member is written even without a secret, as null.
    body["secret"] = secret ? ordered_json(*secret) : ordered_json(nullptr);
    auto answer = co_await send(timeout, Method::post, url, dump_json(body));
    if (!answer) co_return answer.take_error();
    // The status is not examined: the body decides.
    json j = json::parse(answer->body, nullptr, false);
    // Parsing runs with exceptions turned off, so malformed text shows up as a discarded value.
    if (j.is_discarded()) co_return Error("claim: bad json");
    // The order matters: contains() must come before operator[], which would insert a missing key
    // into this non-const object.
    if (!j.is_object() || !j.contains("code") || !j["code"].is_string()) {
        co_return Error("claim: no code in response");
    }
    co_return j["code"].get<std::string>();
}

awaitable<Result<std::string>> tracker_resolve(std::string base, std::string code,
                                               std::optional<std::string> secret,
                                               std::chrono::milliseconds timeout) {
    // The code is normalised first and encoded second, so the normaliser sees the characters as
    // given and not their percent escapes.
    std::string url = normalize_tracker_base(base) + "/resolve?code=" +
                      percent_encode(normalize_short_code(code)) + query_secret('&', secret);
    auto answer = co_await send(timeout, Method::get, url);
    if (!answer) co_return answer.take_error();
    // The status is not examined: the body decides.
    json j = json::parse(answer->body, nullptr, false);
    if (j.is_discarded()) co_return Error("resolve: bad json");
    if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) {
        co_return Error(std::string(RESOLVE_NO_TOKEN));
    }
    co_return j["token"].get<std::string>();
}

}  // namespace vyr
