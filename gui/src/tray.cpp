/*
 * Shows a tray icon with a four-entry menu and queues the user's choices until the panel collects
 * them. create_tray builds the platform's tray and runs its init, giving back either a working
 * tray or an error text. Menu callbacks only append to a pending list, which take_menu_events
 * hands over and empties, so the panel acts on a choice at a time it picks. set_running switches
 * the icon colour and decides which of start and stop can be clicked. Windows uses the shell's
 * notification icon; Linux loads AppIndicator and GTK at run time.
 */
#include "tray.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include <dlfcn.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace vyr::gui {

namespace {

constexpr int ICON_SIZE = 32;
constexpr int ICON_CENTRE = 16;
// The disc reaches 13 pixels from the centre: 13 * 13 = 169 is still inside, 14 * 14 = 196 is not.
// It therefore covers columns 3 to 29 of the 32.
constexpr int ICON_RADIUS_SQUARED = 170;
constexpr std::uint8_t ICON_RUNNING[4] = {80, 220, 120, 255};
constexpr std::uint8_t ICON_IDLE[4] = {150, 150, 160, 255};

constexpr const char* TRAY_TOOLTIP = "VYR Client";
constexpr const char* ITEM_SHOW = "Show window";
constexpr const char* ITEM_START = "Start node";
constexpr const char* ITEM_STOP = "Stop node";
constexpr const char* ITEM_EXIT = "Exit";

}  // namespace

// Draws a filled disc in RGBA, rows from top to bottom. The buffer starts at zero, so pixels
// outside the disc stay fully transparent. Both platforms build their icons from this image.
Image make_icon(bool running) {
    Image image;
    image.width = ICON_SIZE;
    image.height = ICON_SIZE;
    image.rgba.assign(ICON_SIZE * ICON_SIZE * 4, 0);
    const std::uint8_t* colour = running ? ICON_RUNNING : ICON_IDLE;
    for (int y = 0; y < ICON_SIZE; ++y) {
        for (int x = 0; x < ICON_SIZE; ++x) {
            const int dx = x - ICON_CENTRE;
            const int dy = y - ICON_CENTRE;
            if (dx * dx + dy * dy >= ICON_RADIUS_SQUARED) continue;
            // Four bytes per pixel, row by row: x = 16, y = 3 starts at (3 * 32 + 16) * 4 = 448.
            std::uint8_t* px = &image.rgba[static_cast<std::size_t>(y * ICON_SIZE + x) * 4];
            for (int c = 0; c < 4; ++c) px[c] = colour[c];
        }
    }
    return image;
}

#ifdef _WIN32

