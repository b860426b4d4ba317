#pragma once
// What a capture did, told to the other programs of the session so that a
// script can wait for it: the overlay shown, a file saved, a link shared, a
// failure, the overlay closed and how. The GTK back end sends each as a
// D-Bus signal of the object that carries the session actions.

#include <string>
#include <string_view>

namespace shell {

// How an overlay went away.
enum class OverlayEnd { saved, copied, cancelled, failed, force_closed, auto_closed, replaced };

struct CaptureEvent {
    enum class Kind { overlay_shown, file_saved, link_shared, capture_failed, overlay_closed };
    Kind kind;
    // The saved file's path, the shared link, the failure's reason or how
    // the overlay closed (`overlay_end_name`); empty for a shown overlay.
    std::string detail;

    static CaptureEvent overlay_shown() { return {Kind::overlay_shown, {}}; }
    static CaptureEvent file_saved(std::string path) { return {Kind::file_saved, std::move(path)}; }
    static CaptureEvent link_shared(std::string link) { return {Kind::link_shared, std::move(link)}; }
    static CaptureEvent capture_failed(std::string reason) { return {Kind::capture_failed, std::move(reason)}; }
    static CaptureEvent overlay_closed(OverlayEnd how);

    bool operator==(const CaptureEvent&) const = default;
};

// The signal's member name: "OverlayShown", "FileSaved", "LinkShared",
// "CaptureFailed", "OverlayClosed".
std::string_view signal_name(CaptureEvent::Kind kind);

// "saved", "copied", "cancelled", "failed", "force-closed", "auto-closed",
// "replaced".
std::string_view overlay_end_name(OverlayEnd how);

inline CaptureEvent CaptureEvent::overlay_closed(OverlayEnd how)
{
    return {Kind::overlay_closed, std::string(overlay_end_name(how))};
}

} // namespace shell
