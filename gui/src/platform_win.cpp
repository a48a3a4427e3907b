// The operating-system layer on Windows.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include "platform.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <thread>

namespace vyr::gui::platform {

namespace {

// The first call, with no output buffer, only returns the needed length, and the second fills the
// string. Passing the byte count means the text needs no terminating zero and none is counted. The
// empty case returns early because the API treats a length of 0 as an error.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Gives the system's own text for a code, such as "The system cannot find the file specified. (os
// error 2)". FormatMessageW allocates the buffer itself, so it goes back through LocalFree.
// Inserts are ignored because some system messages hold placeholders like %1 and there are no
// arguments to fill them. Trimming removes the line break that ends system messages. A code
// without a message gives "error (os error N)".
std::string os_error_text(DWORD err) {
    wchar_t* msg = nullptr;
    DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::string text = len ? narrow(std::wstring_view(msg, len)) : std::string("error");
    if (msg) LocalFree(msg);
    return std::string(trim(text)) + " (os error " + std::to_string(err) + ")";
}

// One argument quoted the way the C runtime splits a command line back into arguments.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    if (!cmd.empty()) cmd += L' ';
    // An empty argument must still be quoted, or it would vanish from the command line and shift
    // those after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so a run is held back until the next
        // character is known. Before a quote it is doubled and one more escapes the quote: a\"b
        // gets three backslashes before its quote. Before anything else it is copied unchanged.
        if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
        else cmd.append(backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring cmd;
    for (const auto& a : argv) append_quoted(cmd, widen(a));
    return cmd;
}

// Sole owner of a kernel handle, closed on every return path. Null and INVALID_HANDLE_VALUE both
// count as nothing to close, since CreateFileW reports failure with the latter.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE x) : h(x) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
    // Hands ownership to the caller; the destructor then finds null and closes nothing.
    HANDLE release() { return std::exchange(h, nullptr); }
};

// Must run before the first socket call. Concurrent callers wait in call_once until the first has
// finished the startup.
void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

struct Socket {
    SOCKET s;
    explicit Socket(SOCKET x) : s(x) {}
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// --- children that end with the panel ----------------------------------------------------------
// One job object for the panel's whole life, set to kill its processes when its last handle
// closes. The panel never closes its handle, so the system closes it when the panel ends, also
// when the panel is killed, and the node ends with it.
Result<bool> join_panel_job(HANDLE process) {
    // The initializer runs once, on the first call, and is thread-safe. A failed creation is kept
    // as null, so later calls fail as well instead of trying again.
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (!j) return HANDLE{nullptr};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // Without this limit the job would not end its processes, so a job that refuses it is
        // dropped and treated as not created.
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(j);
            return HANDLE{nullptr};
        }
        return j;
    }();
    if (!job) return Failure{"job object: " + os_error_text(GetLastError())};
    if (!AssignProcessToJobObject(job, process)) return Failure{"job object: " + os_error_text(GetLastError())};
    return true;
}

