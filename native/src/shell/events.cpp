/*
 * Gives each capture event and each way an overlay ends its fixed name.
 * CaptureEvent::overlay_closed stores the second kind of name as its detail.
 */
#include "events.hpp"

namespace shell {

std::string_view signal_name(CaptureEvent::Kind kind)
{
    switch (kind) {
    case CaptureEvent::Kind::overlay_shown:
        return "OverlayShown";
    case CaptureEvent::Kind::file_saved:
        return "FileSaved";
    case CaptureEvent::Kind::link_shared:
        return "LinkShared";
    case CaptureEvent::Kind::capture_failed:
        return "CaptureFailed";
    case CaptureEvent::Kind::overlay_closed:
        return "OverlayClosed";
    }
    // The switch has no default, so a compiler can warn about an enumerator left out. This line
    // answers for a value outside the enum.
    return "OverlayClosed";
}

std::string_view overlay_end_name(OverlayEnd how)
{
    switch (how) {
    case OverlayEnd::saved:
        return "saved";
    case OverlayEnd::copied:
        return "copied";
    case OverlayEnd::cancelled:
        return "cancelled";
    case OverlayEnd::failed:
        return "failed";
    case OverlayEnd::force_closed:
        return "force-closed";
    case OverlayEnd::auto_closed:
        return "auto-closed";
    case OverlayEnd::replaced:
        return "replaced";
    }
    // Reached just for a value that is no enumerator.
    return "force-closed";
}

} // namespace shell
