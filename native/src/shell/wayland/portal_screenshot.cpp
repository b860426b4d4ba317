#include "portal_screenshot.hpp"

#include "../glib_holders.hpp"

#include <gio/gio.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace shell::wayland {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* screenshot_interface = "org.freedesktop.portal.Screenshot";
constexpr const char* request_interface = "org.freedesktop.portal.Request";

// How long cancelled operations and the Close of an abandoned request may
// take beyond the deadline before we stop waiting for them.
constexpr std::chrono::milliseconds grace {1000};
// How long the permission store may take to answer a look-up.
constexpr std::chrono::milliseconds store_wait {2000};
// How long the answer to the desktop's permission question is waited for:
// the portal itself stops waiting after 25 s.
constexpr std::chrono::milliseconds question_wait {30000};

// Pictures larger than this are refused before a byte of them is allocated;
// it is far above any real desktop (eight 8K screens).
constexpr std::uint64_t max_picture_pixels = 8ull * 7680 * 4320;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

// A main context of our own, the thread's default while this lives: GIO
// dispatches the callbacks of everything started meanwhile (the connection,
// the signal subscription) to it, so they run on this thread when we iterate
// it, never on GTK's main loop.
class PrivateContext {
public:
    PrivateContext() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context.get()); }
    ~PrivateContext()
    {
        g_main_context_pop_thread_default(m_context.get());
        // Deliveries still queued hold references (to the connection, to
        // finished tasks); dispatching them lets those go.
        while (g_main_context_iteration(m_context.get(), FALSE)) {}
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

    // Dispatches until done() holds; false when the deadline came first.
    template <typename Done>
    bool run_until(Done done, Clock::time_point deadline)
    {
        while (!done()) {
            const int left = remaining_ms(deadline);
            if (left == 0) {
                return false;
            }
            // The timer only wakes the blocking iteration at the deadline.
            g_autoptr(GSource) timer = g_timeout_source_new(static_cast<guint>(left));
            g_source_set_callback(
                timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, m_context.get());
            g_main_context_iteration(m_context.get(), TRUE);
            // Off the context; the reference goes with `timer`.
            g_source_destroy(timer);
        }
        return true;
    }

private:
    lumivora::common::c_handle<GMainContext, g_main_context_unref> m_context;
};

// Where an asynchronous GIO operation leaves its result. It lives on the
// heap: when we stop waiting, the completion may still arrive later, and
// then frees it.
class PendingResult {
public:
    PendingResult() : m_slot(new Slot) {}
    ~PendingResult()
    {
        if (m_slot->result) {
            delete m_slot;
        } else {
            m_slot->abandoned = true;
        }
    }
    PendingResult(const PendingResult&) = delete;
    PendingResult& operator=(const PendingResult&) = delete;

    GAsyncReadyCallback callback() const { return &PendingResult::finished; }
    gpointer data() const { return m_slot; }
    bool done() const { return m_slot->result != nullptr; }
    GAsyncResult* result() const { return m_slot->result.get(); }

private:
    struct Slot {
        GObjectRef<GAsyncResult> result;
        bool abandoned = false;
    };

    static void finished(GObject*, GAsyncResult* result, gpointer data)
    {
        auto* slot = static_cast<Slot*>(data);
        if (slot->abandoned) {
            delete slot;
            return;
        }
        slot->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }

    Slot* m_slot;
};

using ConnectionPtr = GObjectRef<GDBusConnection>;

// A connection of our own rather than GIO's shared session bus singleton:
// its traffic and its lifetime stay independent of whatever else in the
// process uses the bus.
Result<ConnectionPtr> connect(const std::string& given_address, PrivateContext& context, Clock::time_point deadline)
{
    std::string address = given_address;
    if (address.empty()) {
        g_autoptr(GError) error = nullptr;
        GMemory<> found(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!found) {
            return fail("there is no session bus to reach the screenshot portal: " + error_message(error));
        }
        address = found.get();
    }

    GObjectRef<GCancellable> cancellable(g_cancellable_new());
    PendingResult pending;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                          | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), pending.callback(), pending.data());
    if (!context.run_until([&] { return pending.done(); }, deadline)) {
        g_cancellable_cancel(cancellable.get());
        context.run_until([&] { return pending.done(); }, Clock::now() + grace);
        return fail("the session bus did not accept a connection in time");
    }
    g_autoptr(GError) error = nullptr;
    ConnectionPtr connection(g_dbus_connection_new_for_address_finish(pending.result(), &error));
    if (!connection) {
        return fail("cannot connect to the session bus: " + error_message(error));
    }
    return connection;
}