namespace {

// Numbers from WM_APP up are reserved for an application's own messages, so this cannot clash with
// a system message.
constexpr UINT WM_TRAY = WM_APP + 1;
constexpr UINT TRAY_ICON_ID = 1;
// Numbering starts at 1 because TrackPopupMenu returns 0 when the menu is closed without a choice.
enum : UINT { CMD_SHOW = 1, CMD_START, CMD_STOP, CMD_EXIT };

// Each char becomes one wide character, which is right for ASCII only; the labels and the tooltip
// must stay ASCII or this needs a real conversion.
std::wstring widen(const char* s) {
    std::wstring out;
    for (; *s; ++s) out.push_back(static_cast<wchar_t>(*s));
    return out;
}

std::string last_error_text(const char* what) {
    // The code is read first, since a later system call could overwrite it. For the same reason
    // callers must call this directly after the failed function.
    const DWORD code = GetLastError();
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, which
    // is why a pointer to the pointer is passed and LocalFree releases it. If no message is found,
    // `text` stays null and only `what` is returned.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = what;
    if (text) {
        out += ": ";
        out += text;
        LocalFree(text);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    }
    return out;
}

// Turns an RGBA image into an icon that the caller must release with DestroyIcon. Returns null if
// the bitmap or the icon cannot be created.
HICON icon_handle(const Image& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = image.width;
    header.bV5Height = -image.height;  // top-down rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // These masks describe a 32-bit little-endian pixel, so the bytes in memory run blue, green,
    // red, alpha.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (!colour) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // Swaps red and blue to fit the masks: the running colour 80, 220, 120, 255 is stored as 120,
    // 220, 80, 255.
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        out[i + 0] = image.rgba[i + 2];
        out[i + 1] = image.rgba[i + 1];
        out[i + 2] = image.rgba[i + 0];
        out[i + 3] = image.rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect makes its own copies of both bitmaps, so these are deleted whether or not
    // it succeeded.
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

// Owns the hidden window, the menu and the current icon. Each handle stays null until created, so
// the destructor can also clean up after an init that stopped half way.
class WindowsTray final : public Tray {
public:
    ~WindowsTray() override {
        // The taskbar entry goes first, because data_ identifies it by the window and refers to
        // the icon, both destroyed below.
        if (added_) Shell_NotifyIconW(NIM_DELETE, &data_);
        if (menu_) DestroyMenu(menu_);
        if (hwnd_) DestroyWindow(hwnd_);
        if (icon_) DestroyIcon(icon_);
    }

    // Returns an empty string on success, otherwise the text of the first step that failed. The
    // object must not move afterwards, since the window keeps a pointer to it.
    std::string init() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &WindowsTray::window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = L"VyrTrayWindow";
        RegisterClassExW(&wc);  // fails harmlessly when already registered
        // A hidden top-level window, not a message-only one: only top-level windows receive the
        // "TaskbarCreated" broadcast of a restarted Explorer, and only such a window can be
        // brought to the foreground so that the menu closes on a click outside it. A tool
        // window without WS_VISIBLE shows neither on screen nor in the taskbar.
        hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"VYR Client tray", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
        if (!hwnd_) return last_error_text("CreateWindowEx");
        // Messages sent while the window is being created arrive before this pointer is set;
        // window_proc sees null and leaves them to the default handler.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        // A panel run as administrator would otherwise not hear the broadcast from Explorer.
        if (taskbar_created_ != 0) ChangeWindowMessageFilterEx(hwnd_, taskbar_created_, MSGFLT_ALLOW, nullptr);

        menu_ = CreatePopupMenu();
        if (!menu_) return last_error_text("CreatePopupMenu");
        AppendMenuW(menu_, MF_STRING, CMD_SHOW, widen(ITEM_SHOW).c_str());
        AppendMenuW(menu_, MF_STRING, CMD_START, widen(ITEM_START).c_str());
        // Stop starts greyed and Start enabled, matching the idle icon made below.
        AppendMenuW(menu_, MF_STRING | MF_GRAYED, CMD_STOP, widen(ITEM_STOP).c_str());
        AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu_, MF_STRING, CMD_EXIT, widen(ITEM_EXIT).c_str());

        icon_ = icon_handle(make_icon(false));
        data_.cbSize = sizeof(data_);
        data_.hWnd = hwnd_;
        data_.uID = TRAY_ICON_ID;
        data_.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        data_.uCallbackMessage = WM_TRAY;
        data_.hIcon = icon_;
        const std::wstring tip = widen(TRAY_TOOLTIP);
        // Cuts the tooltip to the fixed array and leaves room for the terminator.
        const std::size_t tip_len = std::min(tip.size(), std::size(data_.szTip) - 1);
        std::copy_n(tip.c_str(), tip_len, data_.szTip);
        data_.szTip[tip_len] = L'\0';
        if (!Shell_NotifyIconW(NIM_ADD, &data_)) return last_error_text("Shell_NotifyIcon");
        added_ = true;
        return {};
    }

