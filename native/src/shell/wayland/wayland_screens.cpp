/*
 * Lists a Wayland compositor's outputs and copies their pixels through shared memory, over a
 * connection of its own. Session binds the globals it knows and keeps an OutputState for each
 * output, which the listeners fill in whenever events are dispatched. A capture finds its output
 * by name, asks for a frame, waits for the buffer description, hands over memory of that shape,
 * waits for the result and converts it to RGBA. Listing and copying hold one mutex, because both
 * dispatch events that can change the list of outputs. Session::connect() has to succeed before
 * either is used.
 */
#include "wayland_screens.hpp"

#include "lumivora/c_handle.hpp"
#include "lumivora/files.hpp"

#include <wayland-client.h>

#include "xdg-output-client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

namespace shell::wayland {
namespace {

// The wlroots screencopy protocol, version 3. Debian ships no description of
// it for a client to generate code from, so its two interfaces are declared
// here as the protocol defines them: request and event names, argument
// signatures and the interfaces of object arguments, in protocol order.
extern const wl_interface frame_interface;

// One entry per argument of the signature: the interface for an object or new object, null for a
// plain number. In "nio" these are the new frame, an integer and the output. libwayland indexes
// the array by argument, so it must not be shorter than the signature.
const wl_interface* capture_output_types[] = {&frame_interface, nullptr, &wl_output_interface};
const wl_interface* capture_region_types[]
    = {&frame_interface, nullptr, &wl_output_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* copy_types[] = {&wl_buffer_interface};
// Shared by the messages without object arguments; four nulls cover the longest of them, "uuuu".
const wl_interface* plain_types[] = {nullptr, nullptr, nullptr, nullptr};

// A request's position here is the opcode sent on the wire, so entries can be neither reordered
// nor left out, even one that is not sent.
const wl_message manager_requests[] = {
    {"capture_output", "nio", capture_output_types},
    {"capture_output_region", "nioiiii", capture_region_types},
    {"destroy", "", plain_types},
};
// The numbers are the version, the count of requests and, after the array, the count of events;
// they must match the arrays.
const wl_interface manager_interface = {"zwlr_screencopy_manager_v1", 3, 3, manager_requests, 0, nullptr};

// A digit in front of a signature is the protocol version that introduced the message: "2o" takes
// one object and exists since version 2.
const wl_message frame_requests[] = {
    {"copy", "o", copy_types},
    {"destroy", "", plain_types},
    {"copy_with_damage", "2o", copy_types},
};
// The position is again the opcode, and it also picks the member of FrameListener that is called.
const wl_message frame_events[] = {
    {"buffer", "uuuu", plain_types},   {"flags", "u", plain_types},      {"ready", "uuu", plain_types},
    {"failed", "", plain_types},       {"damage", "2uuuu", plain_types}, {"linux_dmabuf", "3uuu", plain_types},
    {"buffer_done", "3", plain_types},
};
const wl_interface frame_interface = {"zwlr_screencopy_frame_v1", 3, 3, frame_requests, 7, frame_events};

// Indexes into manager_requests and frame_requests; they must change together with those arrays.
enum ManagerRequest : std::uint32_t { capture_output_request = 0, manager_destroy_request = 2 };
enum FrameRequest : std::uint32_t { copy_request = 0, frame_destroy_request = 1 };
constexpr std::uint32_t flag_y_invert = 1;

// wl_shm formats name the 32-bit value; in memory, little-endian, the first
// byte is the lowest.
constexpr std::uint32_t format_abgr8888 = 0x34324241;
constexpr std::uint32_t format_xbgr8888 = 0x34324258;

// Limits one wait, not a whole capture: copy() waits twice, so it can take about twice this long.
constexpr auto answer_deadline = std::chrono::seconds(5);

// What the compositor has said about one frame. It lives on the stack of copy(), and the listener
// writes into it through a raw pointer, so the frame proxy must be destroyed first.
struct FrameState {
    bool shm_offered = false;
    std::uint32_t format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    // Set by an event that exists only from version 3 on; with older versions it stays false and
    // must not be waited for.
    bool buffers_listed = false;
    std::uint32_t flags = 0;
    bool ready = false;
    bool failed = false;
};

// libwayland reads a listener as a bare array of function pointers indexed by event opcode. The
// members must therefore stay in the order of frame_events, with nothing else between them.
struct FrameListener {
    void (*buffer)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*flags)(void*, wl_proxy*, std::uint32_t);
    void (*ready)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*failed)(void*, wl_proxy*);
    void (*damage)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*linux_dmabuf)(void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*buffer_done)(void*, wl_proxy*);
};