// The portal's answer, as the Response signal brought it.
struct Answer {
    bool received = false;
    guint32 response = 0;
    GVariantRef results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data)
{
    auto* answer = static_cast<Answer*>(data);
    if (answer->received || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &answer->response, &results);
    answer->results.reset(results);
    answer->received = true;
}

// Listens for the Response of the request object at `path` while alive.
class ResponseSubscription {
public:
    ResponseSubscription(GDBusConnection* connection, const std::string& path, Answer* answer)
        : m_connection(connection),
          m_id(g_dbus_connection_signal_subscribe(connection, portal_name, request_interface, "Response", path.c_str(),
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, answer, nullptr))
    {}
    ~ResponseSubscription() { g_dbus_connection_signal_unsubscribe(m_connection, m_id); }
    ResponseSubscription(const ResponseSubscription&) = delete;
    ResponseSubscription& operator=(const ResponseSubscription&) = delete;

private:
    GDBusConnection* m_connection;
    guint m_id;
};

// The portal names the request object after the caller's unique name and the
// handle_token it chose; knowing the path before the call lets us subscribe
// before the answer can possibly be sent.
std::string request_path(const std::string& unique_name, const std::string& token)
{
    std::string sender = unique_name;
    if (!sender.empty() && sender.front() == ':') {
        sender.erase(0, 1);
    }
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(portal_path) + "/request/" + sender + "/" + token;
}

std::string next_token()
{
    static std::atomic<unsigned> counter {0};
    return "lumivora" + std::to_string(++counter);
}

std::string describe_call_error(const GError* error)
{
    if (g_dbus_error_is_remote_error(error)) {
        GMemory<> remote(g_dbus_error_get_remote_error(error));
        const std::string name = remote ? remote.get() : "";
        if (name == "org.freedesktop.DBus.Error.ServiceUnknown"
            || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
            return "there is no screenshot portal on the session bus (nothing provides org.freedesktop.portal.Desktop)";
        }
        if (name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.UnknownInterface"
            || name == "org.freedesktop.DBus.Error.UnknownObject") {
            return "the desktop portal has no screenshot interface";
        }
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        return "the screenshot portal did not accept the request in time";
    }
    return std::string("the screenshot portal failed the request: ") + error->message;
}

// Tells the portal that we no longer wait, so that it can drop the request.
void close_request(GDBusConnection* connection, const std::string& handle)
{
    g_autoptr(GError) error = nullptr;
    GVariantRef reply(g_dbus_connection_call_sync(connection, portal_name, handle.c_str(), request_interface, "Close",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(grace.count()), nullptr, &error));
    // A portal that cannot close the request has nothing left for us either.
    (void)reply;
}

// What the desktop remembers about screenshots by programs outside a
// sandbox: the portal's permission store, the entry of the empty application
// id. Unset, the portal asks the user before it takes the picture.
enum class Permission { yes, no, unset, unknown };

Permission stored_permission(GDBusConnection* bus)
{
    g_autoptr(GError) error = nullptr;
    GVariantRef reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "screenshot", "screenshot"),
        G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(store_wait.count()), nullptr, &error));
    if (!reply) {
        // No table yet: nobody has answered the question.
        if (error && g_dbus_error_is_remote_error(error)) {
            GMemory<> remote(g_dbus_error_get_remote_error(error));
            if (remote && std::string_view(remote.get()) == "org.freedesktop.portal.Error.NotFound") {
                return Permission::unset;
            }
        }
        return Permission::unknown;
    }
    GVariantRef table(g_variant_get_child_value(reply.get(), 0));
    // The array is ours; its strings are the table's.
    g_autofree const gchar** values = nullptr;
    if (!g_variant_lookup(table.get(), "", "^a&s", &values)) {
        return Permission::unset;
    }
    Permission permission = Permission::unset;
    if (values[0]) {
        permission = std::string_view(values[0]) == "yes" ? Permission::yes : Permission::no;
    }
    return permission;
}

Result<RgbaBuffer> read_png(const std::string& path)
{
    gchar* raw = nullptr;
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path.c_str(), &raw, &size, &error)) {
        return fail("cannot read the screenshot file the portal gave: " + error_message(error));
    }
    GMemory<> contents(raw);
    return portal_detail::decode_picture(std::string_view(contents.get(), size), path);
}

