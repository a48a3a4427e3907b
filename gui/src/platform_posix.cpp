// The operating-system layer on Linux and other POSIX systems.
#ifndef _WIN32

#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// POSIX leaves the declaration of this variable to the program. It is read for the environment of
// both kinds of child.
extern char** environ;

namespace vyr::gui::platform {

namespace {

// Read and write for the owner alone. It is given to open() and then set again with fchmod, since
// open() applies a mode only to a file it creates.
constexpr mode_t PRIVATE_FILE_MODE = 0600;

// For example, error 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A close can change errno, so callers that still need an earlier error save it first.
int close_quietly(int fd) { return ::close(fd); }

// Ties the destroy call to the scope, so the early return in open_folder releases the actions too.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttrs {
    posix_spawnattr_t attr;
    SpawnAttrs() {
        posix_spawnattr_init(&attr);
        // The child starts with no blocked signals and SIGPIPE at its default action, whatever
        // the panel's threads have set up.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The mask and the default set take effect only when their flags are set.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttrs() { posix_spawnattr_destroy(&attr); }
};

// The pointers borrow the strings of `argv`, which must stay alive and unchanged while the result
// is used. The null pointer at the end marks the end of the list for exec; environment lists are
// built the same way.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Sockets closed on every path.
struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        // A negative value means socket() failed and there is nothing to close.
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

}  // namespace

// The pipe held so far is closed first, or its descriptor would leak. The source is marked closed
// so that its destructor leaves the moved descriptor alone.
PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        open_ = std::exchange(o.open_, false);
    }
    return *this;
}

std::size_t PipeReader::read(char* buf, std::size_t n) {
    if (!open_) return 0;
    for (;;) {
        ssize_t got = ::read(h_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        // Only an interrupted read is repeated; other errors look like end of stream, so reading
        // loops end on both.
        if (errno != EINTR) return 0;
    }
}

// Can be called repeatedly: open_ keeps the destructor from closing a number that the system may
// have reused by then.
void PipeReader::close() {
    if (open_) close_quietly(h_);
    open_ = false;
}

// Unlike a pipe's assignment this releases nothing: a process held before is neither killed nor
// waited for, in line with the destructor.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        h_ = o.h_;
        live_ = std::exchange(o.live_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() = default;

// Without WNOHANG this would block. A return of 0 means still running; the process id means the
// exit status was collected, after which the system may reuse the number, so live_ is cleared. An
// error leaves live_ set.
ChildProcess::State ChildProcess::try_wait() {
    if (!live_) return State::Exited;
    int status = 0;
    pid_t r = ::waitpid(h_, &status, WNOHANG);
    if (r == 0) return State::Running;
    if (r == h_) {
        live_ = false;
        return State::Exited;
    }
    return State::Unknown;
}

void ChildProcess::terminate_and_wait() {
    // Until the process is waited for, its id stays reserved, so with live_ set the signal cannot
    // reach an unrelated process.
    if (!live_) return;
    ::kill(h_, SIGKILL);
    wait();
}

void ChildProcess::wait() {
    if (!live_) return;
    int status = 0;
    // Repeats only after a signal. Any other error, such as no such child, ends the loop, and the
    // process counts as finished either way.
    while (::waitpid(h_, &status, 0) < 0 && errno == EINTR) {
    }
    live_ = false;
}

namespace {

// The child's environment: the panel's own, without the names in `env`, then `env`.
std::vector<std::string> child_environment(const std::vector<EnvVar>& env) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // An entry without "=" counts as a name in full, because substr then takes everything.
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& v : env) replaced = replaced || name == v.name;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& v : env) out.push_back(v.name + "=" + v.value);
    return out;
}