// The damage and linux_dmabuf entries do nothing but must exist: libwayland aborts the program
// when an event arrives whose entry is null.
const FrameListener frame_listener = {
    [](void* data, wl_proxy*, std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
        auto* state = static_cast<FrameState*>(data);
        state->shm_offered = true;
        state->format = format;
        state->width = width;
        state->height = height;
        state->stride = stride;
    },
    [](void* data, wl_proxy*, std::uint32_t flags) { static_cast<FrameState*>(data)->flags = flags; },
    [](void* data, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t) {
        static_cast<FrameState*>(data)->ready = true;
    },
    [](void* data, wl_proxy*) { static_cast<FrameState*>(data)->failed = true; },
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, wl_proxy*) { static_cast<FrameState*>(data)->buffers_listed = true; },
};

// One output as announced so far. Listeners hold its address, so it must not move while its
// proxies live.
struct OutputState {
    std::uint32_t global = 0;
    wl_output* proxy = nullptr;
    // Null while no layout manager is known; once set, positions come from it and wl_output's are
    // ignored.
    zxdg_output_v1* layout = nullptr;
    // Zero until the layout object reports a size; finished() then works one out from the mode.
    std::int32_t layout_width = 0;
    std::int32_t layout_height = 0;
    // Holds the position, scale and name as received; finished() fills in the sizes on a copy.
    Output announced;
    std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    // The current mode in pixels, before any turn. Zero means not described yet, and outputs()
    // leaves such an output out.
    std::uint32_t mode_width = 0;
    std::uint32_t mode_height = 0;
};

const wl_output_listener output_listener = {
    [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t transform) {
        auto* state = static_cast<OutputState*>(data);
        // Without this check a later geometry event could overwrite the layout's position.
        if (!state->layout) {
            state->announced.x = x;
            state->announced.y = y;
        }
        // Stored in either case, as the layout object does not report the transform.
        state->transform = transform;
    },
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
        // A compositor may also announce modes that are not in use; taking those would give a
        // wrong size.
        if (!(flags & WL_OUTPUT_MODE_CURRENT))
            return;
        auto* state = static_cast<OutputState*>(data);
        // A negative size becomes 0 before the cast; otherwise -1 would turn into 4294967295.
        state->mode_width = static_cast<std::uint32_t>(std::max(0, width));
        state->mode_height = static_cast<std::uint32_t>(std::max(0, height));
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, std::int32_t factor) { static_cast<OutputState*>(data)->announced.scale = factor; },
    [](void* data, wl_output*, const char* name) { static_cast<OutputState*>(data)->announced.name = name; },
    [](void*, wl_output*, const char*) {},
};

// Where the output lies in the layout and its name: wl_output's own position
// is not the layout's on every compositor (wlroots sends 0, 0).
const zxdg_output_v1_listener layout_listener = {
    [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
        auto* state = static_cast<OutputState*>(data);
        state->announced.x = x;
        state->announced.y = y;
    },
    [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
        auto* state = static_cast<OutputState*>(data);
        state->layout_width = width;
        state->layout_height = height;
    },
    [](void*, zxdg_output_v1*) {},
    [](void* data, zxdg_output_v1*, const char* name) { static_cast<OutputState*>(data)->announced.name = name; },
    [](void*, zxdg_output_v1*, const char*) {},
};

// The output as a desktop screen: a quarter turn swaps its sides.
Output finished(const OutputState& state)
{
    // Works on a copy, so the announced values stay raw and later events can update them one at a
    // time.
    Output output = state.announced;
    // The odd transforms are the quarter turns, flipped or not. A 1920x1080 mode with transform 1
    // becomes 1080 wide and 1920 high.
    bool turned = state.transform % 2 == 1;
    output.width = turned ? state.mode_height : state.mode_width;
    output.height = turned ? state.mode_width : state.mode_height;
    // At least 1, because the scale is a divisor below.
    output.scale = std::max(1, output.scale);
    // The layout's size is preferred because it can express fractional scales: 3840 pixels at 1.5
    // are 2560 logical ones, while an integer scale of 2 would give 1920. The division is only the
    // fallback.
    output.logical_width
        = state.layout_width ? state.layout_width : static_cast<std::int32_t>(output.width) / output.scale;
    output.logical_height
        = state.layout_height ? state.layout_height : static_cast<std::int32_t>(output.height) / output.scale;
    // The compositor sent no name. The global's number, as in WL-42, tells such outputs apart on
    // this connection, and copy() arrives at the same name through this function.
    if (output.name.empty())
        output.name = "WL-" + std::to_string(state.global);
    return output;
}

