// A stand-in for a desktop's tray host on a private session bus: owns the StatusNotifierWatcher
// name, accepts item registrations and prints each as one line "ITEM <bus name> <object path>".
// Runs until killed. Used by tray_test.sh.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// GDBus checks incoming calls against this description, so on_call can rely on a single string
// argument.
constexpr const char* WATCHER_XML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Each registration replaces the one before; it stays empty until the first.
std::string g_items;  // the last registration, for the property

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        // "&s" lends a pointer into params instead of copying, so the text is copied into a
        // std::string below.
        const gchar* item = nullptr;
        g_variant_get(params, "(&s)", &item);
        // An item names either its object path (on the caller's connection) or a bus name.
        const std::string what = item ? item : "";
        // From sender ":1.7", "/a/b" becomes ":1.7 /a/b", while "x.y" becomes "x.y
        // /StatusNotifierItem".
        if (!what.empty() && what[0] == '/') g_items = std::string(sender) + " " + what;
        else g_items = what + " /StatusNotifierItem";
        std::printf("ITEM %s\n", g_items.c_str());
        // Output to a pipe or file is buffered in blocks, so without the flush a waiting reader
        // would not see the line.
        std::fflush(stdout);
    }
    // Host registrations come straight here. Each call needs a reply, or its caller waits until a
    // timeout; null stands for an empty one.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder builder;
    // The explicit type makes an array without elements valid, as it is before the first
    // registration.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    if (!g_items.empty()) g_variant_builder_add(&builder, "s", g_items.c_str());
    return g_variant_builder_end(&builder);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* info = static_cast<GDBusNodeInfo*>(data);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // GDBus calls on_bus before it requests the name, so the object already answers when clients
    // see the name appear.
    g_dbus_connection_register_object(bus, WATCHER_PATH, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("READY\n");
    std::fflush(stdout);
}

// Also runs when the session bus cannot be reached at all.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "tray_watcher: cannot own %s\n", WATCHER_NAME);
    std::exit(1);
}

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    // Only starts the request: the callbacks run from the main loop below, and info must stay
    // alive for on_bus.
    g_bus_own_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, info,
                   nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