// One request to the portal: connecting and asking within `budget`, then
// waiting up to `answer_wait` for its answer, which may come only once the
// user has answered the desktop's permission question.
Result<RgbaBuffer> take_screenshot(const std::string& bus_address, std::chrono::milliseconds budget,
                                   std::chrono::milliseconds answer_wait, bool asks_permission,
                                   const std::function<void()>& on_question)
{
    const auto deadline = Clock::now() + budget;
    PrivateContext context;
    auto connected = connect(bus_address, context, deadline);
    if (!connected) {
        return fail(connected.error());
    }
    // Declared after the context: the connection goes first.
    ConnectionPtr connection = std::move(connected.value());
    GDBusConnection* bus = connection.get();

    // Known before the request, so that the user hears of the question the
    // moment it shows, and a refusal can be told from the desktop giving up.
    const Permission before = asks_permission ? stored_permission(bus) : Permission::unknown;
    const std::string token = next_token();
    const std::string predicted = request_path(g_dbus_connection_get_unique_name(bus), token);
    Answer answer;
    ResponseSubscription subscription(bus, predicted, &answer);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    g_autoptr(GError) error = nullptr;
    GVariantRef reply(g_dbus_connection_call_sync(
        bus, portal_name, portal_path, screenshot_interface, "Screenshot", g_variant_new("(sa{sv})", "", &options),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, std::max(1, remaining_ms(deadline)), nullptr, &error));
    if (!reply) {
        return fail(describe_call_error(error));
    }
    const gchar* handle_text = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle_text);
    const std::string handle = handle_text;
    // Portals older than handle_token choose their own path, and the answer
    // comes there. An answer sent before this subscription reaches the bus
    // is lost to us (the deadline then ends the wait); those portals leave
    // no way to avoid that.
    std::optional<ResponseSubscription> elsewhere;
    if (handle != predicted) {
        elsewhere.emplace(bus, handle, &answer);
    }

    const bool asking = before == Permission::unset;
    if (asking && on_question) {
        on_question();
    }
    // The portal gives up on its question itself after 25 s and keeps no
    // answer given later; waiting longer than that only delays the news.
    const auto wait = asking ? std::min(answer_wait, question_wait) : answer_wait;
    // Still unset afterwards: the question went unanswered, and the next
    // request asks it again.
    const auto unanswered = [&] { return asking && stored_permission(bus) == Permission::unset; };
    // Nothing else is asked meanwhile: a second request while the desktop
    // shows its question is refused ("already showing a dialog").
    if (!context.run_until([&] { return answer.received; }, Clock::now() + wait)) {
        close_request(bus, handle);
        if (unanswered()) {
            return fail(portal_detail::question_unanswered);
        }
        return fail("the screenshot portal did not answer within " + duration_text(wait));
    }
    switch (answer.response) {
    case 0:
        break;
    case 1:
        return fail("the screenshot was cancelled at the screenshot portal");
    case 2:
        if (unanswered()) {
            return fail(portal_detail::question_unanswered);
        }
        return fail("the screenshot portal refused the request");
    default:
        return fail("the screenshot portal ended the request with the unknown response "
                    + std::to_string(answer.response));
    }

    const gchar* uri = nullptr;
    if (!answer.results || !g_variant_lookup(answer.results.get(), "uri", "&s", &uri)) {
        return fail("the screenshot portal answered without a picture (no uri)");
    }
    g_autoptr(GError) uri_error = nullptr;
    GMemory<> path(g_filename_from_uri(uri, nullptr, &uri_error));
    if (!path) {
        return fail(std::string("the screenshot portal gave a picture that is not a local file: ") + uri);
    }
    // GNOME and KDE write the picture among the user's own (Pictures), a
    // copy of the whole desktop that the user never asked for: once read, the
    // file this request produced goes. Only a plain file at the path given.
    auto picture = read_png(path.get());
    std::error_code status_error;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path.get(), status_error))) {
        std::error_code removed;
        std::filesystem::remove(path.get(), removed);
    }
    return picture;
}

struct Extent {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// An output's rectangle in logical coordinates. Without a logical size (no
// xdg-output), the physical size over the scale is what compositors use.
Extent logical_extent(const Output& output)
{
    const std::int64_t scale = std::max(1, output.scale);
    return Extent {output.x, output.y, output.logical_width > 0 ? output.logical_width : output.width / scale,
                   output.logical_height > 0 ? output.logical_height : output.height / scale};
}

// Rounds a × b / c to the nearest integer, for a, b ≥ 0 and c > 0.
std::int64_t scale_round(std::int64_t a, std::int64_t b, std::int64_t c)
{
    return (2 * a * b + c) / (2 * c);
}

class PortalScreenSource final : public ScreenSource {
public:
    PortalScreenSource(OutputLister outputs, std::string bus_address, std::chrono::milliseconds deadline,
                       std::chrono::milliseconds answer_wait, bool asks_permission)
        : m_outputs(std::move(outputs)),
          m_bus_address(std::move(bus_address)),
          m_deadline(deadline),
          m_answer_wait(answer_wait),
          m_asks_permission(asks_permission)
    {}