// The panel's environment with `env` set on top, as a block for CreateProcessW: "NAME=value"
// entries, each ended by a zero, sorted by name without regard to case, and a final zero.
std::wstring environment_block(const std::vector<EnvVar>& env) {
    std::vector<std::wstring> entries;
    // Windows compares variable names without regard to case, so both the replacing and the
    // sorting use upper-cased names.
    auto upper = [](std::wstring_view s) {
        std::wstring u(s);
        for (auto& c : u) c = static_cast<wchar_t>(towupper(c));
        return u;
    };
    if (wchar_t* own = GetEnvironmentStringsW()) {
        // The block is a run of zero-terminated strings that ends with an empty one; the + 1 steps
        // over each terminator.
        for (const wchar_t* e = own; *e; e += wcslen(e) + 1) {
            std::wstring_view entry(e);
            // Entries like "=C:=C:\dir" keep the current directory of each drive; their name
            // starts after the first character.
            std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
            bool replaced = false;
            // An inherited entry is left out when `env` sets the same name, so "Path" gives way to
            // "PATH" and the child does not see both.
            for (const auto& v : env) replaced = replaced || upper(name) == upper(widen(v.name));
            if (!replaced) entries.emplace_back(entry);
        }
        FreeEnvironmentStringsW(own);
    }
    for (const auto& v : env) entries.push_back(widen(v.name) + L"=" + widen(v.value));
    // The search for '=' starts at index 1 here too, so "=C:=C:\dir" sorts under "=C:" and not
    // under an empty name. Entries with equal names keep their order.
    std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
        return upper(std::wstring_view(a).substr(0, a.find(L'=', 1))) <
               upper(std::wstring_view(b).substr(0, b.find(L'=', 1)));
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Starts a process whose three standard handles are the given ones, which alone it inherits.
// CREATE_NO_WINDOW keeps a console program from opening a console window.
Result<HANDLE> create_process(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err,
                              bool search_path, const std::vector<EnvVar>* env = nullptr,
                              bool end_with_panel = false) {
    // The inherited-handle list must not name a handle twice.
    HANDLE inherit[3] = {in, out, err};
    // open_folder passes one handle as both output and error, which leaves two entries here
    // instead of three.
    DWORD count = 0;
    for (HANDLE h : {in, out, err})
        if (std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;
    SIZE_T size = 0;
    // This call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return Failure{os_error_text(GetLastError())};
    // Created only after the list is initialized, so the delete never sees a raw buffer. Being
    // declared after `storage` and `inherit`, it is destroyed before them, which matters because
    // the list points into both until it is deleted.
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE),
                                   nullptr, nullptr))
        return Failure{os_error_text(GetLastError())};

    STARTUPINFOEXW si{};
    // The size of the extended structure, which together with EXTENDED_STARTUPINFO_PRESENT makes
    // CreateProcessW read the attribute list behind the plain startup info.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attrs;

    std::wstring program = widen(argv[0]);
    // CreateProcessW may write into the command line, so it needs this mutable string and not a
    // constant.
    std::wstring cmd = command_line(argv);
    std::wstring block = env ? environment_block(*env) : std::wstring();
    DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    // Tells CreateProcessW that the block is UTF-16; without the flag it would be read as ANSI
    // text.
    if (env) flags |= CREATE_UNICODE_ENVIRONMENT;
    // A child that must end with the panel is put into the job before it runs its first
    // instruction.
    if (end_with_panel) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION pi{};
    // With a null application name Windows takes the program from the first word of the command
    // line and searches the usual directories, adding .exe if needed. Otherwise argv[0] is used as
    // a path without any search. Inheritance must be TRUE for the handle list to work, and the
    // list then narrows it to the standard handles.
    BOOL ok = CreateProcessW(search_path ? nullptr : program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                             env ? block.data() : nullptr, nullptr, &si.StartupInfo, &pi);
    if (!ok) return Failure{os_error_text(GetLastError())};
    if (end_with_panel) {
        // The child is still suspended here, so when joining fails it is ended before it has run
        // any of its code.
        if (auto joined = join_panel_job(pi.hProcess); !joined) {
            TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return Failure{joined.error()};
        }
        ResumeThread(pi.hThread);
    }
    // The thread handle is no longer needed. The process handle goes to the caller, who must close
    // it.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Opens the null device as an inheritable handle, so it can serve as a child's standard stream.
// Failure comes back as INVALID_HANDLE_VALUE, not null, and callers test for that.
HANDLE open_nul(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

// Closes its own pipe end before taking the other's. The source keeps the handle value but loses
// `open_`, the flag that decides who closes it.
PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        open_ = std::exchange(o.open_, false);
    }
    return *this;
}

// Blocks until data arrives or every write end is closed. 0 stands for a closed reader, the end of
// the stream and a read error alike, so loops can simply stop on it.
std::size_t PipeReader::read(char* buf, std::size_t n) {
    if (!open_) return 0;
    DWORD got = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(n), &got, nullptr)) return 0;  // ERROR_BROKEN_PIPE: end
    return got;
}

void PipeReader::close() {
    if (open_) CloseHandle(h_);
    open_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        if (live_) CloseHandle(h_);
        h_ = o.h_;
        live_ = std::exchange(o.live_, false);
    }
    return *this;
}

