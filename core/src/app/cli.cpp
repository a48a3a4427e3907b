#include "app/cli.h"

#include "base/output.h"
#include "base/platform_env.h"
#include "wire/token.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

namespace vyr {

namespace {

constexpr std::string_view PROGRAM_NAME = "vyr_core";
constexpr std::string_view BANNER_TITLE = "=== VYR Core v0.1 ===";
constexpr std::string_view BANNER_HINT = "[INFO] Use --mode host, --token <b64> or --socks-exit <addr>.";
constexpr std::size_t SHORT_ID_CHARS = 8;
// The side host of --serve-host always announces this SOCKS port, whatever --socks-port says.
constexpr std::uint16_t SIDE_HOST_SOCKS_PORT = 10500;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NOT_AVAILABLE = 1;
constexpr int EXIT_FATAL = 1;

ProcessSwitches& switches() {
    static ProcessSwitches s;
    return s;
}

// Decimal only ("+" allowed), within 0..max. CLI11's own conversion would also take hex and
// octal ("0100" as 64); the value is rewritten to plain decimal before it gets there.
CLI::Validator decimal_up_to(std::uint64_t max) {
    return CLI::Validator(
        [max](std::string& input) -> std::string {
            std::string_view digits = input;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            bool all_digits = !digits.empty() && end == digits.data() + digits.size();
            if (!all_digits || ec == std::errc::invalid_argument)
                return "expected a decimal number 0.." + std::to_string(max) + ", got '" + input + "'";
            if (ec == std::errc::result_out_of_range || value > max)
                return "value " + input + " is out of range 0.." + std::to_string(max);
            input = std::to_string(value);
            return std::string();
        },
        "", "decimal");
}

void define_options(CLI::App& app, Args& a) {
    const auto u16 = decimal_up_to(std::numeric_limits<std::uint16_t>::max());
    const auto u64 = decimal_up_to(std::numeric_limits<std::uint64_t>::max());
    auto flag = [&app](const char* name, bool& field, const std::string& help = "") {
        // A flag takes no value: "--flag=false" is an error, not a way to switch it off.
        return app.add_flag(name, field, help)->disable_flag_override();
    };

    app.add_option("--mode", a.mode)->type_name("MODE")->capture_default_str();
    app.add_option("--token", a.token)->type_name("TOKEN");
    app.add_option("--port", a.port)->type_name("PORT")->transform(u16)->capture_default_str();
    app.add_option("--socks-port", a.socks_port)->type_name("SOCKS_PORT")->transform(u16)->capture_default_str();
    app.add_option("--tracker-host", a.tracker_host)->type_name("TRACKER_HOST");
    app.add_option("--hello-probe", a.hello_probe)->type_name("HELLO_PROBE");
    app.add_option("--socks-exit", a.socks_exit)->type_name("SOCKS_EXIT");
    app.add_option("--secret", a.secret)->type_name("SECRET");
    app.add_option("--node-id", a.node_id)->type_name("NODE_ID")->capture_default_str();
    app.add_option("--udp-http", a.udp_http)->type_name("UDP_HTTP");
    app.add_option("--socks-serve", a.socks_serve)->type_name("SOCKS_SERVE")->transform(u16);
    app.add_option("--socks-bind", a.socks_bind,
                   "[B21] адрес прослушивания прокси: 127.0.0.1 или 0.0.0.0 (LAN)")
        ->type_name("SOCKS_BIND")
        ->capture_default_str();
    flag("--accept-any-punch", a.accept_any_punch,
         "[B24] принимать PUNCH_REQ от неизвестных пиров (сценарии без трекера)");
    flag("--serve-host", a.serve_host,
         "[B34] Быть одновременно клиентом и хостом: поднять листенер рядом с туннелем");
    app.add_option("--serve-port", a.serve_port, "[B34] Порт хост-листенера в режиме --serve-host")
        ->type_name("SERVE_PORT")
        ->transform(u16)
        ->capture_default_str();
    app.add_option("--peer", a.peer, "[B26] Подключиться к узлу напрямую: ID@IP:PORT (вместо токена)")
        ->type_name("PEER");
    app.add_option("--code", a.code, "[B24] Подключиться по короткому коду с трекера")->type_name("CODE");
    flag("--publish-code", a.publish_code, "[B24] Опубликовать короткий код для этого токена (режим host)");
    flag("--list-nodes", a.list_nodes, "[B32] Напечатать список узлов с трекера (JSON) и выйти — для ПК-GUI");
    flag("--prefer-tcp", a.prefer_tcp);
    flag("--no-register", a.no_register);
    app.add_option("--advertise", a.advertise,
                   "Advertise this IP in the invite token (use 127.0.0.1 for local tests)")
        ->type_name("ADVERTISE");
    app.add_option("--signal-port", a.signal_port,
                   "Host: TCP signalling port (exposed via a tunnel) that accepts guest addresses")
        ->type_name("SIGNAL_PORT")
        ->transform(u16);
    app.add_option("--signal", a.signal, "Guest: send my external address to this TCP address before punching")
        ->type_name("SIGNAL");
    flag("--insecure-tls", a.insecure_tls, "Accept self-signed TLS certificates (local tests only)");
    app.add_option("--tracker-probe", a.tracker_probe,
                   "Probe a tracker URL over HTTP/HTTPS and exit: --tracker-probe " + std::string(DEFAULT_TRACKER_URL))
        ->type_name("TRACKER_PROBE");
    app.add_option("--punch-timeout", a.punch_timeout, "Guest: how long to keep punching (seconds)")
        ->type_name("PUNCH_TIMEOUT")
        ->transform(u64)
        ->capture_default_str();
    // Each occurrence adds exactly one entry, in the order given.
    app.add_option("--punch-peer", a.punch_peer, "Host: punch this peer address periodically (opens our NAT filter)")
        ->type_name("PUNCH_PEER")
        ->allow_extra_args(false)
        ->take_all();
    flag("--reflexive", a.reflexive,
         "[B16.1d] Reflexive keeper: хост сам держит CGNAT-дыру для известных пиров");
    flag("--no-reflexive", a.no_reflexive, "[B16.1d] Явно выключить reflexive keeper (диагностика)");

    // The relay. The check names the expected form only: the value holds a password.
    app.add_option("--relay", a.relay,
                   "Relay through this TURN server when no direct path comes up: turn://USER:PASS@HOST:PORT")
        ->type_name("RELAY")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                if (v.rfind("turn://", 0) == 0 && v.find('@') != std::string::npos) return {};
                return "must be turn://USER:PASS@HOST:PORT";
            },
            "turn://USER:PASS@HOST:PORT", "relay URL"));

    // For tests only, so left out of the help (an empty group hides an option).
    app.add_option("--keeper-period-ms", a.keeper_period_ms)->transform(u64)->group("");
    app.add_option("--pending-period-ms", a.pending_period_ms)->transform(u64)->group("");
}

