#include "app/cli.h"

#include "testing/test_support.h"
#include "wire/token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>

namespace vyr {
namespace {

using namespace std::chrono_literals;

const std::string ID = "11111111-2222-3333-4444-555555555555";

const std::vector<std::string> BANNER = {
    "=== VYR Core v0.1 ===",
    "Mode: full",
    "Port: 9443",
    "Socks Port: 10500",
    "[INFO] Use --mode host, --token <b64> or --socks-exit <addr>.",
};

test::RunResult run_core(std::vector<std::string> args) {
    args.insert(args.begin(), test::core_path());
    return test::run(args, 20s);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// --- the real program ---

TEST(CoreProgram, WithoutOptionsPrintsExactlyTheBanner) {
    auto r = run_core({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out_lines(), BANNER);
    EXPECT_EQ(r.err, "");
}

TEST(CoreProgram, ModeTextIsComparedExactly) {
    auto r = run_core({"--mode", "Host", "--port", "1", "--socks-port", "+02"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out_lines(), (std::vector<std::string>{BANNER[0], "Mode: Host", "Port: 1", "Socks Port: 2", BANNER[4]}));
}

TEST(CoreProgram, CommandLineErrorsExitWith2AndUsageOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--serve-port", "-1"},
        {"--signal-port", "0x10"},
        {"--punch-timeout", "18446744073709551616"},
        {"--token"},
        {"--no-such-option"},
        {"positional"},
        {"-p", "1"},
        {"--punch-peer", "A", "B"},
        {"--accept-any-punch=false"},
    };
    for (const auto& args : cases) {
        auto r = run_core(args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_NE(r.err.find("Usage: vyr_core [OPTIONS]"), std::string::npos) << args[0] << ": " << r.err;
    }
    auto port = run_core({"--port", "70000"});
    EXPECT_NE(port.err.find("70000"), std::string::npos) << port.err;
}

TEST(CoreProgram, HelpListsEveryOptionWithItsValueNameAndHelpText) {
    struct Option { const char* name; const char* value_name; const char* help; };
    const Option options[] = {
        {"--mode", "MODE", nullptr},
        {"--token", "TOKEN", nullptr},
        {"--port", "PORT", nullptr},
        {"--socks-port", "SOCKS_PORT", nullptr},
        {"--tracker-host", "TRACKER_HOST", nullptr},
        {"--hello-probe", "HELLO_PROBE", nullptr},
        {"--socks-exit", "SOCKS_EXIT", nullptr},
        {"--secret", "SECRET", nullptr},
        {"--node-id", "NODE_ID", nullptr},
        {"--udp-http", "UDP_HTTP", nullptr},
        {"--socks-serve", "SOCKS_SERVE", nullptr},
        {"--socks-bind", "SOCKS_BIND", "[B21] адрес прослушивания прокси: 127.0.0.1 или 0.0.0.0 (LAN)"},
        {"--accept-any-punch", nullptr, "[B24] принимать PUNCH_REQ от неизвестных пиров (сценарии без трекера)"},
        {"--serve-host", nullptr, "[B34] Быть одновременно клиентом и хостом: поднять листенер рядом с туннелем"},
        {"--serve-port", "SERVE_PORT", "[B34] Порт хост-листенера в режиме --serve-host"},
        {"--peer", "PEER", "[B26] Подключиться к узлу напрямую: ID@IP:PORT (вместо токена)"},
        {"--code", "CODE", "[B24] Подключиться по короткому коду с трекера"},
        {"--publish-code", nullptr, "[B24] Опубликовать короткий код для этого токена (режим host)"},
        {"--list-nodes", nullptr, "[B32] Напечатать список узлов с трекера (JSON) и выйти — для ПК-GUI"},
        {"--prefer-tcp", nullptr, nullptr},
        {"--no-register", nullptr, nullptr},
        {"--advertise", "ADVERTISE", "Advertise this IP in the invite token (use 127.0.0.1 for local tests)"},
        {"--signal-port", "SIGNAL_PORT", "Host: TCP signalling port (exposed via a tunnel) that accepts guest addresses"},
        {"--signal", "SIGNAL", "Guest: send my external address to this TCP address before punching"},
        {"--insecure-tls", nullptr, "Accept self-signed TLS certificates (local tests only)"},
        {"--tracker-probe", "TRACKER_PROBE", "Probe a tracker URL over HTTP/HTTPS and exit: --tracker-probe https://"},
        {"--punch-timeout", "PUNCH_TIMEOUT", "Guest: how long to keep punching (seconds)"},
        {"--punch-peer", "PUNCH_PEER", "Host: punch this peer address periodically (opens our NAT filter)"},
        {"--reflexive", nullptr, "[B16.1d] Reflexive keeper: хост сам держит CGNAT-дыру для известных пиров"},
        {"--no-reflexive", nullptr, "[B16.1d] Явно выключить reflexive keeper (диагностика)"},
    };
    auto r = run_core({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: vyr_core [OPTIONS]"), std::string::npos) << r.out;
    // The periods for tests are parsed, never offered.
    EXPECT_EQ(r.out.find("--keeper-period-ms"), std::string::npos);
    EXPECT_EQ(r.out.find("--pending-period-ms"), std::string::npos);
    EXPECT_NE(r.out.find("-h,--help"), std::string::npos);
    for (const auto& o : options) {
        std::string head = o.value_name ? std::string(o.name) + " " + o.value_name : std::string(o.name) + " ";
        EXPECT_NE(r.out.find("  " + head), std::string::npos) << head;
        if (o.help) {
            EXPECT_NE(r.out.find(o.help), std::string::npos) << o.help;
        }
    }
    // The probe's example is an https URL ending in /api/v1.
    auto at = r.out.find("--tracker-probe https://");
    ASSERT_NE(at, std::string::npos);
    auto end = r.out.find_first_of(" \n", at + 16);
    EXPECT_TRUE(r.out.substr(at, end - at).ends_with("/api/v1")) << r.out.substr(at, end - at);
    EXPECT_EQ(run_core({"-h"}).out, r.out);
    // The other way to pass the secret, and why.
    EXPECT_NE(r.out.find("environment variable VYR_SECRET"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--secret stays for commands typed by hand"), std::string::npos) << r.out;
}

TEST(CoreProgram, BadPeerSpecIsReportedOnStandardOutput) {
    auto r = run_core({"--peer", "abc"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out_lines(), (std::vector<std::string>{"[PEER] bad spec abc: peer spec must be ID@IP:PORT"}));
    auto port = run_core({"--peer", ID + "@1.2.3.4:70000"});
    ASSERT_EQ(port.out_lines().size(), 1u);
    EXPECT_TRUE(port.out_lines()[0].starts_with("[PEER] bad spec " + ID + "@1.2.3.4:70000: bad peer port: "))
        << port.out;
}

TEST(CoreProgram, NoticesPrecedeTheModeAndAreSkippedForTheTrackerProbe) {
    auto r = run_core({"--insecure-tls", "--accept-any-punch"});
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> expected = {"[PUNCH] --accept-any-punch: unknown peers are accepted (less secure)",
                                         "[TRACKER] insecure TLS enabled (self-signed certs accepted)"};
    expected.insert(expected.end(), BANNER.begin(), BANNER.end());
    EXPECT_EQ(r.out_lines(), expected);

    // Nothing listens on the port, so the probe fails at once; only its own outcome is printed.
    const std::string url = fmt::format("http://127.0.0.1:{}/api/v1", test::free_tcp_port());
    auto probe = run_core({"--tracker-probe", url, "--insecure-tls", "--accept-any-punch", "--mode", "host"});
    EXPECT_EQ(probe.exit_code, 0);
    const std::string all = probe.out + probe.err;
    EXPECT_EQ(all.find("insecure TLS"), std::string::npos) << all;
    EXPECT_EQ(all.find("[PUNCH]"), std::string::npos) << all;
    EXPECT_EQ(all.find("[REFLEXIVE]"), std::string::npos) << all;
    EXPECT_EQ(all.find("=== VYR Core"), std::string::npos) << all;
}

// --- parsing ---

Args parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "vyr_core");
    auto r = parse_args(args);
    EXPECT_TRUE(r.args.has_value()) << r.err;
    return r.args.value_or(Args{});
}

TEST(ParseArgs, DefaultsMatchTheOptionTable) {
    Args a = parsed({});
    EXPECT_EQ(a.mode, "full");
    EXPECT_EQ(a.port, 9443);
    EXPECT_EQ(a.socks_port, 10500);
    EXPECT_EQ(a.serve_port, 9444);
    EXPECT_EQ(a.node_id, "22222222-3333-4444-5555-666666666666");
    EXPECT_EQ(a.socks_bind, "127.0.0.1");
    EXPECT_EQ(a.punch_timeout, 20u);
    EXPECT_TRUE(a.reflexive);
    EXPECT_FALSE(a.no_reflexive || a.accept_any_punch || a.serve_host || a.list_nodes || a.insecure_tls);
    EXPECT_FALSE(a.token || a.secret || a.peer || a.code || a.socks_serve || a.signal_port || a.tracker_probe);
    EXPECT_TRUE(a.punch_peer.empty());
}

TEST(ParseArgs, ReadsValuesFlagsAndRepeatedPunchPeers) {
    Args a = parsed({"--punch-peer", "A", "--mode=host", "--punch-peer", "B", "--port", "+0100", "--socks-serve",
                     "1080", "--signal-port", "0", "--secret", "", "--punch-timeout", "18446744073709551615",
                     "--reflexive", "--no-reflexive", "--serve-host", "--token", "t o k"});
    EXPECT_EQ(a.punch_peer, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(a.mode, "host");
    EXPECT_EQ(a.port, 100);  // decimal, not octal
    EXPECT_EQ(a.socks_serve, 1080);
    EXPECT_EQ(a.signal_port, 0);
    EXPECT_EQ(a.secret, "");  // an empty secret is still a secret
    EXPECT_EQ(a.punch_timeout, 18446744073709551615u);
    EXPECT_TRUE(a.reflexive && a.no_reflexive && a.serve_host);
    EXPECT_EQ(a.token, "t o k");
}

TEST(ParseArgs, SecretFromTheEnvironmentUnlessTheCommandLineGivesOne) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;
        std::optional<std::string> secret;
    };
    const Case cases[] = {
        {{}, "from-env", "from-env"},
        {{"--secret", "typed"}, "from-env", "typed"},
        {{"--secret", ""}, "from-env", ""},  // typed, even empty, wins
        {{}, "", std::nullopt},              // an empty variable is no secret
        {{}, std::nullopt, std::nullopt},
        {{"--secret", "typed"}, std::nullopt, "typed"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"vyr_core"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = parse_args(argv, c.env);
        ASSERT_TRUE(r.args.has_value()) << r.err;
        EXPECT_EQ(r.args->secret, c.secret) << c.env.value_or("(unset)");
    }
}

TEST(ParseArgs, ThePeriodsForTestsReachTheHostParameters) {
    EXPECT_EQ(host_params(parsed({"--mode", "host"})).keeper_period_ms, std::nullopt);
    EXPECT_EQ(host_params(parsed({"--mode", "host", "--keeper-period-ms", "200"})).keeper_period_ms, 200u);
    EXPECT_EQ(parse_args({"vyr_core", "--keeper-period-ms", "x"}).status, 2);
    EXPECT_EQ(host_params(parsed({"--mode", "host"})).pending_period_ms, std::nullopt);
    EXPECT_EQ(host_params(parsed({"--mode", "host", "--pending-period-ms", "100"})).pending_period_ms, 100u);
    EXPECT_EQ(parse_args({"vyr_core", "--pending-period-ms", "x"}).status, 2);
}

TEST(ParseArgs, HelpAndErrorsCarryTheirExitStatus) {
    auto help = parse_args({"vyr_core", "--help"});
    EXPECT_FALSE(help.args.has_value());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vyr_core [OPTIONS]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  --punch-timeout PUNCH_TIMEOUT"), std::string::npos) << help.out;
    auto bad = parse_args({"vyr_core", "--port", "65536"});
    EXPECT_FALSE(bad.args.has_value());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Usage: vyr_core [OPTIONS]"), std::string::npos);
}

// --- the secret in the environment, with real processes ---
#ifndef _WIN32  // the check reads the running node's /proc entries: Linux only

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts a child with VYR_SECRET set for it only.
std::unique_ptr<test::Child> child_with_secret(const std::vector<std::string>& argv, const char* secret) {
    ::setenv(SECRET_ENV_VAR, secret, 1);
    auto child = std::make_unique<test::Child>(argv);
    ::unsetenv(SECRET_ENV_VAR);
    return child;
}

test::RunResult run_with_secret(const std::vector<std::string>& argv, const char* secret) {
    ::setenv(SECRET_ENV_VAR, secret, 1);
    auto r = test::run(argv, 20s);
    ::unsetenv(SECRET_ENV_VAR);
    return r;
}

TEST(CoreProgram, SecretInTheEnvironmentIsUsedAndLeavesNoTraceInTheProcess) {
    const char* secret = "env-secret-5f1c";
    auto tracker = child_with_secret({test::core_path(), "--mode", "tracker", "--port", "0"}, secret);
    auto listening = tracker->wait_for("[TRACKER] listening on 0.0.0.0:", 20s);
    ASSERT_TRUE(listening) << tracker->text();
    EXPECT_NE(listening->find("(secret: on)"), std::string::npos) << *listening;
    const std::string marker = "0.0.0.0:";
    auto port = listening->substr(listening->find(marker) + marker.size());
    port = port.substr(0, port.find(' '));
    const std::string url = "http://127.0.0.1:" + port;

    // Neither the command line nor the environment of the running node shows it.
    const std::string proc = "/proc/" + std::to_string(tracker->pid());
    auto cmdline = file_text(proc + "/cmdline");
    auto environ_text = file_text(proc + "/environ");
    ASSERT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(environ_text.find(secret), std::string::npos);
    EXPECT_EQ(environ_text.find("VYR_SECRET="), std::string::npos);

    // The tracker holds the secret: a node list with it is served, one without it is refused.
    auto with = run_with_secret({test::core_path(), "--list-nodes", "--tracker-host", url}, secret);
    EXPECT_EQ(with.exit_code, 0) << with.err;
    EXPECT_EQ(with.out, "[]\n");
    auto without = test::run({test::core_path(), "--list-nodes", "--tracker-host", url}, 20s);
    EXPECT_EQ(without.exit_code, 1) << without.out;
    auto wrong = run_with_secret({test::core_path(), "--list-nodes", "--tracker-host", url, "--secret", "typed"},
                                 secret);
    EXPECT_EQ(wrong.exit_code, 1) << "--secret on the command line wins";
}
#endif  // !_WIN32

// --- mode selection ---

TEST(SelectMode, FirstApplicableModeWins) {
    struct Case { std::vector<std::string> args; Mode mode; };
    const Case cases[] = {
        {{}, Mode::banner},
        {{"--mode", "Host"}, Mode::banner},
        {{"--mode", " host"}, Mode::banner},
        {{"--tracker-probe", "u", "--mode", "host", "--list-nodes"}, Mode::tracker_probe},
        {{"--mode", "host", "--list-nodes", "--code", "c"}, Mode::host},
        {{"--mode", "tracker", "--token", "t"}, Mode::tracker},
        {{"--list-nodes", "--hello-probe", "a", "--code", "c"}, Mode::list_nodes},
        {{"--hello-probe", "a", "--code", "c"}, Mode::hello_probe},
        {{"--code", "c", "--token", "t", "--peer", "p"}, Mode::code},
        {{"--token", "t", "--peer", "p", "--socks-exit", "x"}, Mode::token},
        {{"--peer", "p", "--socks-exit", "x"}, Mode::peer},
        {{"--socks-exit", "x", "--serve-host"}, Mode::socks_exit},
        {{"--serve-host", "--accept-any-punch", "--insecure-tls", "--punch-peer", "A"}, Mode::banner},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_name(select_mode(parsed(c.args))), mode_name(c.mode)) << joined(c.args);
    }
}

TEST(SelectMode, HostValuesAndTheReflexiveSwitch) {
    struct Case { std::vector<std::string> args; bool reflexive; };
    const Case cases[] = {
        {{}, true},
        {{"--reflexive"}, true},
        {{"--no-reflexive"}, false},
        {{"--reflexive", "--no-reflexive"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_params(parsed(c.args)).reflexive, c.reflexive) << joined(c.args);

    HostParams p = host_params(parsed({"--mode", "host", "--port", "7000", "--socks-port", "7001", "--punch-peer",
                                       "A", "--punch-peer", "B", "--tracker-host", "https://t.example/api/v1",
                                       "--no-register", "--publish-code", "--signal-port", "7002", "--advertise",
                                       "127.0.0.1", "--secret", "s", "--node-id", ID}));
    EXPECT_EQ(p.port, 7000);
    EXPECT_EQ(p.socks_port, 7001);
    EXPECT_EQ(p.punch_peers, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(p.tracker_url, "https://t.example/api/v1");
    EXPECT_TRUE(p.no_register && p.publish_code);
    EXPECT_EQ(p.signal_port, 7002);
    EXPECT_EQ(p.advertise, "127.0.0.1");
    EXPECT_EQ(p.secret, "s");
    EXPECT_EQ(p.node_id, ID);
    // Host mode gets no default tracker; the node list and the short code do.
    EXPECT_EQ(host_params(parsed({})).tracker_url, std::nullopt);
    EXPECT_EQ(tracker_url(parsed({})), DEFAULT_TRACKER_URL);
    EXPECT_TRUE(DEFAULT_TRACKER_URL.starts_with("https://"));
}

// --- the entry, with recording handlers ---

struct Recorder {
    std::mutex m;
    std::vector<std::string> calls;
    std::optional<HostParams> host;
    std::optional<std::string> guest_token;
    std::promise<HostParams> side_host;
    void add(std::string call) {
        std::lock_guard lock(m);
        calls.push_back(std::move(call));
    }
};

ModeHandlers recording(std::shared_ptr<Recorder> rec, Result<std::string> code_answer = std::string("dG9rZW4="),
                       bool side_host = false) {
    ModeHandlers h;
    h.tracker_probe = [rec](std::string url) { rec->add("tracker_probe " + url); return 0; };
    h.host = [rec, side_host](HostParams p) {
        if (side_host) {
            rec->add("side host");
            rec->side_host.set_value(p);
        } else {
            rec->add("host");
            rec->host = p;
        }
        return 0;
    };
    h.tracker = [rec](std::uint16_t port, std::optional<std::string>) {
        rec->add(fmt::format("tracker {}", port));
        return 0;
    };
    h.list_nodes = [rec](std::string url, std::optional<std::string>) {
        rec->add("list_nodes " + url);
        return 1;
    };
    h.hello_probe = [rec](std::string a, std::optional<std::string>) { rec->add("hello_probe " + a); return 0; };
    h.resolve_code = [rec, code_answer](std::string url, std::optional<std::string>, std::string code) {
        rec->add("resolve " + code + " at " + url);
        return code_answer;
    };
    h.guest = [rec](std::string token, Args) {
        rec->add("guest");
        rec->guest_token = token;
        return 0;
    };
    h.socks_exit = [rec](ExitProxyParams p) { rec->add("socks_exit " + p.exit_address); return 0; };
    return h;
}

int run_with(std::vector<std::string> args, const ModeHandlers& h) {
    args.insert(args.begin(), "vyr_core");
    return run_main(args, h);
}

TEST(RunMain, HostModePrintsTheReflexiveLineAndIgnoresListNodes) {
    test::LineCapture capture;
    auto rec = std::make_shared<Recorder>();
    EXPECT_EQ(run_with({"--mode", "host", "--list-nodes", "--no-reflexive", "--punch-peer", "A", "--punch-peer", "B"},
                       recording(rec)),
              0);
    EXPECT_EQ(capture.out_lines(), (std::vector<std::string>{"[REFLEXIVE] disabled"}));
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"host"}));
    ASSERT_TRUE(rec->host.has_value());
    EXPECT_FALSE(rec->host->reflexive);
    EXPECT_EQ(rec->host->punch_peers, (std::vector<std::string>{"A", "B"}));

    test::LineCapture again;
    EXPECT_EQ(run_with({"--mode", "host", "--reflexive"}, recording(rec)), 0);
    EXPECT_EQ(again.out_lines(), (std::vector<std::string>{"[REFLEXIVE] enabled"}));
}

TEST(RunMain, CodeBeatsTokenAndHandsTheResolvedTokenToTheGuest) {
    test::LineCapture capture;
    auto rec = std::make_shared<Recorder>();
    EXPECT_EQ(run_with({"--code", " vyr-ab12c", "--token", "ignored", "--peer", "x"}, recording(rec)), 0);
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"resolve  vyr-ab12c at " + std::string(DEFAULT_TRACKER_URL), "guest"}));
    EXPECT_EQ(rec->guest_token, "dG9rZW4=");
    EXPECT_EQ(capture.out_lines(), (std::vector<std::string>{"[CODE]  vyr-ab12c -> токен получен (8 симв.)"}));
}

TEST(RunMain, UnresolvedCodeIsReportedAndStartsNothing) {
    test::LineCapture capture;
    auto rec = std::make_shared<Recorder>();
    Error failure = Error("HTTP 404").context("GET https://t.example/resolve");
    EXPECT_EQ(run_with({"--code", "AB12C", "--serve-host", "--tracker-host", "https://t.example"},
                       recording(rec, failure, true)),
              0);
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"resolve AB12C at https://t.example"}));
    EXPECT_EQ(capture.out_lines(),
              (std::vector<std::string>{
                  "[CODE] не удалось получить токен по коду AB12C: GET https://t.example/resolve: HTTP 404"}));
}

TEST(RunMain, ServeHostStartsTheSideHostAfterTheCodeIsResolved) {
    test::LineCapture capture;
    auto rec = std::make_shared<Recorder>();
    auto side = rec->side_host.get_future();
    EXPECT_EQ(run_with({"--code", "AB12C", "--serve-host", "--serve-port", "9555", "--no-reflexive", "--socks-port",
                        "7777", "--node-id", ID, "--no-register", "--tracker-host", "https://t.example"},
                       recording(rec, std::string("dG9rZW4="), true)),
              0);
    EXPECT_EQ(capture.out_lines(), (std::vector<std::string>{"[CODE] AB12C -> токен получен (8 симв.)",
                                                             "[HOST] --serve-host: листенер на порту 9555 (узел 11111111)"}));
    ASSERT_EQ(side.wait_for(10s), std::future_status::ready);
    HostParams p = side.get();
    EXPECT_EQ(p.port, 9555);
    EXPECT_EQ(p.socks_port, 10500);
    EXPECT_TRUE(p.reflexive);
    EXPECT_FALSE(p.no_register);
    EXPECT_FALSE(p.publish_code);
    EXPECT_TRUE(p.punch_peers.empty());
    EXPECT_EQ(p.signal_port, std::nullopt);
    EXPECT_EQ(p.advertise, std::nullopt);
    EXPECT_EQ(p.tracker_url, "https://t.example");
    EXPECT_EQ(rec->guest_token, "dG9rZW4=");
}

TEST(RunMain, PeerSpecBecomesATokenForTheGuest) {
    test::LineCapture capture;
    auto rec = std::make_shared<Recorder>();
    const std::string spec = " " + ID + " @ 10.0.0.9 : 7000 ";
    EXPECT_EQ(run_with({"--peer", spec, "--secret", "s", "--socks-port", "10777"}, recording(rec)), 0);
    EXPECT_EQ(capture.out_lines(), (std::vector<std::string>{"[PEER] direct connect: " + spec}));
    ASSERT_TRUE(rec->guest_token.has_value());
    auto token = decode_token(*rec->guest_token);
    ASSERT_TRUE(token.ok()) << token.error().chain();
    ASSERT_EQ(token->contacts.size(), 1u);
    EXPECT_EQ(token->contacts[0], (Contact{ID, "10.0.0.9", 7000, std::nullopt}));
    EXPECT_EQ(token->secret, "s");
    EXPECT_EQ(token->socks_port, 10777);
}

TEST(RunMain, OtherModesGetTheirValuesAndExitStatus) {
    struct Case { std::vector<std::string> args; std::string call; int status; };
    const Case cases[] = {
        {{"--list-nodes"}, "list_nodes " + std::string(DEFAULT_TRACKER_URL), 1},
        {{"--list-nodes", "--tracker-host", "http://127.0.0.1:1"}, "list_nodes http://127.0.0.1:1", 1},
        {{"--hello-probe", "127.0.0.1:9"}, "hello_probe 127.0.0.1:9", 0},
        {{"--mode", "tracker", "--port", "8000"}, "tracker 8000", 0},
        {{"--socks-exit", "127.0.0.1:9"}, "socks_exit 127.0.0.1:9", 0},
        {{"--tracker-probe", "http://x"}, "tracker_probe http://x", 0},
    };
    for (const auto& c : cases) {
        test::LineCapture capture;
        auto rec = std::make_shared<Recorder>();
        EXPECT_EQ(run_with(c.args, recording(rec)), c.status) << c.call;
        EXPECT_EQ(rec->calls, (std::vector<std::string>{c.call}));
    }
}

TEST(RunMain, SwitchesAreHandedOverExceptForTheTrackerProbe) {
    test::LineCapture capture;
    std::vector<std::pair<bool, bool>> seen;
    ModeHandlers h = recording(std::make_shared<Recorder>());
    h.switches_set = [&seen](const ProcessSwitches& s) { seen.emplace_back(s.accept_any_punch, s.insecure_tls); };
    run_with({"--tracker-probe", "http://x", "--insecure-tls"}, h);
    EXPECT_TRUE(seen.empty());
    run_with({"--insecure-tls", "--accept-any-punch"}, h);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(true, true));
    EXPECT_TRUE(process_switches().insecure_tls);
}