// Closing the handle does not end the process; a caller that wants it gone must use
// terminate_and_wait first.
ChildProcess::~ChildProcess() {
    if (live_) CloseHandle(h_);
}

// Polls with a zero timeout. Once the exit is seen the handle is closed and `live_` cleared, so
// later calls answer Exited without asking the system. A failed wait gives Unknown and keeps the
// handle, so the caller can ask again.
ChildProcess::State ChildProcess::try_wait() {
    if (!live_) return State::Exited;
    DWORD r = WaitForSingleObject(h_, 0);
    if (r == WAIT_TIMEOUT) return State::Running;
    if (r == WAIT_OBJECT_0) {
        CloseHandle(h_);
        live_ = false;
        return State::Exited;
    }
    return State::Unknown;
}

void ChildProcess::terminate_and_wait() {
    if (!live_) return;
    TerminateProcess(h_, 1);
    // TerminateProcess only starts the termination, so the wait is what ensures the process has
    // ended on return.
    wait();
}

void ChildProcess::wait() {
    if (!live_) return;
    WaitForSingleObject(h_, INFINITE);
    CloseHandle(h_);
    live_ = false;
}

Result<Spawned> spawn_piped(const std::vector<std::string>& argv, const std::vector<EnvVar>& env) {
    if (argv.empty()) return Failure{"no program given"};
    // Makes both ends of each pipe inheritable at first; the read ends lose the flag below.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !CreatePipe(&err_r.h, &err_w.h, &sa, 0))
        return Failure{os_error_text(GetLastError())};
    // Only the child's ends are inherited.
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
    // The child's input is the null device, so a program that reads it gets the end of input at
    // once instead of waiting.
    Handle in(open_nul(GENERIC_READ));
    if (in.h == INVALID_HANDLE_VALUE) return Failure{os_error_text(GetLastError())};

    auto process = create_process(argv, in.h, out_w.h, err_w.h, false, &env, true);
    if (!process) return Failure{process.error()};
    // On return the Handle destructors close the panel's copies of the write ends. That is needed
    // for reading to end: while the panel held one open, the readers would never see the end of
    // the stream after the child exits.
    return Spawned{ChildProcess(*process), PipeReader(out_r.release()), PipeReader(err_r.release())};
}

Result<std::string> run_capture(const std::vector<std::string>& argv, const std::vector<EnvVar>& env) {
    auto spawned = spawn_piped(argv, env);
    if (!spawned) return Failure{spawned.error()};
    // Standard error is read and thrown away on its own thread. If nobody emptied that pipe, a
    // child writing much to it would block once it is full, and the loop on its output below would
    // never end.
    std::thread drain([err = std::move(spawned->err)]() mutable {
        char buf[4096];
        while (err.read(buf, sizeof buf) > 0) {
        }
    });
    std::string out;
    char buf[8192];
    for (std::size_t n; (n = spawned->out.read(buf, sizeof buf)) > 0;) out.append(buf, n);
    drain.join();
    // Reached after both streams have ended. The exit code is not looked at, so a program that
    // fails still yields whatever it printed.
    spawned->child.wait();
    return out;
}