// Reads errno when called, so it must directly follow the failed call. In copy() the text is built
// before the guards' destructors run munmap and close.
std::string errno_text(const char* what)
{
    return std::string(what) + ": " + lumivora::common::error_text(errno);
}

} // namespace

// One connection with everything bound on it. connect() takes no lock, so it must finish before
// other threads use the object.
class Session {
public:
    // Releases objects before the ones they were made from, and the display last, since every
    // proxy needs it. The null checks let it clean up after a connect() that stopped halfway.
    ~Session()
    {
        for (auto& output : m_outputs) {
            if (output->layout)
                zxdg_output_v1_destroy(output->layout);
            if (output->proxy)
                wl_output_destroy(output->proxy);
        }
        if (m_layout)
            zxdg_output_manager_v1_destroy(m_layout);
        if (m_screencopy) {
            // Tells the compositor to drop its object; wl_proxy_destroy alone frees only the
            // client's side.
            wl_proxy_marshal(m_screencopy, manager_destroy_request);
            wl_proxy_destroy(m_screencopy);
        }
        if (m_shm)
            wl_shm_destroy(m_shm);
        if (m_registry)
            wl_registry_destroy(m_registry);
        if (m_display)
            wl_display_disconnect(m_display);
    }

    Status connect()
    {
        // Null takes the display named by the environment.
        m_display = wl_display_connect(nullptr);
        if (!m_display)
            return fail("cannot connect to the Wayland compositor");
        m_registry = wl_display_get_registry(m_display);
        // Static because libwayland keeps the pointer and calls the listener long after connect()
        // has returned.
        static const wl_registry_listener listener = {
            [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
                static_cast<Session*>(data)->announce(name, interface, version);
            },
            [](void* data, wl_registry*, std::uint32_t name) { static_cast<Session*>(data)->withdraw(name); },
        };
        wl_registry_add_listener(m_registry, &listener, this);
        // The first round trip lists the globals, the second the outputs'
        // descriptions.
        if (wl_display_roundtrip(m_display) < 0)
            return fail("the connection to the compositor broke");
        // Must come before the second round trip, which then also brings the layout events of
        // these outputs.
        for (auto& output : m_outputs)
            follow_layout(*output);
        if (wl_display_roundtrip(m_display) < 0)
            return fail("the connection to the compositor broke");
        // Missing screencopy support is no failure here: the outputs can still be listed, and
        // can_copy() tells the difference.
        return {};
    }

    // The manager makes the frame and wl_shm the memory it is written to, so a copy needs both.
    bool can_copy() const { return m_screencopy && m_shm; }

    Result<std::vector<Output>> outputs()
    {
        std::lock_guard lock(m_mutex);
        // Outputs come and go; whatever the compositor said since is read now.
        if (wl_display_roundtrip(m_display) < 0)
            return fail("the connection to the compositor broke");
        std::vector<Output> listed;
        // An output first announced during this round trip has been bound but not described, so it
        // has no mode yet; a later call lists it.
        for (const auto& output : m_outputs) {
            if (output->mode_width && output->mode_height)
                listed.push_back(finished(*output));
        }
        return listed;
    }