    // If the new icon cannot be made, the old one stays, but the menu entries are still updated.
    void set_running(bool running) override {
        HICON fresh = icon_handle(make_icon(running));
        if (fresh) {
            data_.hIcon = fresh;
            // Limits this update to the icon. The full flags are restored afterwards because
            // window_proc uses data_ again to add the icon from scratch, and that needs the
            // callback message and the tooltip too.
            data_.uFlags = NIF_ICON;
            if (added_) Shell_NotifyIconW(NIM_MODIFY, &data_);
            data_.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
            // The old icon is destroyed only once data_ and the shell have been given the new one.
            if (icon_) DestroyIcon(icon_);
            icon_ = fresh;
        }
        EnableMenuItem(menu_, CMD_START, MF_BYCOMMAND | (running ? MF_GRAYED : MF_ENABLED));
        EnableMenuItem(menu_, CMD_STOP, MF_BYCOMMAND | (running ? MF_ENABLED : MF_GRAYED));
    }

    // The window's messages are dispatched by the window system's event loop (glfwPollEvents
    // pumps every message of the thread); this only hands over what arrived.
    std::vector<TrayItem> take_menu_events() override { return std::exchange(pending_, {}); }

private:
    // A static function, as Windows requires for a callback; the object is fetched from the
    // window's user data.
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && msg == WM_TRAY) {
            // For messages from the tray icon, the low word of lparam holds the mouse or keyboard
            // event.
            const UINT event = LOWORD(lparam);
            if (event == WM_LBUTTONUP || event == WM_RBUTTONUP || event == WM_CONTEXTMENU) self->show_menu();
            return 0;
        }
        // The test against 0 matters: registration may have failed and left 0, which is also the
        // value of WM_NULL, the message show_menu posts.
        if (self && msg == self->taskbar_created_ && self->taskbar_created_ != 0) {
            // Explorer restarted (or started late): its new taskbar knows no icons yet.
            self->added_ = Shell_NotifyIconW(NIM_ADD, &self->data_) != FALSE;
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }

    // Blocks until the menu closes, while other messages are still dispatched. TPM_RETURNCMD makes
    // the choice the return value, so no WM_COMMAND handling is needed.
    void show_menu() {
        POINT at{};
        GetCursorPos(&at);
        SetForegroundWindow(hwnd_);
        const UINT cmd = static_cast<UINT>(
            TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr));
        // An empty message after the menu is the known companion of SetForegroundWindow here;
        // without it the next menu may close at once.
        PostMessageW(hwnd_, WM_NULL, 0, 0);
        switch (cmd) {
            case CMD_SHOW: pending_.push_back(TrayItem::ShowWindow); break;
            case CMD_START: pending_.push_back(TrayItem::StartNode); break;
            case CMD_STOP: pending_.push_back(TrayItem::StopNode); break;
            case CMD_EXIT: pending_.push_back(TrayItem::Exit); break;
            default: break;
        }
    }

    HWND hwnd_ = nullptr;
    HMENU menu_ = nullptr;
    HICON icon_ = nullptr;
    UINT taskbar_created_ = 0;
    NOTIFYICONDATAW data_{};
    bool added_ = false;
    std::vector<TrayItem> pending_;
};

}  // namespace

TrayResult create_tray() {
    auto tray = std::make_unique<WindowsTray>();
    if (std::string error = tray->init(); !error.empty()) return {nullptr, error};
    return {std::move(tray), {}};
}

#else  // Linux: AppIndicator over D-Bus