bool secure_random(unsigned char* buf, std::size_t n) {
    // The flag selects the system's generator and requires a null algorithm handle. The result is
    // an NTSTATUS, where values of 0 and above mean success.
    return BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

std::optional<std::filesystem::path> settings_base_dir() {
    // The size query counts the terminating zero, but the second call's result does not: a value
    // of 5 characters gives 6, then 5. The resize cuts the extra zero, which would otherwise
    // become part of the path.
    DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(L"APPDATA", value.data(), n);
    if (n == 0) return std::nullopt;
    value.resize(n);
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_logs_dir() { return std::nullopt; }

// The program's folder is the portable place for its logs on Windows; the logs directory's own
// creation tells whether it can be used.
bool program_folder_writable(const std::filesystem::path&) { return true; }

std::optional<std::filesystem::path> own_executable() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A path that does not fit is cut and the buffer size returned, so only a smaller result
        // is complete. The buffer doubles from 260 characters, and a failure at 33280, the first
        // size past the limit below, gives up.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::int64_t> local_time_of_day(std::time_t utc) {
    std::tm tm{};
    if (localtime_s(&tm, &utc) != 0) return std::nullopt;
    // Seconds on the local clock since midnight: 13:05:09 gives 46800 + 300 + 9 = 47109.
    return std::int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

void open_folder(const std::filesystem::path& dir) {
    Handle in(open_nul(GENERIC_READ));
    Handle out(open_nul(GENERIC_WRITE));
    if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE) return;
    // "explorer" is found by the search for programs. It is not put into the panel's job, so the
    // folder window stays open after the panel ends, and a failure to start it is ignored.
    auto process = create_process({"explorer", narrow(dir.wstring())}, in.h, out.h, out.h, true);
    if (process) CloseHandle(*process);
}

// Writes a neighbouring ".tmp" file and then renames it over the target, so a write that fails
// leaves the old content in place.
bool write_private_file(const std::filesystem::path& path, std::string_view content) {
    // The per-user application-data directory is already closed to other users.
    auto tmp = path;
    tmp += L".tmp";
    Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(f.h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
              written == content.size();
    // The file was opened without sharing, so the rename would fail while this handle is open.
    f.reset();
    if (ok && MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileW(tmp.c_str());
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
    // Append access alone makes each write land at the end of the file. Other programs may read
    // the file meanwhile, but a second open for writing fails while this one lasts. A missing file
    // is created.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    AppendFile f;
    f.h_ = h;
    f.open_ = true;
    return f;
}

// A partial write counts as failure, though the bytes already written stay in the file.
bool AppendFile::write(std::string_view bytes) {
    if (!open_) return false;
    DWORD written = 0;
    return WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

void AppendFile::close() {
    if (open_) CloseHandle(h_);
    open_ = false;
}

// Tries the port by binding it on all IPv4 interfaces. Nothing returned means the bind worked; the
// socket is closed on return, so the port is free again and the answer holds only for that moment.
std::optional<std::string> udp_bind_error(std::uint16_t port) {
    ensure_winsock();
    Socket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (s.s == INVALID_SOCKET) return os_error_text(static_cast<DWORD>(WSAGetLastError()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(s.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return os_error_text(static_cast<DWORD>(WSAGetLastError()));
    return std::nullopt;
}

std::optional<UdpReply> udp_exchange(const SocketAddr& to, std::string_view datagram,
                                     std::chrono::milliseconds timeout) {
    ensure_winsock();
    Socket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (s.s == INVALID_SOCKET) return std::nullopt;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s.s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
    // Windows takes this option as a DWORD of milliseconds, where 0 means waiting without limit,
    // so the timeout must be at least 1 ms.
    DWORD ms = static_cast<DWORD>(timeout.count());
    if (setsockopt(s.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return std::nullopt;

    sockaddr_storage dest{};
    int dest_len = 0;
    if (to.v6) {
        auto* d = reinterpret_cast<sockaddr_in6*>(&dest);
        d->sin6_family = AF_INET6;
        std::memcpy(&d->sin6_addr, to.addr, 16);
        d->sin6_port = htons(to.port);
        dest_len = sizeof(sockaddr_in6);
    } else {
        auto* d = reinterpret_cast<sockaddr_in*>(&dest);
        d->sin_family = AF_INET;
        // The address bytes are copied unchanged, so they must already be in network order, while
        // the port is in host order and is swapped below.
        std::memcpy(&d->sin_addr, to.addr, 4);
        d->sin_port = htons(to.port);
        dest_len = sizeof(sockaddr_in);
    }
    auto sent_at = std::chrono::steady_clock::now();
    if (sendto(s.s, datagram.data(), static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&dest),
               dest_len) == SOCKET_ERROR)
        return std::nullopt;
    char buf[32];
    int n = recvfrom(s.s, buf, sizeof buf, 0, nullptr, nullptr);
    if (n == SOCKET_ERROR) return std::nullopt;  // also a timeout, or WSAEMSGSIZE for a longer datagram
    // An empty datagram is a valid reply with empty text, distinct from no reply at all. The time
    // runs from just before the send.
    return UdpReply{std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now() - sent_at};
}

}  // namespace vyr::gui::platform

#endif  // _WIN32