// In the child between fork and exec: only async-signal-safe calls. Reports errno on `report`
// and ends if anything fails.
[[noreturn]] void exec_child(char* const* args, char* const* envp, int out_fd, int err_fd, int report,
                             pid_t panel) {
    // Holds the first failure; each later stage runs only while it is 0, so the panel hears of the
    // original cause.
    int err = 0;
#ifdef __linux__
    // End with the panel: SIGKILL when the thread that forked us ends. If the panel is already
    // gone (between the fork and this call), end now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    else if (::getppid() != panel) ::_exit(EXIT_FAILURE);
#else
    (void)panel;
#endif
    if (err == 0) {
        // Reading /dev/null gives the child an immediate end of input. The pipes' own descriptors
        // vanish at the exec through close-on-exec, leaving the copies on 1 and 2.
        int in_fd = ::open("/dev/null", O_RDONLY);
        if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) err = errno;
        // dup2 onto itself keeps close-on-exec; clear it on the three standard descriptors.
        for (int fd = 0; fd <= 2 && err == 0; ++fd)
            if (::fcntl(fd, F_SETFD, 0) != 0) err = errno;
    }
    if (err == 0) {
        // No blocked signals and SIGPIPE at its default action, whatever the panel set up.
        struct sigaction dfl {};
        // An ignored signal stays ignored across an exec, so SIGPIPE has to be reset explicitly.
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        // The mask also survives the exec, and spawn_piped has blocked every signal before the
        // fork.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args, envp);
        // Reached only when execve failed, as success replaces this program. args[0] is taken as a
        // path; PATH is not searched.
        err = errno;
    }
    // Sends the errno to the waiting spawn_piped. Ending with _exit then skips the exit handlers
    // and buffered output that the fork copied from the panel.
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

Result<Spawned> spawn_piped(const std::vector<std::string>& argv, const std::vector<EnvVar>& env) {
    if (argv.empty()) return Failure{"no program given"};
    // Everything the child needs is made before the fork: it may not allocate.
    auto args = c_argv(argv);
    // Kept in a variable because envp points into its strings.
    auto env_text = child_environment(env);
    auto envp = c_argv(env_text);

    // In each pair, index 0 is the reading end and index 1 the writing end.
    int out[2];
    int err[2];
    int report[2];
    // Close-on-exec is set as the pipe is made, so a child started by another thread at the same
    // moment cannot inherit a writing end and hold the stream open.
    if (::pipe2(out, O_CLOEXEC) != 0) return Failure{os_error_text(errno)};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close_quietly(out[0]);
        close_quietly(out[1]);
        return Failure{os_error_text(e)};
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {out[0], out[1], err[0], err[1]}) close_quietly(fd);
        return Failure{os_error_text(e)};
    }

    // Signals stay blocked across the fork so that no handler of the panel runs in the child.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // Taken before the fork, so the child can compare it with its parent's id and notice that the
    // panel has gone.
    const pid_t panel = ::getpid();
    pid_t pid = ::fork();
    // exec_child never returns, so everything below runs in the panel only.
    if (pid == 0) exec_child(args.data(), envp.data(), out[1], err[1], report[1], panel);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The panel must give up its own writing ends; otherwise the streams would never end, and the
    // read of the report pipe below would wait forever.
    close_quietly(out[1]);
    close_quietly(err[1]);
    close_quietly(report[1]);

    int child_errno = 0;
    if (pid < 0) {
        child_errno = fork_errno;
    } else {
        // The report pipe closes at the exec; an errno arrives if the child could not get there.
        ssize_t n;
        while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
        }
        // End of stream, n = 0, means the exec succeeded; a whole int means it did not. The
        // function therefore returns only once the outcome is known.
        if (n != static_cast<ssize_t>(sizeof child_errno)) child_errno = 0;
    }
    close_quietly(report[0]);
    if (child_errno != 0) {
        // The child that failed is collected here, because no ChildProcess is handed out for it.
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        close_quietly(out[0]);
        close_quietly(err[0]);
        return Failure{os_error_text(child_errno)};
    }
    return Spawned{ChildProcess(pid), PipeReader(out[0]), PipeReader(err[0])};
}

Result<std::string> run_capture(const std::vector<std::string>& argv, const std::vector<EnvVar>& env) {
    auto spawned = spawn_piped(argv, env);
    if (!spawned) return Failure{spawned.error()};
    // Both pipes must be read at once: a child that fills the error pipe would block while this
    // thread waits for its output, and neither would go on.
    std::thread drain([err = std::move(spawned->err)]() mutable {
        char buf[4096];
        while (err.read(buf, sizeof buf) > 0) {
        }
    });
    std::string out;
    char buf[8192];
    for (std::size_t n; (n = spawned->out.read(buf, sizeof buf)) > 0;) out.append(buf, n);
    drain.join();
    // Comes after both streams have ended, as waiting earlier could stall on a full pipe. The exit
    // status is not passed on, so a run that failed still returns what it printed.
    spawned->child.wait();
    return out;
}