namespace {

// The libraries are loaded at run time: a desktop without them only loses the tray.
constexpr const char* INDICATOR_LIBRARIES[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
// Limits how long the NameHasOwner call may block start-up.
constexpr int DBUS_TIMEOUT_MS = 1000;
// No GLib or AppIndicator header is included, so the enum values here are written out by hand and
// must equal those of the libraries.
constexpr int INDICATOR_CATEGORY_APPLICATION_STATUS = 0;
constexpr int INDICATOR_STATUS_ACTIVE = 1;
constexpr int GTK_EVENTS_PER_FRAME = 64;
constexpr int G_BUS_TYPE_SESSION = 2;
constexpr const char* ICON_IDLE_NAME = "vyr-idle";
constexpr const char* ICON_RUNNING_NAME = "vyr-running";

// Must keep the field order and sizes of GLib's own struct, because the library fills it in.
struct GError {
    std::uint32_t domain;
    int code;
    char* message;
};

// The few GLib, GTK and AppIndicator functions the tray uses, as loaded from the library.
struct Gtk {
    // Nothing checks these signatures against the loaded library, so a wrong one compiles and
    // fails only when called. Objects are passed as void* throughout.
    void (*gtk_disable_setlocale)();
    int (*gtk_init_check)(int*, char***);
    int (*gtk_events_pending)();
    int (*gtk_main_iteration_do)(int);
    void* (*gtk_menu_new)();
    void* (*gtk_menu_item_new_with_label)(const char*);
    void* (*gtk_separator_menu_item_new)();
    void (*gtk_menu_shell_append)(void*, void*);
    void (*gtk_widget_show_all)(void*);
    void (*gtk_widget_set_sensitive)(void*, int);
    unsigned long (*g_signal_connect_data)(void*, const char*, void (*)(), void*, void*, int);
    void* (*g_bus_get_sync)(int, void*, GError**);
    void* (*g_variant_new)(const char*, ...);
    void (*g_variant_get)(void*, const char*, ...);
    void (*g_variant_unref)(void*);
    void* (*g_dbus_connection_call_sync)(void*, const char*, const char*, const char*, const char*, void*,
                                         const void*, int, int, void*, GError**);
    void (*g_error_free)(GError*);
    void (*g_object_unref)(void*);
    void* (*app_indicator_new_with_path)(const char*, const char*, int, const char*);
    void (*app_indicator_set_status)(void*, int);
    void (*app_indicator_set_menu)(void*, void*);
    void (*app_indicator_set_icon_full)(void*, const char*, const char*);
    void (*app_indicator_set_title)(void*, const char*);
};

// Keeps only the first missing name, so that the error text names one symbol even if many are
// absent.
template <typename F>
bool resolve(void* lib, const char* name, F& out, std::string& missing) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    if (!out && missing.empty()) missing = name;
    return out != nullptr;
}

std::string load_gtk(Gtk& g) {
    void* lib = nullptr;
    std::string error;
    for (const char* name : INDICATOR_LIBRARIES) {
        // The first library that loads is used. dlsym on its handle also searches its
        // dependencies, which is how the GTK and GLib functions are found through it.
        lib = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
        if (lib) break;
        // If both fail, the message for the first library is the one reported.
        if (error.empty()) error = dlerror();
    }
    if (!lib) return error;
    // The library stays loaded for the life of the process: GTK cannot be unloaded safely.
    std::string missing;
// One name serves as both the symbol and the struct field, so a field must be spelt exactly like
// the function it holds.
#define VYR_RESOLVE(fn) resolve(lib, #fn, g.fn, missing)
    VYR_RESOLVE(gtk_disable_setlocale);
    VYR_RESOLVE(gtk_init_check);
    VYR_RESOLVE(gtk_events_pending);
    VYR_RESOLVE(gtk_main_iteration_do);
    VYR_RESOLVE(gtk_menu_new);
    VYR_RESOLVE(gtk_menu_item_new_with_label);
    VYR_RESOLVE(gtk_separator_menu_item_new);
    VYR_RESOLVE(gtk_menu_shell_append);
    VYR_RESOLVE(gtk_widget_show_all);
    VYR_RESOLVE(gtk_widget_set_sensitive);
    VYR_RESOLVE(g_signal_connect_data);
    VYR_RESOLVE(g_bus_get_sync);
    VYR_RESOLVE(g_variant_new);
    VYR_RESOLVE(g_variant_get);
    VYR_RESOLVE(g_variant_unref);
    VYR_RESOLVE(g_dbus_connection_call_sync);
    VYR_RESOLVE(g_error_free);
    VYR_RESOLVE(g_object_unref);
    VYR_RESOLVE(app_indicator_new_with_path);
    VYR_RESOLVE(app_indicator_set_status);
    VYR_RESOLVE(app_indicator_set_menu);
    VYR_RESOLVE(app_indicator_set_icon_full);
    VYR_RESOLVE(app_indicator_set_title);
#undef VYR_RESOLVE
    if (!missing.empty()) return "missing symbol " + missing;
    return {};
}

// Without a session bus GLib would try to launch one; the tray is not worth a new daemon.
bool session_bus_configured() {
    // Accepts either an explicit address or a socket at $XDG_RUNTIME_DIR/bus, the usual place. An
    // empty variable counts as unset.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Builds the error text and frees `error`, which must not be used afterwards; null is accepted and
// gives `what` alone.
std::string take_error(const Gtk& g, GError* error, const char* what) {
    std::string out = what;
    if (error) {
        if (error->message) out += std::string(": ") + error->message;
        g.g_error_free(error);
    }
    return out;
}

// Whether a StatusNotifierWatcher (the desktop's tray host) owns its name on the session bus.
std::string check_watcher(const Gtk& g) {
    if (!session_bus_configured()) return "no D-Bus session bus";
    GError* error = nullptr;
    void* bus = g.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return take_error(g, error, "D-Bus session bus");
    // The call takes over the floating reference from g_variant_new, so the argument is not
    // released here. `error` is still null at this point, as GLib requires, because the bus was
    // obtained.
    void* reply = g.g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g.g_variant_new("(s)", WATCHER_NAME), nullptr, 0,
                                                DBUS_TIMEOUT_MS, nullptr, &error);
    g.g_object_unref(bus);
    if (!reply) return take_error(g, error, "NameHasOwner");
    // GLib's boolean is an int, so "(b)" writes a whole int; a C++ bool would be too small.
    int has_owner = 0;
    g.g_variant_get(reply, "(b)", &has_owner);
    g.g_variant_unref(reply);
    if (!has_owner) return std::string("no ") + WATCHER_NAME + " on the session bus";
    return {};
}

// GTK receives the addresses of the elements in slots_, so the object has to stay at one place in
// memory once init has run.
class LinuxTray final : public Tray {
public:
    ~LinuxTray() override {
        if (!icon_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(icon_dir_, ec);
        }
    }