    // Gets one screen's pixels in two waits: first for the buffer layout the compositor wants,
    // then for the end of the copy. Every failure comes back as an error, and the guards undo what
    // was set up so far.
    Result<RgbaBuffer> copy(const ScreenInfo& screen)
    {
        std::lock_guard lock(m_mutex);
        if (!can_copy())
            return fail("the compositor offers no screen copies");
        // The pointer is good only for sending the request below. Dispatching afterwards may
        // withdraw the output and free its state, so later steps go by `screen` instead.
        OutputState* output = nullptr;
        for (auto& candidate : m_outputs) {
            if (finished(*candidate).name == screen.name)
                output = candidate.get();
        }
        if (!output)
            return fail("no output named " + screen.name);

        // Declared before the frame's guard and so destroyed after it: no event can reach a dead
        // state.
        FrameState state;
        // The null stands in for the new frame's id, and the 0 leaves the mouse pointer out of the
        // picture.
        auto* frame = wl_proxy_marshal_constructor_versioned(m_screencopy, capture_output_request, &frame_interface,
                                                             wl_proxy_get_version(m_screencopy), nullptr, 0,
                                                             reinterpret_cast<wl_proxy*>(output->proxy));
        if (!frame)
            return fail("cannot ask the compositor for a copy");
        struct FrameGuard {
            wl_proxy* frame;
            ~FrameGuard()
            {
                wl_proxy_marshal(frame, frame_destroy_request);
                wl_proxy_destroy(frame);
            }
        } frame_guard {frame};
        // The cast fits because the struct holds nothing but function pointers; the const is
        // dropped only for the call's signature.
        wl_proxy_add_listener(frame, reinterpret_cast<void (**)(void)>(const_cast<FrameListener*>(&frame_listener)),
                              &state);
        // Version 3 lists every buffer kind, then says it is done; older
        // versions offer shared memory only.
        bool lists = wl_proxy_get_version(m_screencopy) >= 3;
        auto offered
            = dispatch_until([&] { return state.failed || (lists ? state.buffers_listed : state.shm_offered); });
        if (!offered)
            return fail(offered.error());
        if (state.failed)
            return fail("the compositor could not copy " + screen.name);
        // A version 3 compositor can finish its list without having offered shared memory.
        if (!state.shm_offered)
            return fail("the compositor offers no shared-memory copy of " + screen.name);
        // The output's mode may have changed since the screen was listed; a picture of another
        // size than the caller expects is refused.
        if (state.width != screen.width || state.height != screen.height)
            return fail("the copy of " + screen.name + " is " + std::to_string(state.width) + "x"
                        + std::to_string(state.height) + ", not the output's size");

        // The row order is not known yet; it is filled in after the copy, and buffer_size does not
        // need it.
        screencopy_detail::Frame layout {state.format, state.width, state.height, state.stride};
        // Checks the compositor's numbers before anything is allocated. The result is above zero
        // and fits 32 signed bits, so the casts below lose nothing.
        auto needed = screencopy_detail::buffer_size(layout);
        if (!needed)
            return fail("the compositor's copy of " + screen.name + " cannot be read: " + needed.error());
        const std::size_t size = *needed;
        // An anonymous file whose descriptor can be passed to the compositor; the flag closes it
        // in programs this one starts.
        int fd = memfd_create("lumivora-screencopy", MFD_CLOEXEC);
        if (fd < 0)
            return fail(errno_text("memfd_create"));
        // Owns the descriptor and the mapping on every way out; MAP_FAILED marks that nothing has
        // been mapped yet.
        struct Memory {
            int fd;
            void* data = MAP_FAILED;
            std::size_t size;
            ~Memory()
            {
                if (data != MAP_FAILED)
                    munmap(data, size);
                close(fd);
            }
        } memory {fd, MAP_FAILED, size};
        // A new memfd is empty, and touching mapped pages beyond a file's end raises SIGBUS.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0)
            return fail(errno_text("ftruncate"));
        // Shared, so that what the compositor writes through its own mapping shows up here.
        memory.data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory.data == MAP_FAILED)
            return fail(errno_text("mmap"));
        lumivora::common::c_handle<wl_buffer, wl_buffer_destroy> buffer;
        {
            // The buffer keeps the memory; the pool is only needed to make it.
            lumivora::common::c_handle<wl_shm_pool, wl_shm_pool_destroy> pool(
                wl_shm_create_pool(m_shm, fd, static_cast<std::int32_t>(size)));
            // Repeats the offered format, size and stride exactly: the protocol fails a copy into
            // a buffer that differs.
            buffer.reset(wl_shm_pool_create_buffer(pool.get(), 0, static_cast<std::int32_t>(state.width),
                                                   static_cast<std::int32_t>(state.height),
                                                   static_cast<std::int32_t>(state.stride), state.format));
        }

        // This only queues the request; dispatch_until flushes it. The memory holds no picture
        // until the ready event.
        wl_proxy_marshal(frame, copy_request, buffer.get());
        auto copied = dispatch_until([&] { return state.ready || state.failed; });
        if (!copied)
            return fail(copied.error());
        if (state.failed)
            return fail("the compositor could not copy " + screen.name);
        // Whether rows come bottom first is told with the copy.
        layout.y_inverted = (state.flags & flag_y_invert) != 0;
        // The pixels are copied into a buffer of their own, so the mapping can go when this
        // returns.
        return screencopy_detail::to_rgba({static_cast<const std::uint8_t*>(memory.data), size}, layout);
    }

