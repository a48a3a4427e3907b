// The node's command line: the option record, parsing, the two process-wide switches, the
// start-up notices and the choice of the one mode that runs. The modes' work is handed to the
// functions in ModeHandlers, so this module itself never touches the network.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

// Where a mode needs a tracker and --tracker-host is absent (node list, short code).
inline constexpr std::string_view DEFAULT_TRACKER_URL = "https://tracker.vyr.example/api/v1";
inline constexpr std::string_view DEFAULT_NODE_ID = "22222222-3333-4444-5555-666666666666";
// The network secret may come in this environment variable instead of "--secret", whose value
// every local user can read in the process list. It is read once at start and removed from the
// environment; a "--secret" on the command line wins over it, and an empty value counts as none.
inline constexpr const char* SECRET_ENV_VAR = "VYR_SECRET";

// One field per option, named after it with "-" replaced by "_".
struct Args {
    std::string mode = "full";
    std::optional<std::string> token;
    std::uint16_t port = 9443;
    std::uint16_t socks_port = 10500;
    std::optional<std::string> tracker_host;  // a full base URL, scheme included
    std::optional<std::string> hello_probe;
    std::optional<std::string> socks_exit;
    std::optional<std::string> secret;
    std::string node_id = std::string(DEFAULT_NODE_ID);  // not validated here
    std::optional<std::string> udp_http;
    std::optional<std::uint16_t> socks_serve;
    std::string socks_bind = "127.0.0.1";
    bool accept_any_punch = false;
    bool serve_host = false;
    std::uint16_t serve_port = 9444;
    std::optional<std::string> peer;
    std::optional<std::string> code;
    bool publish_code = false;
    bool list_nodes = false;
    bool prefer_tcp = false;
    bool no_register = false;
    std::optional<std::string> advertise;
    std::optional<std::uint16_t> signal_port;
    std::optional<std::string> signal;
    bool insecure_tls = false;
    std::optional<std::string> tracker_probe;
    std::uint64_t punch_timeout = 20;  // seconds
    std::vector<std::string> punch_peer;
    bool reflexive = true;  // a flag that defaults to true: only --no-reflexive turns the keeper off
    bool no_reflexive = false;

    // --relay turn://USER:PASS@HOST:PORT: a TURN server to relay through when no direct path
    // comes up. Holds a password: never printed.
    std::optional<std::string> relay;

    // --keeper-period-ms N, left out of --help: the reflexive keeper's period in milliseconds
    // instead of 15 s, so that tests can watch a host process make several passes.
    std::optional<std::uint64_t> keeper_period_ms;
    // --pending-period-ms N, left out of --help: how often the host asks the tracker for punch
    // requests, in milliseconds instead of 2 s, so that tests need not wait out the polls.
    std::optional<std::uint64_t> pending_period_ms;
};

// Set at most once, before any network activity, and only read afterwards.
struct ProcessSwitches {
    bool accept_any_punch = false;
    bool insecure_tls = false;
};
const ProcessSwitches& process_switches();

// --- parsing ---

// Either the options, or what the parser wants printed and the exit status (0 after --help, 2 on
// a command-line error).
struct ParseResult {
    std::optional<Args> args;
    int status = 0;
    std::string out;  // help text
    std::string err;  // error and usage
};
// argv[0] is the program name, as in main. `env_secret` is the value of SECRET_ENV_VAR, if any.
ParseResult parse_args(const std::vector<std::string>& argv, std::optional<std::string> env_secret = std::nullopt);
// The help text, as --help prints it.
std::string help_text();

// --- mode selection ---

enum class Mode {
    tracker_probe,
    host,
    tracker,
    list_nodes,
    hello_probe,
    code,
    token,
    peer,
    socks_exit,
    banner,  // nothing to do
};
std::string_view mode_name(Mode mode);

// The one mode that runs; the first that applies wins (the modes are never combined).
Mode select_mode(const Args& args);

// What host startup receives, for --mode host and for the side host of --serve-host.
struct HostParams {
    std::uint16_t port = 0;
    std::string node_id;
    std::optional<std::string> secret;
    std::optional<std::string> tracker_url;  // --tracker-host as given, no default applied
    bool no_register = false;
    std::uint16_t socks_port = 0;
    std::optional<std::string> advertise;
    std::vector<std::string> punch_peers;
    std::optional<std::uint16_t> signal_port;
    bool reflexive = true;
    bool publish_code = false;
    std::optional<std::string> relay;  // --relay, as given
    std::optional<std::uint64_t> keeper_period_ms;  // --keeper-period-ms (tests only)
    std::optional<std::uint64_t> pending_period_ms;  // --pending-period-ms (tests only)
};
// --mode host.
HostParams host_params(const Args& args);
// The side host next to a guest (--serve-host).
HostParams side_host_params(const Args& args);
// The reflexive keeper runs unless --no-reflexive is given.
bool reflexive_keeper_on(const Args& args);
// --tracker-host, else DEFAULT_TRACKER_URL.
std::string tracker_url(const Args& args);

// What the standalone TCP exit proxy receives (--socks-exit).
struct ExitProxyParams {
    std::string exit_address;
    std::uint16_t socks_port = 0;
    std::string node_id;
    std::optional<std::string> secret;
    std::string socks_bind;
};

// --peer: the peer spec turned into an invite token text. Errors are those of the peer-spec conversion.
Result<std::string> peer_token_text(const Args& args);

// --- the entry ---

// The work of each mode. Each returns the process exit status (0 after its work, also when it
// failed and said so; the node list returns 1 when it fails). An empty handler means the mode is
// not built in: run_main says so on standard error and exits with 1.
struct ModeHandlers {
    std::function<int(std::string url)> tracker_probe;
    std::function<int(HostParams params)> host;
    std::function<int(std::uint16_t port, std::optional<std::string> secret)> tracker;
    std::function<int(std::string tracker_url, std::optional<std::string> secret)> list_nodes;
    // The probe address, and --secret for the probe's HELLO when given.
    std::function<int(std::string address, std::optional<std::string> secret)> hello_probe;
    // Short code -> invite token text (the code as typed; the resolver normalises it).
    std::function<Result<std::string>(std::string tracker_url, std::optional<std::string> secret,
                                      std::string code)>
        resolve_code;
    // The guest flow for the code, token and peer modes: token text and the whole option record.
    std::function<int(std::string token_text, Args args)> guest;
    std::function<int(ExitProxyParams params)> socks_exit;
    // Called once right after the switches are set (never for --tracker-probe), before any mode
    // starts, so modules that keep their own copy of a switch can take it.
    std::function<void(const ProcessSwitches& switches)> switches_set;
};

// Parses, prints the notices, selects the mode and runs its handler; returns the exit status.
int run_main(const std::vector<std::string>& argv, const ModeHandlers& handlers,
             std::optional<std::string> env_secret = std::nullopt);
// The program's entry: takes SECRET_ENV_VAR out of the environment, then as above.
int run_main(int argc, char** argv, const ModeHandlers& handlers);

}  // namespace vyr
