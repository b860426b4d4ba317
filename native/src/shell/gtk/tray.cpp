/*
 * Shows one tray icon through either of two protocols and turns clicks from both into the same
 * TrayEvents. The constructor scales the icons, prepares a hidden XEmbed icon unless the session
 * is Wayland, then exports the StatusNotifierItem and its menu and watches the session bus for a
 * watcher. From there the watcher callbacks decide what is visible: a successful registration
 * hides the XEmbed icon, and a vanished watcher brings it back. Signal and bus callbacks hold a
 * raw pointer to the tray, so its destructor has to end the pending call, the watch and the
 * registration before the fields go away.
 */
#include "tray.hpp"

#include "app_parts.hpp"

#include "../glib_holders.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-glib/menuitem.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace shell::gtk {

namespace {

// What both protocols share: the menu and tooltip they present and the handler they report to. The
// application is held by reference and so must outlive the tray.
struct Shared {
    GtkApp& app;
    TrayDescription description;
    TrayEventHandler handler;

    // Runs the handler directly inside the GTK or D-Bus callback that saw the click. The handler
    // gets an owning pointer to the application, and with an empty handler the event is dropped.
    // The id is filled in for menu entries and stays empty for clicks on the icon.
    void deliver(TrayEventKind kind, std::string id = {})
    {
        if (handler)
            handler(app.shared_from_this(), TrayEvent {kind, std::move(id)});
    }
};

// ---- StatusNotifierItem --------------------------------------------------

constexpr const char* item_path = "/StatusNotifierItem";
// Used twice, by the menu server that exports the menu and by the Menu property that tells hosts
// where to find it; the two must agree.
constexpr const char* menu_path = "/MenuBar";
// GDBus checks incoming calls against this description. A property added here also needs a branch
// in on_property, and a method that returns values would need more than the empty reply on_method
// sends.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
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

// The theme icon the installed program ships (hicolor, named after the
// application id). A build run from its tree has none, and then the item
// names no icon so that hosts use the pixmaps.
constexpr const char* icon_name = "com.lumivora.app";

// <prefix>/share/icons beside <prefix>/bin/lumivora when that holds the
// icon, so a host finds it even under a prefix outside XDG_DATA_DIRS.
std::string installed_icon_theme_path()
{
    // The link names the running binary itself, whatever the working directory or PATH. When it
    // cannot be read the result is empty, which hosts see as no extra theme path.
    g_autofree gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (!exe)
        return {};
    // Two steps up from the binary: /opt/app/bin/lumivora gives /opt/app/bin, then the prefix
    // /opt/app, then /opt/app/share/icons.
    g_autofree gchar* bin = g_path_get_dirname(exe);
    g_autofree gchar* prefix = g_path_get_dirname(bin);
    g_autofree gchar* icons = g_build_filename(prefix, "share", "icons", nullptr);
    g_autofree gchar* svg = g_build_filename(icons, "hicolor", "scalable", "apps", "com.lumivora.app.svg", nullptr);
    // The returned string is a copy, made before the g_autofree buffers are released.
    return g_file_test(svg, G_FILE_TEST_IS_REGULAR) ? icons : "";
}

// Makes a pixbuf that owns its pixels, or null for an empty image, which icon_sizes takes to mean
// that this drawing is not available.
GObjectRef<GdkPixbuf> pixbuf_of(const RgbaImageView& icon)
{
    if (icon.pixels.empty())
        return nullptr;
    // This pixbuf borrows the caller's pixels, packed at four bytes each with no padding between
    // rows. The null destroy function leaves them with their owner, and the deep copy below is
    // what outlives the call.
    g_autoptr(GdkPixbuf) view
        = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                   static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    return GObjectRef<GdkPixbuf>(gdk_pixbuf_copy(view));
}

// The tray icon at the sizes panels ask for: the small drawing (made for
// 32 px) at 32 and below, the full logo above, so no host has to scale up.
std::vector<GObjectRef<GdkPixbuf>> icon_sizes(const RgbaImageView& small, const RgbaImageView& large)
{
    std::vector<GObjectRef<GdkPixbuf>> sizes;
    GObjectRef<GdkPixbuf> small_pixbuf = pixbuf_of(small);
    GObjectRef<GdkPixbuf> large_pixbuf = pixbuf_of(large);
    // The sizes must stay in ascending order, because set_xembed_pixbuf stops at the first one
    // that is large enough. With a 32 px small drawing, 16 to 32 come from it and 48 to 128 from
    // the large one; if the large one is absent, the small one serves for these too.
    for (int size : {16, 22, 24, 32, 48, 64, 128}) {
        GdkPixbuf* source
            = size <= static_cast<int>(small.width) || !large_pixbuf ? small_pixbuf.get() : large_pixbuf.get();
        if (!source)
            continue;
        // A drawing that already has the right width is shared rather than resampled. The holder
        // takes over one reference, so a new one is added for it here.
        if (gdk_pixbuf_get_width(source) == size)
            sizes.emplace_back(GDK_PIXBUF(g_object_ref(source)));
        else
            sizes.emplace_back(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER));
    }
    return sizes;
}