private:
    // Runs for each global, at the start or later when an output is plugged in, and ignores
    // interfaces it does not know. Each version is capped at what the listeners here cover: with 4
    // as the limit, an offer of 3 binds 3 and an offer of 5 binds 4.
    void announce(std::uint32_t name, const char* interface, std::uint32_t version)
    {
        if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto output = std::make_unique<OutputState>();
            output->global = name;
            output->proxy = static_cast<wl_output*>(
                wl_registry_bind(m_registry, name, &wl_output_interface, std::min(version, 4u)));
            // The listener gets the heap address, which stays the same when the unique_ptr moves
            // into the vector.
            wl_output_add_listener(output->proxy, &output_listener, output.get());
            follow_layout(*output);
            m_outputs.push_back(std::move(output));
        } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
            m_layout = static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(m_registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
            m_shm = static_cast<wl_shm*>(wl_registry_bind(m_registry, name, &wl_shm_interface, 1));
        } else if (std::strcmp(interface, manager_interface.name) == 0) {
            // The version bound here is what copy() reads back to decide which event ends the
            // buffer list.
            m_screencopy
                = static_cast<wl_proxy*>(wl_registry_bind(m_registry, name, &manager_interface, std::min(version, 3u)));
        }
    }

    // Outputs announced before the layout manager get their layout object
    // once it is known.
    void follow_layout(OutputState& output)
    {
        // Called again for outputs that already have a layout object, so a second one must not be
        // made.
        if (!m_layout || output.layout)
            return;
        output.layout = zxdg_output_manager_v1_get_xdg_output(m_layout, output.proxy);
        zxdg_output_v1_add_listener(output.layout, &layout_listener, &output);
    }

    // Receives the number of any removed global; those that are not outputs are passed over. The
    // proxies go before the state, because their listeners point into it.
    void withdraw(std::uint32_t name)
    {
        auto gone = std::find_if(m_outputs.begin(), m_outputs.end(), [&](auto& o) { return o->global == name; });
        if (gone == m_outputs.end())
            return;
        if ((*gone)->layout)
            zxdg_output_v1_destroy((*gone)->layout);
        wl_output_destroy((*gone)->proxy);
        m_outputs.erase(gone);
    }

    // Reads and dispatches the compositor's events until `done` holds, for
    // at most a few seconds: a compositor that stops answering must not
    // hold a capture for ever.
    Status dispatch_until(const std::function<bool()>& done)
    {
        // One deadline for the whole wait, so a stream of unrelated events cannot extend it; the
        // steady clock ignores changes of the system time.
        auto deadline = std::chrono::steady_clock::now() + answer_deadline;
        while (!done()) {
            // Preparing to read fails while events are still queued. They are dispatched first, or
            // poll could sleep although the answer has already arrived.
            while (wl_display_prepare_read(m_display) != 0) {
                if (wl_display_dispatch_pending(m_display) < 0)
                    return fail("the connection to the compositor broke");
            }
            // The events just dispatched may have been the answer. The prepared read must then be
            // given up, as libwayland expects each one to be read or cancelled.
            if (done()) {
                wl_display_cancel_read(m_display);
                break;
            }
            // Sends the queued requests; without this the compositor would never see them and the
            // poll would wait in vain.
            wl_display_flush(m_display);
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready {wl_display_get_fd(m_display), POLLIN, 0};
            // With no time left poll is skipped and counts as timed out; a negative wait would
            // make it block without limit.
            int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (polled <= 0) {
                wl_display_cancel_read(m_display);
                if (polled < 0 && errno == EINTR)
                    continue;
                return fail("the compositor did not answer in time");
            }
            // Reading ends the prepared read by itself, even on failure. Dispatching then runs the
            // listeners that change what `done` looks at.
            if (wl_display_read_events(m_display) < 0 || wl_display_dispatch_pending(m_display) < 0)
                return fail("the connection to the compositor broke");
        }
        return {};
    }

    // Held through every dispatch after connect(), and so also guards m_outputs and the wait for a
    // frame.
    std::mutex m_mutex;
    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_shm* m_shm = nullptr;
    // An untyped proxy, because no generated type exists for this interface.
    wl_proxy* m_screencopy = nullptr;
    zxdg_output_manager_v1* m_layout = nullptr;
    std::vector<std::unique_ptr<OutputState>> m_outputs;
};

