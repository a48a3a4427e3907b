// Child processes and free ports for tests on Windows (the rest of test_support is shared).
#ifdef _WIN32

#include "testing/test_support.h"

#include <cstdio>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace vyr::test {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The test programs are cross-built and run under wine, where the build's paths are Unix paths:
// wine shows the Unix root as drive Z:.
std::string native_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// One argument quoted the way the C runtime's command-line parser splits it again.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A Windows program begins with "MZ". Under wine anything else (a Linux program such as coturn,
// a script) is started beside wine, and CreateProcess then sets neither handle it hands back:
// both hold whatever its stack held, and the "thread handle" is even resumed. Closing or waiting
// on those would close or wait on some unrelated handle of this process (once a thread's wake-up
// event, and the test program hung).
bool is_windows_program(const std::wstring& program) {
    HANDLE f = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return true;  // CreateProcess reports what is wrong with it
    char magic[2] = {};
    DWORD n = 0;
    const bool mz = ReadFile(f, magic, sizeof magic, &n, nullptr) && n == 2 && magic[0] == 'M' && magic[1] == 'Z';
    CloseHandle(f);
    return mz;
}

// `process` is null for a program that is not a Windows program (see is_windows_program): it
// runs, but cannot be waited for or killed from here.
struct Started {
    HANDLE process;
    HANDLE out;
    HANDLE err;
};

// Starts argv with stdin from NUL and stdout/stderr into two new pipes.
Started spawn(const std::vector<std::string>& argv) {
    static std::mutex spawn_lock;  // one inheritable set of pipe ends at a time
    std::lock_guard lock(spawn_lock);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r, &out_w, &inherit, 0) || !CreatePipe(&err_r, &err_w, &inherit, 0))
        throw std::runtime_error("pipe failed");
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);

    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += L' ';
        append_quoted(line, widen(i == 0 ? native_path(argv[i]) : argv[i]));
    }
    const std::wstring program = widen(native_path(argv.at(0)));
    const bool windows_program = is_windows_program(program);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    // Wine's process creation now and then fails with ERROR_INTERNAL_ERROR while its server is
    // busy (once in a CI run of the whole suite); the same call a moment later starts the program.
    BOOL ok = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) Sleep(200);
        ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &si, &pi);
        error = ok ? 0 : GetLastError();
        if (ok || error != ERROR_INTERNAL_ERROR) break;
    }
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) {
        CloseHandle(out_r);
        CloseHandle(err_r);
        throw std::runtime_error("CreateProcess failed for " + argv.at(0) + " (error " + std::to_string(error) + ")");
    }
    if (!windows_program) return {nullptr, out_r, err_r};  // nothing in `pi` is ours
    CloseHandle(pi.hThread);
    return {pi.hProcess, out_r, err_r};
}

int exit_code(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}

// Child keeps only a process id; the process handle that goes with it lives here.
std::mutex handles_lock;
std::map<int, HANDLE> handles;

HANDLE handle_of(int pid) {
    std::lock_guard lock(handles_lock);
    auto it = handles.find(pid);
    return it == handles.end() ? nullptr : it->second;
}

void forget(int pid) {
    std::lock_guard lock(handles_lock);
    auto it = handles.find(pid);
    if (it == handles.end()) return;
    CloseHandle(it->second);
    handles.erase(it);
}

// Pipe handles travel through Child's int-typed reader: kernel handles fit in 32 bits.
int as_int(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

std::uint16_t free_port(int type) {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return 0;
    SOCKET s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    Started p = spawn(argv);
    RunResult r;
    auto drain = [](HANDLE h, std::string& into) {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
        CloseHandle(h);
    };
    std::thread out([&] { drain(p.out, r.out); });
    std::thread err([&] { drain(p.err, r.err); });
    if (!p.process) {  // not a Windows program: nothing to wait for, no exit code to read
        out.join();
        err.join();
        r.exit_code = -1;
        return r;
    }
    const auto ms = static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 0));
    if (WaitForSingleObject(p.process, ms) != WAIT_OBJECT_0) {
        r.timed_out = true;
        TerminateProcess(p.process, 1);
        WaitForSingleObject(p.process, INFINITE);
    }
    out.join();
    err.join();
    r.exit_code = r.timed_out ? -1 : exit_code(p.process);
    CloseHandle(p.process);
    return r;
}

Child::Child(const std::vector<std::string>& argv) {
    Started p = spawn(argv);
    // A program that is not a Windows program has no pid here (-1): it is never waited for or
    // killed.
    if (p.process) {
        pid_ = static_cast<int>(GetProcessId(p.process));
        std::lock_guard lock(handles_lock);
        handles[pid_] = p.process;
    }
    readers_.emplace_back([this, fd = as_int(p.out)] { reader(fd); });
    readers_.emplace_back([this, fd = as_int(p.err)] { reader(fd); });
}

Child::~Child() {
    kill();
    for (auto& t : readers_)
        if (t.joinable()) t.join();
    forget(pid_);
}

void Child::reader(int fd) {
    HANDLE h = as_handle(fd);
    std::string pending;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        pending.append(buf, n);
        std::size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            {
                std::lock_guard lock(m_);
                lines_.push_back(std::move(line));
            }
            pending.erase(0, pos + 1);
            cv_.notify_all();
        }
    }
    if (!pending.empty()) {
        std::lock_guard lock(m_);
        lines_.push_back(pending);
    }
    cv_.notify_all();
    CloseHandle(h);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    HANDLE h = handle_of(pid_);
    if (!h) return std::nullopt;
    if (WaitForSingleObject(h, static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 0))) != WAIT_OBJECT_0)
        return std::nullopt;
    status_ = exit_code(h);
    return status_;
}

// Ctrl-C is pressed in the child's own console (it has one, without a window: CREATE_NO_WINDOW)
// by a small program that attaches to that console, so this process keeps its own. The node
// takes it as SIGINT from the C runtime, as at a user's console.
// Under wine on a loaded machine the helper now and then fails to attach to a console that is
// there (a node that had just printed its first lines, still running); it is tried again then.
int Child::interrupt(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    if (pid_ > 0) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const RunResult pressed = run({ctrl_c_path(), std::to_string(pid_)}, std::chrono::seconds(30));
            if (pressed.exit_code == 0) {
                if (auto code = wait(timeout)) return *code;
                break;
            }
            if (auto code = wait(std::chrono::milliseconds(200))) {
                return *code;  // it had ended already: no console to attach to
            }
            std::fprintf(stderr, "vyr_test_ctrl_c for %d failed (status %d): %s%s\n", pid_, pressed.exit_code,
                         pressed.out.c_str(), pressed.err.c_str());
        }
    }
    kill();
    return -1;
}

// Windows has no other signal to send: SIGTERM and the rest kill the process.
int Child::stop(int signal_number, std::chrono::milliseconds timeout) {
    if (signal_number == SIGINT) return interrupt(timeout);
    if (status_) return *status_;
    kill();
    return -1;
}

void Child::kill() {
    if (status_ || pid_ <= 0) return;
    if (HANDLE h = handle_of(pid_)) {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, INFINITE);
    }
    status_ = -1;
}

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

}  // namespace vyr::test

#endif  // _WIN32