// Icon pixels as the protocol wants them: ARGB32 in network byte order.
GVariant* icon_pixmaps(const std::vector<GObjectRef<GdkPixbuf>>& sizes)
{
    // The builder yields a floating value, which GDBus takes over when it is returned as a
    // property, and g_variant_new when it is passed for an @ item.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& held : sizes) {
        GdkPixbuf* pixbuf = held.get();
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
        std::vector<guint8> argb(static_cast<size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Source rows may be padded, so they are stepped by the rowstride, while the
                // output is packed with exactly width * 4 bytes to a row.
                const guint8* p = pixels + y * stride + x * channels;
                guint8* q = &argb[(static_cast<size_t>(y) * width + x) * 4];
                // Alpha moves from last to first: the bytes 10 20 30 80 become 80 10 20 30. A
                // pixbuf without an alpha channel counts as fully opaque.
                q[0] = channels == 4 ? p[3] : 255;
                q[1] = p[0];
                q[2] = p[1];
                q[3] = p[2];
            }
        }
        // The array copies the bytes, so the buffer can go at the end of this pass.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    }
    return g_variant_builder_end(&list);
}

// GtkStatusIcon is deprecated in GTK 3, and the class below needs it for the XEmbed icon.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// One icon for the whole run, on whichever host is there now. The
// StatusNotifierItem stays exported on the session bus and registers with
// every watcher that appears (a panel started after the program, a panel
// restart); while no watcher has it, the XEmbed icon stands in, so an icon is
// shown on either kind of host and never on both.
class HostTray final : public Tray {
public:
    HostTray(std::shared_ptr<Shared> shared, const RgbaImageView& large_icon)
        : m_shared(std::move(shared)),
          m_sizes(icon_sizes(m_shared->description.icon, large_icon)),
          m_theme_path(installed_icon_theme_path())
    {
        // Either place will do: the program's own prefix, which is passed on as IconThemePath, or
        // the current icon theme. Otherwise the name stays empty.
        if (!m_theme_path.empty() || gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name))
            m_icon_name = icon_name;
        // XEmbed is an X11 protocol: a Wayland session has only the item.
        if (!on_wayland())
            create_xembed();
        // The XEmbed icon already exists at this point, so it can stand in if the connection
        // fails. In a Wayland session without a bus there is neither kind of icon, and show_xembed
        // does nothing.
        m_connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!m_connection) {
            // No session bus: XEmbed is the only kind of host there can be.
            show_xembed(true);
            return;
        }
        create_item();
    }

    ~HostTray() override
    {
        // Cancelling makes a registration still in flight finish without a reply, so on_registered
        // returns before it uses the tray pointer. The other calls stop the watcher callbacks and
        // the method and property calls, which carry the same pointer.
        if (m_connection) {
            g_cancellable_cancel(m_cancel.get());
            g_bus_unwatch_name(m_watch);
            g_bus_unown_name(m_owner);
            g_dbus_connection_unregister_object(m_connection.get(), m_registration);
        }
        // The menu is created together with the status icon, so one test covers both.
        if (m_icon)
            gtk_widget_destroy(m_menu);
    }

    bool shown() const override
    {
        // A registered item counts as shown at once. The XEmbed icon must also be embedded, since
        // it can be set visible while no system tray is there to take it.
        if (m_item_registered)
            return true;
        return m_icon && gtk_status_icon_get_visible(m_icon.get()) && gtk_status_icon_is_embedded(m_icon.get());
    }