    Result<std::vector<ScreenInfo>> list_screens() override
    {
        auto outputs = m_outputs();
        if (!outputs) {
            return fail(outputs.error());
        }
        std::vector<ScreenInfo> screens;
        for (const auto& output : *outputs) {
            screens.push_back(screen_of(output));
        }
        return screens;
    }

    Result<RgbaBuffer> capture(const ScreenInfo& screen) override
    {
        auto outputs = m_outputs();
        if (!outputs) {
            return fail(outputs.error());
        }
        const auto same = [&](const Output& output) {
            const ScreenInfo info = screen_of(output);
            return info.name == screen.name && info.x == screen.x && info.y == screen.y && info.width == screen.width
                   && info.height == screen.height;
        };
        const auto found = std::find_if(outputs->begin(), outputs->end(), same);
        if (found == outputs->end()) {
            return fail("the screen " + screen.name + " is no longer one of the outputs");
        }

        std::lock_guard lock(m_mutex);
        if (m_frozen) {
            return portal_detail::cut_output(*m_frozen, *outputs, *found);
        }
        auto picture = take_screenshot(m_bus_address, m_deadline, m_answer_wait, m_asks_permission, listener());
        if (!picture) {
            return fail(picture.error());
        }
        return portal_detail::cut_output(*picture, *outputs, *found);
    }

    // The portal's picture is already a copy; keeping it is the freeze.
    Result<void> freeze() override
    {
        std::lock_guard lock(m_mutex);
        auto picture = take_screenshot(m_bus_address, m_deadline, m_answer_wait, m_asks_permission, listener());
        if (!picture) {
            return fail(picture.error());
        }
        m_frozen = std::move(picture.value());
        return {};
    }

    void set_question_listener(std::function<void()> listener) override
    {
        std::lock_guard lock(m_listener_mutex);
        m_listener = std::move(listener);
    }

    void thaw() override
    {
        std::lock_guard lock(m_mutex);
        m_frozen.reset();
    }

    bool freeze_is_capture() const override { return true; }

private:
    std::function<void()> listener()
    {
        std::lock_guard lock(m_listener_mutex);
        return m_listener;
    }

    OutputLister m_outputs;
    const std::string m_bus_address;
    const std::chrono::milliseconds m_deadline;
    const std::chrono::milliseconds m_answer_wait;
    const bool m_asks_permission;
    std::mutex m_mutex;
    std::optional<RgbaBuffer> m_frozen;
    std::mutex m_listener_mutex;
    std::function<void()> m_listener;
};

} // namespace

namespace portal_detail {

Result<RgbaBuffer> decode_picture(std::string_view file, const std::string& path)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    const std::size_t size = file.size();
    if (size < 8 || png_sig_cmp(bytes, 0, 8) != 0) {
        return fail("the screenshot file the portal gave is not a PNG: " + path);
    }

    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes, size)) {
        return fail("cannot decode the screenshot file " + path + ": " + image.message);
    }
    if (image.width == 0 || image.height == 0
        || static_cast<std::uint64_t>(image.width) * image.height > max_picture_pixels) {
        png_image_free(&image);
        return fail("the screenshot file " + path + " has an implausible size");
    }
    // 8-bit RGBA. A file without colour-space chunks (what portals write) is
    // taken as sRGB, so its 8-bit samples come out unchanged.
    image.format = PNG_FORMAT_RGBA;
    RgbaBuffer picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
        return fail("cannot decode the screenshot file " + path + ": " + image.message);
    }
    // Screens are opaque, whatever the file says.
    for (std::size_t i = 3; i < picture.pixels.size(); i += 4) {
        picture.pixels[i] = 255;
    }
    return picture;
}