bool secure_random(unsigned char* buf, std::size_t n) {
    // getrandom may deliver fewer bytes than asked for, so the rest is requested until n are
    // filled. After a failure the buffer may be partly filled and must not be used.
    for (std::size_t done = 0; done < n;) {
        ssize_t got = ::getrandom(buf + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::filesystem::path> settings_base_dir() {
    // Relative values are not meaningful for these variables and are passed over.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_logs_dir() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "vyr" / "logs";
    // With HOME=/home/u and a relative XDG_STATE_HOME, the result is
    // /home/u/.local/state/vyr/logs.
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "state" / "vyr" / "logs";
    return std::nullopt;
}

bool program_folder_writable(const std::filesystem::path& folder) {
    // Packages install programs under /usr (and the oldest layouts under /bin and /sbin).
    const std::string text = folder.lexically_normal().string();
    for (std::string_view system : {"/usr", "/bin", "/sbin"}) {
        // The added slash limits the match to whole path components: "/usr/bin" matches "/usr",
        // while "/usrdata" does not.
        if (text == system || starts_with(text, std::string(system) + "/")) return false;
    }
    // AT_EACCESS asks for the effective user, the one that file writes are checked against. A
    // folder that does not exist gives false.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
}

std::optional<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<std::int64_t> local_time_of_day(std::time_t utc) {
    std::tm tm{};
    if (!::localtime_r(&utc, &tm)) return std::nullopt;
    // 13:05:09 gives 46800 + 300 + 9 = 47109. This is the clock reading, so on a day when the
    // clocks change it differs from the seconds elapsed since midnight.
    return std::int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

void open_folder(const std::filesystem::path& dir) {
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    SpawnAttrs attrs;
    // The folder is an argument of its own with no shell between, so spaces and quotes in it need
    // no escaping.
    std::vector<std::string> argv{"xdg-open", dir.string()};
    auto args = c_argv(argv);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &fa.fa, &attrs.attr, args.data(), environ) != 0) return;
    // Collect the exit status in the background so that no zombie is left behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool write_private_file(const std::filesystem::path& path, std::string_view content) {
    // The temporary file is in the same folder, hence normally on the same file system, which
    // rename needs to replace the target in one step.
    auto tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) return false;
    // A temporary file left by an interrupted run keeps its old mode when opened, so the mode is
    // set before any content is written.
    bool ok = ::fchmod(fd, PRIVATE_FILE_MODE) == 0;
    for (std::size_t done = 0; ok && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at the close, so this is checked before the old
    // file is replaced.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        open_ = std::exchange(o.open_, false);
    }
    return *this;
}

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) {
    // With O_APPEND each write goes to the current end of the file, even if something else has
    // added to it meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0) return std::nullopt;
    ::fchmod(fd, PRIVATE_FILE_MODE);
    AppendFile f;
    f.h_ = fd;
    f.open_ = true;
    return f;
}

bool AppendFile::write(std::string_view bytes) {
    if (!open_) return false;
    // Usually one pass; a short write continues with the remainder. On false, part of the bytes
    // may already be in the file.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(h_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void AppendFile::close() {
    if (open_) ::close(h_);
    open_ = false;
}

std::optional<std::string> udp_bind_error(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return os_error_text(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    // The error text is made before the socket's destructor runs, so its close cannot change errno
    // first.
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return os_error_text(errno);
    return std::nullopt;
}

std::optional<UdpReply> udp_exchange(const SocketAddr& to, std::string_view datagram,
                                     std::chrono::milliseconds timeout) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::nullopt;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
    timeval tv{};
    // Splits the milliseconds: 1500 becomes 1 s and 500000 µs. The timeout must be above zero,
    // because a zero timeval means waiting without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

    sockaddr_storage dest{};
    socklen_t dest_len = 0;
    if (to.v6) {
        auto* d = reinterpret_cast<sockaddr_in6*>(&dest);
        d->sin6_family = AF_INET6;
        std::memcpy(&d->sin6_addr, to.addr, 16);
        d->sin6_port = htons(to.port);
        dest_len = sizeof(sockaddr_in6);
    } else {
        auto* d = reinterpret_cast<sockaddr_in*>(&dest);
        d->sin_family = AF_INET;
        std::memcpy(&d->sin_addr, to.addr, 4);
        d->sin_port = htons(to.port);
        dest_len = sizeof(sockaddr_in);
    }
    // Taken before the send, so the elapsed time includes it; the steady clock is unaffected by
    // changes to the system time.
    auto sent_at = std::chrono::steady_clock::now();
    if (::sendto(s.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dest), dest_len) < 0)
        return std::nullopt;
    char buf[32];
    ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, nullptr, nullptr);
    // A timeout arrives here as an error. An empty datagram gives n = 0 and still counts as a
    // reply.
    if (n < 0) return std::nullopt;
    return UdpReply{std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now() - sent_at};
}

}  // namespace vyr::gui::platform

#endif  // !_WIN32