// Closes the help text: how to hand the secret over without showing it to other users.
constexpr std::string_view HELP_FOOTER =
    "The network secret can also be given in the environment variable VYR_SECRET, which is read\n"
    "once at start and then removed; --secret stays for commands typed by hand, but its value is\n"
    "visible to every local user in the process list. --secret wins when both are given.";

void configure_app(CLI::App& app) {
    app.name(std::string(PROGRAM_NAME));
    app.footer(std::string(HELP_FOOTER));
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        return "error: " + std::string(e.what()) + "\n\nUsage: " + failed->get_name() +
               " [OPTIONS]\n\nFor more information, try '--help'.\n";
    });
}

// Characters, not bytes, of a UTF-8 text.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n;
}

int not_available(std::string_view what) {
    say_err("[INFO] {} is not available in this build yet", what);
    return EXIT_NOT_AVAILABLE;
}

// --serve-host: a host of its own beside the guest, on its own thread, never joined; it ends with
// the process. False when the thread cannot be started.
bool start_side_host(const Args& args, const ModeHandlers& handlers) {
    say("[HOST] --serve-host: листенер на порту {} (узел {})", args.serve_port,
        std::string_view(args.node_id).substr(0, SHORT_ID_CHARS));
    if (!handlers.host) {
        not_available("host mode");
        return true;
    }
    try {
        std::thread([host = handlers.host, params = side_host_params(args)] { host(params); }).detach();
    } catch (const std::system_error& e) {
        say_err("fatal: cannot start the --serve-host thread: {}", e.what());
        return false;
    }
    return true;
}