Result<RgbaBuffer> cut_output(const RgbaBuffer& picture, const std::vector<Output>& outputs, const Output& output)
{
    if (picture.width == 0 || picture.height == 0
        || picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
        return fail("the screenshot portal's picture is empty");
    }
    if (outputs.empty() || output.width == 0 || output.height == 0) {
        return fail("the output " + output.name + " has no size");
    }
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    std::int64_t top = left;
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    std::int64_t bottom = right;
    for (const auto& each : outputs) {
        const Extent extent = logical_extent(each);
        left = std::min(left, extent.left);
        top = std::min(top, extent.top);
        right = std::max(right, extent.left + extent.width);
        bottom = std::max(bottom, extent.top + extent.height);
    }
    const std::int64_t box_width = right - left;
    const std::int64_t box_height = bottom - top;
    const Extent extent = logical_extent(output);
    if (box_width <= 0 || box_height <= 0 || extent.width <= 0 || extent.height <= 0) {
        return fail("the outputs have no logical size");
    }

    // The picture covers the bounding box at one factor f = picture width /
    // box width; its height must then be box height × f, give or take the
    // pixel that rounding a fractional f loses.
    const std::int64_t picture_width = picture.width;
    const std::int64_t picture_height = picture.height;
    if (std::llabs(picture_height * box_width - box_height * picture_width) > box_width) {
        return fail("the screenshot portal's picture is " + std::to_string(picture.width) + "×"
                    + std::to_string(picture.height) + ", which does not match the layout of the outputs ("
                    + std::to_string(box_width) + "×" + std::to_string(box_height) + " logical)");
    }

    const std::int64_t x0 = scale_round(extent.left - left, picture_width, box_width);
    const std::int64_t y0 = scale_round(extent.top - top, picture_height, box_height);
    const std::int64_t x1 = scale_round(extent.left - left + extent.width, picture_width, box_width);
    const std::int64_t y1 = scale_round(extent.top - top + extent.height, picture_height, box_height);
    const std::int64_t part_width = x1 - x0;
    const std::int64_t part_height = y1 - y0;
    if (part_width <= 0 || part_height <= 0) {
        return fail("the output " + output.name + " has no pixels in the screenshot portal's picture");
    }

    RgbaBuffer out;
    out.width = output.width;
    out.height = output.height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    const std::size_t picture_stride = static_cast<std::size_t>(picture.width) * 4;
    const std::size_t out_stride = static_cast<std::size_t>(out.width) * 4;

    if (part_width == output.width && part_height == output.height) {
        // The factor equals the output's scale: its pixels as they are.
        for (std::size_t row = 0; row < out.height; ++row) {
            const auto* source = picture.pixels.data() + (static_cast<std::size_t>(y0) + row) * picture_stride
                                 + static_cast<std::size_t>(x0) * 4;
            std::copy(source, source + out_stride, out.pixels.data() + row * out_stride);
        }
        return out;
    }

    // Another factor (outputs of mixed scales share one picture): the part is
    // resampled to the output's physical size by nearest neighbour, so these
    // outputs are not pixel-exact.
    std::vector<std::size_t> columns(out.width);
    for (std::size_t column = 0; column < out.width; ++column) {
        columns[column] = static_cast<std::size_t>(
            x0 + (2 * static_cast<std::int64_t>(column) + 1) * part_width / (2 * static_cast<std::int64_t>(out.width)));
    }
    for (std::size_t row = 0; row < out.height; ++row) {
        const auto source_row = static_cast<std::size_t>(
            y0 + (2 * static_cast<std::int64_t>(row) + 1) * part_height / (2 * static_cast<std::int64_t>(out.height)));
        const auto* source = picture.pixels.data() + source_row * picture_stride;
        auto* target = out.pixels.data() + row * out_stride;
        for (std::size_t column = 0; column < out.width; ++column) {
            std::copy(source + columns[column] * 4, source + columns[column] * 4 + 4, target + column * 4);
        }
    }
    return out;
}

std::unique_ptr<ScreenSource> make_portal_screen_source(OutputLister outputs, std::string bus_address,
                                                        std::chrono::milliseconds deadline,
                                                        std::chrono::milliseconds answer_wait, bool asks_permission)
{
    return std::make_unique<PortalScreenSource>(std::move(outputs), std::move(bus_address), deadline,
                                                answer_wait.count() > 0 ? answer_wait : deadline, asks_permission);
}

} // namespace portal_detail

std::unique_ptr<ScreenSource> make_portal_screen_source(OutputLister outputs, std::string bus_address,
                                                        bool asks_permission)
{
    return portal_detail::make_portal_screen_source(std::move(outputs), std::move(bus_address),
                                                    portal_detail::default_deadline, portal_detail::answer_wait,
                                                    asks_permission);
}

} // namespace shell::wayland