TEST(RunMain, AModeThatIsNotBuiltInSaysSoAndExitsWith1) {
    test::LineCapture capture;
    EXPECT_EQ(run_with({"--mode", "tracker"}, ModeHandlers{}), 1);
    EXPECT_TRUE(capture.out_lines().empty());
    ASSERT_EQ(capture.err_lines().size(), 1u);
    EXPECT_EQ(capture.err_lines()[0], "[INFO] tracker server is not available in this build yet");
}

// --- the relay option ---

TEST(RelayOption, TakenAsGivenAndAMalformedOneIsRefusedWithoutEchoingIt) {
    EXPECT_FALSE(parsed({}).relay.has_value());
    Args a = parsed({"--mode", "host", "--relay", "turn://u:s3cret@turn.example:3478"});
    EXPECT_EQ(a.relay, "turn://u:s3cret@turn.example:3478");
    EXPECT_EQ(host_params(a).relay, "turn://u:s3cret@turn.example:3478");
    EXPECT_FALSE(side_host_params(a).relay.has_value());

    for (const char* bad : {"http://u:s3cret@turn.example", "turn.example:3478", "turn://s3cret"}) {
        auto r = parse_args({"vyr_core", "--relay", bad});
        EXPECT_FALSE(r.args.has_value()) << bad;
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--relay"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
    auto help = run_core({"--help"});
    EXPECT_NE(help.out.find("  --relay RELAY"), std::string::npos);
}

}  // namespace
}  // namespace vyr