// The guest flow of the code, token and peer modes, with the side host first when asked for.
int run_guest(std::string token_text, const Args& args, const ModeHandlers& handlers) {
    if (args.serve_host && !start_side_host(args, handlers)) return EXIT_FATAL;
    if (!handlers.guest) return not_available("guest mode");
    return handlers.guest(std::move(token_text), args);
}

int run_mode(const Args& args, const ModeHandlers& h) {
    switch (select_mode(args)) {
        case Mode::tracker_probe:
            if (!h.tracker_probe) return not_available("tracker probe");
            return h.tracker_probe(*args.tracker_probe);
        case Mode::host: {
            HostParams params = host_params(args);
            say("[REFLEXIVE] {}", params.reflexive ? "enabled" : "disabled");
            if (!h.host) return not_available("host mode");
            return h.host(std::move(params));
        }
        case Mode::tracker:
            if (!h.tracker) return not_available("tracker server");
            return h.tracker(args.port, args.secret);
        case Mode::list_nodes:
            if (!h.list_nodes) return not_available("node list");
            return h.list_nodes(tracker_url(args), args.secret);
        case Mode::hello_probe:
            if (!h.hello_probe) return not_available("hello probe");
            return h.hello_probe(*args.hello_probe, args.secret);
        case Mode::code: {
            if (!h.resolve_code) return not_available("short code resolution");
            auto token = h.resolve_code(tracker_url(args), args.secret, *args.code);
            if (!token) {
                say("[CODE] не удалось получить токен по коду {}: {:#}", *args.code, token.error());
                return 0;
            }
            say("[CODE] {} -> токен получен ({} симв.)", *args.code, char_count(*token));
            return run_guest(std::move(*token), args, h);
        }
        case Mode::token:
            return run_guest(*args.token, args, h);
        case Mode::peer: {
            auto text = peer_token_text(args);
            if (!text) {
                say("[PEER] bad spec {}: {:#}", *args.peer, text.error());
                return 0;
            }
            say("[PEER] direct connect: {}", *args.peer);
            return run_guest(std::move(*text), args, h);
        }
        case Mode::socks_exit:
            if (!h.socks_exit) return not_available("TCP exit proxy");
            return h.socks_exit(ExitProxyParams{*args.socks_exit, args.socks_port, args.node_id, args.secret,
                                                args.socks_bind});
        case Mode::banner:
            say("{}", BANNER_TITLE);
            say("Mode: {}", args.mode);
            say("Port: {}", args.port);
            say("Socks Port: {}", args.socks_port);
            say("{}", BANNER_HINT);
            return 0;
    }
    return 0;
}

}  // namespace

const ProcessSwitches& process_switches() { return switches(); }

ParseResult parse_args(const std::vector<std::string>& argv, std::optional<std::string> env_secret) {
    Args args;
    CLI::App app;
    configure_app(app);
    define_options(app, args);

    std::vector<const char*> raw;
    raw.reserve(argv.size() + 1);
    if (argv.empty()) raw.push_back(PROGRAM_NAME.data());
    for (const auto& a : argv) raw.push_back(a.c_str());

    ParseResult result;
    try {
        app.parse(static_cast<int>(raw.size()), raw.data());
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        int code = app.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        result.status = code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : EXIT_USAGE;
        return result;
    }
    if (!args.secret && env_secret && !env_secret->empty()) args.secret = std::move(env_secret);
    result.args = std::move(args);
    return result;
}