    // The order matters: the functions must be loaded before any is called, and the tray host is
    // checked before GTK is initialised, so a desktop without one stops early. The icon files must
    // exist before the indicator is told their directory. Returns an empty string on success.
    std::string init() {
        if (std::string error = load_gtk(g_); !error.empty()) return error;
        if (std::string error = check_watcher(g_); !error.empty()) return error;
        // Has an effect only before gtk_init_check.
        g_.gtk_disable_setlocale();  // keep the C locale the rest of the program formats with
        if (!g_.gtk_init_check(nullptr, nullptr)) return "GTK cannot open the display";
        if (std::string error = write_icons(); !error.empty()) return error;

        menu_ = g_.gtk_menu_new();
        const char* labels[] = {ITEM_SHOW, ITEM_START, ITEM_STOP, ITEM_EXIT};
        const TrayItem kinds[] = {TrayItem::ShowWindow, TrayItem::StartNode, TrayItem::StopNode, TrayItem::Exit};
        // labels, kinds, items_ and slots_ share one index. set_running relies on it too, with
        // Start at 1 and Stop at 2, so reordering the entries means changing it there as well.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (kinds[i] == TrayItem::Exit) g_.gtk_menu_shell_append(menu_, g_.gtk_separator_menu_item_new());
            items_[i] = g_.gtk_menu_item_new_with_label(labels[i]);
            slots_[i] = Slot{this, kinds[i]};
            g_.g_signal_connect_data(items_[i], "activate", reinterpret_cast<void (*)()>(&LinuxTray::activated),
                                     &slots_[i], nullptr, 0);
            g_.gtk_menu_shell_append(menu_, items_[i]);
        }
        g_.gtk_widget_show_all(menu_);