namespace screencopy_detail {

// The number of bytes a frame takes, or why it cannot be read. Padding at the end of rows counts,
// since the stride is used rather than the width.
Result<std::size_t> buffer_size(const Frame& frame)
{
    if (frame.format != format_abgr8888 && frame.format != format_xbgr8888 && frame.format != WL_SHM_FORMAT_ARGB8888
        && frame.format != WL_SHM_FORMAT_XRGB8888)
        return fail("a pixel format we do not read (" + std::to_string(frame.format) + ")");
    if (frame.width == 0 || frame.height == 0)
        return fail("an empty frame");
    // Divides the stride instead of multiplying the width, which could overflow 32 bits. A stride
    // of 7680 holds 1920 pixels, so a width of 1921 is refused.
    if (frame.stride / 4 < frame.width)
        return fail("rows of " + std::to_string(frame.stride) + " bytes cannot hold " + std::to_string(frame.width)
                    + " pixels");
    // The pool's size and the buffer's stride are 32-bit signed numbers.
    const std::uint64_t size = static_cast<std::uint64_t>(frame.stride) * frame.height;
    // The product of two 32-bit numbers fits 64 bits. 65536 bytes by 32768 rows is 2147483648, one
    // above the limit, and is refused.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return fail("a frame of " + std::to_string(size) + " bytes");
    return static_cast<std::size_t>(size);
}

// Turns a frame into tightly packed RGBA rows from the top down. It checks the layout and the
// memory's size itself, so it does not depend on the caller having done so.
Result<RgbaBuffer> to_rgba(std::span<const std::uint8_t> memory, const Frame& frame)
{
    auto needed = buffer_size(frame);
    if (!needed)
        return fail(needed.error());
    if (memory.size() < *needed)
        return fail("the frame needs " + std::to_string(*needed) + " bytes, not " + std::to_string(memory.size()));
    // The other two accepted formats lie in memory as blue, green, red and a fourth byte, so red
    // and blue are swapped below.
    const bool red_first = frame.format == format_abgr8888 || frame.format == format_xbgr8888;
    RgbaBuffer image {frame.width, frame.height, {}};
    image.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        // For bottom-first rows the order is mirrored: with 1080 rows, output row 0 reads row
        // 1079.
        std::uint32_t from = frame.y_inverted ? frame.height - 1 - y : y;
        // Input rows advance by the stride and output rows by width times 4, which drops the
        // padding.
        const std::uint8_t* in = memory.data() + static_cast<std::size_t>(from) * frame.stride;
        std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * frame.width * 4;
        for (std::uint32_t x = 0; x < frame.width; ++x, in += 4, out += 4) {
            out[0] = red_first ? in[0] : in[2];
            out[1] = in[1];
            out[2] = red_first ? in[2] : in[0];
            // Always opaque: in the X formats the fourth byte has no defined value, and a screen
            // has nothing behind it.
            out[3] = 255;
        }
    }
    return image;
}

} // namespace screencopy_detail

Result<std::unique_ptr<WaylandScreens>> WaylandScreens::connect()
{
    // On failure the session is destroyed here, which closes whatever had been opened.
    auto session = std::make_unique<Session>();
    auto connected = session->connect();
    if (!connected)
        return fail(connected.error());
    return std::unique_ptr<WaylandScreens>(new WaylandScreens(std::move(session)));
}

WaylandScreens::WaylandScreens(std::unique_ptr<Session> session) : m_session(std::move(session)) {}
// Defined where Session is a complete type, as deleting it requires.
WaylandScreens::~WaylandScreens() = default;

bool WaylandScreens::can_copy_screens() const
{
    return m_session->can_copy();
}

Result<std::vector<Output>> WaylandScreens::list_outputs()
{
    return m_session->outputs();
}

// Asks the compositor afresh on each call. The result is a snapshot: a screen unplugged afterwards
// makes capture() fail with an error.
Result<std::vector<ScreenInfo>> WaylandScreens::list_screens()
{
    auto outputs = m_session->outputs();
    if (!outputs)
        return fail(outputs.error());
    std::vector<ScreenInfo> screens;
    for (const auto& output : *outputs)
        screens.push_back(screen_of(output));
    return screens;
}

// Uses only the screen's name and pixel size: the name finds the output, the size must match the
// copy. Captures run one after another, as the session's mutex is held throughout.
Result<RgbaBuffer> WaylandScreens::capture(const ScreenInfo& screen)
{
    return m_session->copy(screen);
}

} // namespace shell::wayland
