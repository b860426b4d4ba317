#include "tray.hpp"

#include "gtk_app.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-glib/menuitem.h>

#include <unistd.h>

namespace shell::gtk {

namespace {

struct Shared {
    GtkApp& app;
    TrayDescription description;
    TrayEventHandler handler;

    void deliver(TrayEventKind kind, std::string id = {})
    {
        if (handler)
            handler(app.shared_from_this(), TrayEvent{kind, std::move(id)});
    }
};

// ---- StatusNotifierItem --------------------------------------------------

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Icon pixels as the protocol wants them: ARGB32 in network byte order.
GVariant* icon_pixmaps(const RgbaImageView& icon)
{
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (!icon.pixels.empty()) {
        std::vector<guint8> argb(icon.pixels.size());
        for (size_t i = 0; i + 3 < icon.pixels.size(); i += 4) {
            argb[i] = icon.pixels[i + 3];
            argb[i + 1] = icon.pixels[i];
            argb[i + 2] = icon.pixels[i + 1];
            argb[i + 3] = icon.pixels[i + 2];
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
    }
    return g_variant_builder_end(&list);
}

class SniTray final : public Tray {
public:
    explicit SniTray(std::shared_ptr<Shared> shared) : m_shared(std::move(shared))
    {
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
        static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_connection, item_path, node->interfaces[0], &vtable, this,
                                                           nullptr, nullptr);
        g_dbus_node_info_unref(node);
        build_menu();
        m_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        m_owner = g_bus_own_name_on_connection(m_connection, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                               nullptr, nullptr, nullptr);
        // (Re-)register whenever a watcher appears, e.g. after a panel restart.
        m_watch = g_bus_watch_name_on_connection(m_connection, "org.kde.StatusNotifierWatcher",
                                                 G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, nullptr, this,
                                                 nullptr);
    }
    ~SniTray() override
    {
        g_bus_unwatch_name(m_watch);
        g_bus_unown_name(m_owner);
        g_dbus_connection_unregister_object(m_connection, m_registration);
        g_object_unref(m_menu_server);
        g_object_unref(m_connection);
    }

private:
    void build_menu()
    {
        m_menu_server = dbusmenu_server_new(menu_path);
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const TrayMenuEntry& entry : m_shared->description.menu) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (entry.separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.title.c_str());
                auto* id = new std::string(entry.id);
                g_object_set_data_full(G_OBJECT(item), "lumivora-id", id,
                                       [](gpointer p) { delete static_cast<std::string*>(p); });
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
            }
            dbusmenu_menuitem_child_append(root, item);
            g_object_unref(item);
        }
        dbusmenu_server_set_root(m_menu_server, root);
        g_object_unref(root);
    }

    static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self)
    {
        auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "lumivora-id"));
        static_cast<SniTray*>(self)->m_shared->deliver(TrayEventKind::MenuItemClick, *id);
    }

    static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer self)
    {
        auto* tray = static_cast<SniTray*>(self);
        g_dbus_connection_call(connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                               g_variant_new("(s)", tray->m_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* tray = static_cast<SniTray*>(self);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        std::string name = method;
        if (name == "Activate")
            tray->m_shared->deliver(TrayEventKind::LeftClick);
        else if (name == "ContextMenu")
            tray->m_shared->deliver(TrayEventKind::RightClick);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer self)
    {
        auto* tray = static_cast<SniTray*>(self);
        std::string name = property;
        const TrayDescription& d = tray->m_shared->description;
        if (name == "Category")
            return g_variant_new_string("ApplicationStatus");
        if (name == "Id")
            return g_variant_new_string("lumivora");
        if (name == "Title")
            return g_variant_new_string("Lumivista");
        if (name == "Status")
            return g_variant_new_string("Active");
        if (name == "WindowId")
            return g_variant_new_int32(0);
        if (name == "IconName")
            return g_variant_new_string("");
        if (name == "IconPixmap")
            return icon_pixmaps(d.icon);
        if (name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(d.icon), d.tooltip.c_str(), "");
        if (name == "ItemIsMenu")
            return g_variant_new_boolean(FALSE);
        if (name == "Menu")
            return g_variant_new_object_path(menu_path);
        return nullptr;
    }

    std::shared_ptr<Shared> m_shared;
    GDBusConnection* m_connection = nullptr;
    DbusmenuServer* m_menu_server = nullptr;
    guint m_registration = 0;
    guint m_owner = 0;
    guint m_watch = 0;
    std::string m_name;
};

// ---- XEmbed --------------------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class XEmbedTray final : public Tray {
public:
    explicit XEmbedTray(std::shared_ptr<Shared> shared) : m_shared(std::move(shared))
    {
        const RgbaImageView& icon = m_shared->description.icon;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        m_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_tooltip_text(m_icon, m_shared->description.tooltip.c_str());
        gtk_status_icon_set_name(m_icon, "lumivora");
        g_signal_connect(m_icon, "button-press-event", G_CALLBACK(on_press), this);
        build_menu();
        gtk_status_icon_set_visible(m_icon, TRUE);
    }
    ~XEmbedTray() override
    {
        gtk_widget_destroy(m_menu);
        g_object_unref(m_icon);
    }

private:
    void build_menu()
    {
        m_menu = gtk_menu_new();
        for (const TrayMenuEntry& entry : m_shared->description.menu) {
            GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.title.c_str());
            if (!entry.separator) {
                g_object_set_data_full(G_OBJECT(item), "lumivora-id", new std::string(entry.id),
                                       [](gpointer p) { delete static_cast<std::string*>(p); });
                g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
        }
        gtk_widget_show_all(m_menu);
    }

    static void on_item(GtkMenuItem* item, gpointer self)
    {
        auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "lumivora-id"));
        static_cast<XEmbedTray*>(self)->m_shared->deliver(TrayEventKind::MenuItemClick, *id);
    }

    static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self)
    {
        auto* tray = static_cast<XEmbedTray*>(self);
        if (event->type == GDK_2BUTTON_PRESS) {
            tray->m_shared->deliver(TrayEventKind::DoubleClick);
        } else if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
            tray->m_shared->deliver(TrayEventKind::LeftClick);
        } else if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
            // The shell shows the menu itself on a right click.
            gtk_menu_popup_at_pointer(GTK_MENU(tray->m_menu), reinterpret_cast<GdkEvent*>(event));
            tray->m_shared->deliver(TrayEventKind::RightClick);
        }
        return TRUE;
    }

    std::shared_ptr<Shared> m_shared;
    GtkStatusIcon* m_icon = nullptr;
    GtkWidget* m_menu = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

bool watcher_running()
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

} // namespace

std::unique_ptr<Tray> create_tray(GtkApp& app, const TrayDescription& description, TrayEventHandler handler)
{
    auto shared = std::make_shared<Shared>(Shared{app, description, std::move(handler)});
    if (watcher_running())
        return std::make_unique<SniTray>(shared);
    return std::make_unique<XEmbedTray>(shared);
}

} // namespace shell::gtk