private:
    // ---- StatusNotifierItem ----

    void create_item()
    {
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
        static const GDBusInterfaceVTable vtable {on_method, on_property, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_connection.get(), item_path, node->interfaces[0], &vtable,
                                                           this, nullptr, nullptr);
        // The object and its menu are in place before the watch begins, so a host that reads them
        // back on registration finds both.
        build_dbus_menu();
        // The process id keeps the names of two running instances apart: process 4242 asks for
        // org.kde.StatusNotifierItem-4242-1.
        m_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        m_owner = g_bus_own_name_on_connection(m_connection.get(), m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                               nullptr, nullptr, nullptr);
        // Both callbacks also run once for the state at start.
        m_watch = g_bus_watch_name_on_connection(m_connection.get(), "org.kde.StatusNotifierWatcher",
                                                 G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                                 on_watcher_vanished, this, nullptr);
    }

    // Builds the menu that hosts read over D-Bus, from the same entries and in the same order as
    // the GTK menu in create_xembed. A change to how entries are handled belongs in both.
    void build_dbus_menu()
    {
        m_menu_server.reset(dbusmenu_server_new(menu_path));
        GObjectRef<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
        for (const TrayMenuEntry& entry : m_shared->description.menu) {
            GObjectRef<DbusmenuMenuitem> held(dbusmenu_menuitem_new());
            DbusmenuMenuitem* item = held.get();
            if (entry.separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.title.c_str());
                // The item owns this copy of the id and deletes it when it is itself destroyed.
                // Separators get neither an id nor a handler, which is why on_dbus_item can use
                // the id without a null check.
                auto* id = new std::string(entry.id);
                g_object_set_data_full(G_OBJECT(item), "lumivora-id", id,
                                       [](gpointer p) { delete static_cast<std::string*>(p); });
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_dbus_item), this);
            }
            dbusmenu_menuitem_child_append(root.get(), item);
        }
        dbusmenu_server_set_root(m_menu_server.get(), root.get());
    }

    static void on_dbus_item(DbusmenuMenuitem* item, guint, gpointer self)
    {
        auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "lumivora-id"));
        static_cast<HostTray*>(self)->m_shared->deliver(TrayEventKind::MenuItemClick, *id);
    }

    // Travels with one registration call and records which watcher was asked, for comparison with
    // the current one when the reply comes.
    struct Registration {
        HostTray* tray;
        std::string watcher;
    };

    static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer self)
    {
        auto* tray = static_cast<HostTray*>(self);
        // Addressed to this owner, so a late reply from a watcher that has
        // gone since cannot hide the stand-in.
        tray->m_watcher_owner = owner;
        // The reply may take up to 10000 ms. Until it arrives the item does not count as
        // registered, and an XEmbed icon that is showing stays up.
        g_dbus_connection_call(connection, owner, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "RegisterStatusNotifierItem", g_variant_new("(s)", tray->m_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 10000, tray->m_cancel.get(), on_registered,
                               new Registration {tray, owner});
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer data)
    {
        // Takes back the object allocated for the call, so it is freed on each way out,
        // cancellation included.
        std::unique_ptr<Registration> registration(static_cast<Registration*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Cancelled: the tray is gone. Refused: the stand-in stays.
        if (!reply)
            return;
        HostTray* tray = registration->tray;
        // If :1.5 was asked but has since been replaced by :1.9, or has left no successor, the
        // names differ and the late reply changes nothing.
        if (tray->m_watcher_owner == registration->watcher) {
            tray->m_item_registered = true;
            tray->show_xembed(false);
        }
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self)
    {
        auto* tray = static_cast<HostTray*>(self);
        // Clearing the owner also invalidates a reply still on its way. When no watcher runs at
        // start, this callback is what first makes the XEmbed icon visible.
        tray->m_watcher_owner.clear();
        tray->m_item_registered = false;
        tray->show_xembed(true);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* tray = static_cast<HostTray*>(self);
        // Answered before the event is delivered, so the host does not wait for the handler. A
        // null value is an empty reply, which suits the four declared methods; SecondaryActivate
        // and Scroll get it and have no further effect.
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
        auto* tray = static_cast<HostTray*>(self);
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
            return g_variant_new_string(tray->m_icon_name.c_str());
        if (name == "IconThemePath")
            return g_variant_new_string(tray->m_theme_path.c_str());
        if (name == "IconPixmap")
            return icon_pixmaps(tray->m_sizes);
        // The tooltip text goes in the title field and the longer description stays empty. Each @
        // item takes over the freshly built pixmap list.
        if (name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", tray->m_icon_name.c_str(), icon_pixmaps(tray->m_sizes),
                                 d.tooltip.c_str(), "");
        // Tells hosts that the item has an action besides its menu, so a primary click can arrive
        // as Activate.
        if (name == "ItemIsMenu")
            return g_variant_new_boolean(FALSE);
        if (name == "Menu")
            return g_variant_new_object_path(menu_path);
        // Each property declared in item_xml has a branch above, and GDBus turns away undeclared
        // names before calling here.
        return nullptr;
    }

    // ---- XEmbed ----

    void create_xembed()
    {
        // Created hidden: it is shown only while no watcher has the item.
        m_icon.reset(GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "visible", FALSE, nullptr)));
        // A starting size, replaced once the host reports its slot through size-changed.
        set_xembed_pixbuf(32);
        gtk_status_icon_set_tooltip_text(m_icon.get(), m_shared->description.tooltip.c_str());
        gtk_status_icon_set_name(m_icon.get(), "lumivora");
        g_signal_connect(m_icon.get(), "button-press-event", G_CALLBACK(on_press), this);
        g_signal_connect(m_icon.get(), "size-changed", G_CALLBACK(on_size_changed), this);
        m_menu = gtk_menu_new();
        for (const TrayMenuEntry& entry : m_shared->description.menu) {
            GtkWidget* item
                = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.title.c_str());
            if (!entry.separator) {
                g_object_set_data_full(G_OBJECT(item), "lumivora-id", new std::string(entry.id),
                                       [](gpointer p) { delete static_cast<std::string*>(p); });
                g_signal_connect(item, "activate", G_CALLBACK(on_xembed_item), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
        }
        gtk_widget_show_all(m_menu);
    }

    // The pixmap closest to the host's slot, at least as large as it.
    void set_xembed_pixbuf(int size)
    {
        // Relies on the ascending order of m_sizes. A slot of 40 passes over 16 to 32 and stops at
        // 48; a slot of 200 runs to the end and keeps 128, the largest there is.
        GdkPixbuf* best = nullptr;
        for (const auto& held : m_sizes) {
            GdkPixbuf* pixbuf = held.get();
            best = pixbuf;
            if (gdk_pixbuf_get_width(pixbuf) >= size)
                break;
        }
        if (best)
            gtk_status_icon_set_from_pixbuf(m_icon.get(), best);
    }

    void show_xembed(bool shown)
    {
        // There is no status icon in a Wayland session, so the watcher callbacks can call this
        // without checking the session type.
        if (m_icon)
            gtk_status_icon_set_visible(m_icon.get(), shown);
    }

    static gboolean on_size_changed(GtkStatusIcon*, gint size, gpointer self)
    {
        static_cast<HostTray*>(self)->set_xembed_pixbuf(size);
        return FALSE; // GTK scales what it was given to the slot
    }

    static void on_xembed_item(GtkMenuItem* item, gpointer self)
    {
        auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "lumivora-id"));
        static_cast<HostTray*>(self)->m_shared->deliver(TrayEventKind::MenuItemClick, *id);
    }

    static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self)
    {
        auto* tray = static_cast<HostTray*>(self);
        // GDK reports the second press on its own before the double press, so a double click with
        // the primary button is delivered as LeftClick, LeftClick, DoubleClick.
        if (event->type == GDK_2BUTTON_PRESS) {
            tray->m_shared->deliver(TrayEventKind::DoubleClick);
        } else if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
            tray->m_shared->deliver(TrayEventKind::LeftClick);
        } else if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
            // The shell shows the menu itself on a right click.
            gtk_menu_popup_at_pointer(GTK_MENU(tray->m_menu), reinterpret_cast<GdkEvent*>(event));
            tray->m_shared->deliver(TrayEventKind::RightClick);
        }
        // Marks the press as handled, so GTK does not go on to its own activate or popup-menu
        // signals.
        return TRUE;
    }

    std::shared_ptr<Shared> m_shared;
    // Declared after m_shared because its initialiser reads the description through it; members
    // are initialised in declaration order.
    std::vector<GObjectRef<GdkPixbuf>> m_sizes;
    std::string m_theme_path;
    std::string m_icon_name;
    GObjectRef<GCancellable> m_cancel {g_cancellable_new()};

    // Empty when there is no session bus; the ids below are then unused, and the destructor skips
    // them.
    GObjectRef<GDBusConnection> m_connection;
    GObjectRef<DbusmenuServer> m_menu_server;
    guint m_registration = 0;
    guint m_owner = 0;
    guint m_watch = 0;
    std::string m_name;
    // Unique bus name of the watcher present now, empty while there is none.
    std::string m_watcher_owner;
    bool m_item_registered = false;

    GObjectRef<GtkStatusIcon> m_icon;
    GtkWidget* m_menu = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace

std::unique_ptr<Tray> create_tray(GtkApp& app, const TrayDescription& description, TrayEventHandler handler)
{
    // The description is copied and the handler moved in, so neither argument has to outlive this
    // call.
    auto shared = std::make_shared<Shared>(Shared {app, description, std::move(handler)});
    return std::make_unique<HostTray>(shared, app.config().window_icon);
}

} // namespace shell::gtk