std::string help_text() {
    Args args;
    CLI::App app;
    configure_app(app);
    define_options(app, args);
    return app.help();
}

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::tracker_probe: return "tracker probe";
        case Mode::host: return "host";
        case Mode::tracker: return "tracker";
        case Mode::list_nodes: return "list nodes";
        case Mode::hello_probe: return "hello probe";
        case Mode::code: return "code";
        case Mode::token: return "token";
        case Mode::peer: return "peer";
        case Mode::socks_exit: return "socks exit";
        case Mode::banner: return "banner";
    }
    return "?";
}

Mode select_mode(const Args& a) {
    if (a.tracker_probe) return Mode::tracker_probe;
    // Compared exactly: "Host" is not the host mode.
    if (a.mode == "host") return Mode::host;
    if (a.mode == "tracker") return Mode::tracker;
    if (a.list_nodes) return Mode::list_nodes;
    if (a.hello_probe) return Mode::hello_probe;
    if (a.code) return Mode::code;
    if (a.token) return Mode::token;
    if (a.peer) return Mode::peer;
    if (a.socks_exit) return Mode::socks_exit;
    return Mode::banner;
}

bool reflexive_keeper_on(const Args& a) { return a.reflexive && !a.no_reflexive; }

std::string tracker_url(const Args& a) { return a.tracker_host.value_or(std::string(DEFAULT_TRACKER_URL)); }

HostParams host_params(const Args& a) {
    HostParams p;
    p.port = a.port;
    p.node_id = a.node_id;
    p.secret = a.secret;
    p.tracker_url = a.tracker_host;
    p.no_register = a.no_register;
    p.socks_port = a.socks_port;
    p.advertise = a.advertise;
    p.punch_peers = a.punch_peer;
    p.signal_port = a.signal_port;
    p.reflexive = reflexive_keeper_on(a);
    p.publish_code = a.publish_code;
    p.relay = a.relay;
    p.keeper_period_ms = a.keeper_period_ms;
    p.pending_period_ms = a.pending_period_ms;
    return p;
}

HostParams side_host_params(const Args& a) {
    HostParams p;
    p.port = a.serve_port;
    p.node_id = a.node_id;
    p.secret = a.secret;
    p.tracker_url = a.tracker_host;
    p.no_register = false;
    p.socks_port = SIDE_HOST_SOCKS_PORT;
    p.reflexive = true;  // regardless of --no-reflexive
    p.publish_code = false;
    return p;
}

Result<std::string> peer_token_text(const Args& a) {
    auto token = token_from_peer_spec(*a.peer, a.secret, a.socks_port);
    if (!token) return token.take_error();
    return encode_token(*token);
}

int run_main(const std::vector<std::string>& argv, const ModeHandlers& handlers,
             std::optional<std::string> env_secret) {
    ParseResult parsed = parse_args(argv, std::move(env_secret));
    if (!parsed.args) {
        if (!parsed.out.empty()) std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
        if (!parsed.err.empty()) std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        return parsed.status;
    }
    const Args& args = *parsed.args;

    // The tracker probe runs before the switches: neither is set nor announced for it.
    if (!args.tracker_probe) {
        if (args.accept_any_punch) {
            switches().accept_any_punch = true;
            say("[PUNCH] --accept-any-punch: unknown peers are accepted (less secure)");
        }
        if (args.insecure_tls) {
            switches().insecure_tls = true;
            say("[TRACKER] insecure TLS enabled (self-signed certs accepted)");
        }
        if (handlers.switches_set) handlers.switches_set(switches());
    }
    return run_mode(args, handlers);
}

int run_main(int argc, char** argv, const ModeHandlers& handlers) {
    // Taken before anything else runs, so no thread or child of ours sees it in the environment.
    auto env_secret = platform::take_env(SECRET_ENV_VAR);
    std::vector<std::string> args(argv, argv + argc);
    return run_main(args, handlers, std::move(env_secret));
}

}  // namespace vyr