        indicator_ = g_.app_indicator_new_with_path("vyr-client", ICON_IDLE_NAME,
                                                    INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
        if (!indicator_) return "app_indicator_new failed";
        g_.app_indicator_set_title(indicator_, TRAY_TOOLTIP);
        g_.app_indicator_set_menu(indicator_, menu_);
        g_.app_indicator_set_status(indicator_, INDICATOR_STATUS_ACTIVE);
        set_running(false);
        return {};
    }

    // Switches the icon by name between the two files from write_icons. The menu items must
    // already exist, so init calls this only near its end.
    void set_running(bool running) override {
        if (indicator_)
            g_.app_indicator_set_icon_full(indicator_, running ? ICON_RUNNING_NAME : ICON_IDLE_NAME, TRAY_TOOLTIP);
        g_.gtk_widget_set_sensitive(items_[1], running ? 0 : 1);
        g_.gtk_widget_set_sensitive(items_[2], running ? 1 : 0);
    }

    std::vector<TrayItem> take_menu_events() override {
        // The activated callback runs inside this loop, so the choices are queued before the
        // exchange below. The argument 0 keeps GTK from waiting, and the cap of 64 stops a flood
        // of events from holding up the caller; the rest waits for the next call.
        for (int i = 0; i < GTK_EVENTS_PER_FRAME && g_.gtk_events_pending(); ++i) g_.gtk_main_iteration_do(0);
        return std::exchange(pending_, {});
    }

private:
    struct Slot {
        LinuxTray* tray = nullptr;
        TrayItem item = TrayItem::ShowWindow;
    };

    // `data` is the Slot connected in init, which tells this shared callback both the tray and the
    // entry clicked.
    static void activated(void* /*menu_item*/, void* data) {
        auto* slot = static_cast<Slot*>(data);
        slot->tray->pending_.push_back(slot->item);
    }

    // The indicator takes icons by name from a directory: both states are written there once.
    std::string write_icons() {
        std::string base = "/tmp";
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) base = runtime;
        std::string pattern = base + "/vyr-tray-XXXXXX";
        if (!mkdtemp(pattern.data())) return "cannot create the icon directory in " + base;
        // mkdtemp has replaced the X's in place. Storing the path before the files are written
        // lets the destructor remove the directory even if a write fails.
        icon_dir_ = pattern;
        for (bool running : {false, true}) {
            const Image icon = make_icon(running);
            const std::string path = icon_dir_ + "/" + (running ? ICON_RUNNING_NAME : ICON_IDLE_NAME) + ".png";
            // The last argument is the row length in bytes, 32 * 4 = 128; a result of 0 means
            // failure.
            if (!stbi_write_png(path.c_str(), icon.width, icon.height, 4, icon.rgba.data(), icon.width * 4))
                return "cannot write " + path;
        }
        return {};
    }

    // All pointers are null until load_gtk succeeds, so no other method may be used before that.
    Gtk g_{};
    void* menu_ = nullptr;
    void* indicator_ = nullptr;
    std::array<void*, 4> items_{};
    std::array<Slot, 4> slots_{};
    std::string icon_dir_;
    std::vector<TrayItem> pending_;
};

}  // namespace

// On failure the half-built tray is destroyed on return, which also removes any icon directory it
// made.
TrayResult create_tray() {
    auto tray = std::make_unique<LinuxTray>();
    if (std::string error = tray->init(); !error.empty()) return {nullptr, error};
    return {std::move(tray), {}};
}

#endif

}  // namespace vyr::gui
