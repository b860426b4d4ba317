/*
 * Builds complete HTML pages as strings and keeps no state between calls. Each page function puts
 * its own markup together and hands it to document(), which adds the shared head, style and header
 * around it. Text is escaped with html_escape at the point where it enters the markup. document()
 * escapes the title alone, so a body or extra head content must reach it as finished HTML.
 */
#include "pages.hpp"

namespace share {

namespace {

// Inline because page_policy permits inline styles and names no source for a stylesheet file, so a
// linked one would be blocked.
const char* const style = R"(<style>
body{margin:0;font-family:"Inter","Segoe UI",Arial,sans-serif;background:linear-gradient(135deg,#f5f7fa,#e4e7eb);color:#1F2937;min-height:100vh}
header{background:linear-gradient(90deg,#1E40AF,#6D28D9);color:#fff;padding:12px 20px;font-weight:600;font-size:1.25rem}
main{max-width:1100px;margin:0 auto;padding:2rem}
.card{background:#fff;border-radius:8px;box-shadow:0 2px 8px rgba(0,0,0,.08);padding:1.5rem}
img{display:block;max-width:100%;height:auto;margin:0 auto;image-rendering:auto}
p.meta{color:#6B7280;font-size:.875rem}
a{color:#1E40AF}
button{background:#EF4444;color:#fff;border:0;border-radius:6px;padding:.75rem 2rem;font-size:1rem;cursor:pointer}
</style>)";

// `body` and `head_extra` go in as they are, so callers escape what they insert there. `title` is
// escaped here and must arrive as plain text, or its entities would show.
std::string document(const std::string& title, const std::string& body, const std::string& head_extra = {},
                     const char* referrer = "no-referrer")
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
           "<meta name=\"referrer\" content=\""
           + std::string(referrer) + "\"><title>" + html_escape(title) + "</title>" + head_extra + style
           + "</head><body><header>Lumivista</header><main>" + body + "</main></body></html>\n";
}

std::string human_size(std::int64_t bytes)
{
    // Below 1 MiB the size is rounded to the nearest KiB by adding half a unit first: 1500 bytes
    // give 2012 / 1024 = 1 KiB, 1536 bytes give 2 KiB.
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    if (bytes < 1024 * 1024)
        return std::to_string((bytes + 512) / 1024) + " KiB";
    // One decimal in integer arithmetic, cut rather than rounded: 2600000 bytes are 2 MiB with
    // 502848 left over, and 5028480 / 1048576 is 4, so "2.4 MiB".
    return std::to_string(bytes / (1024 * 1024)) + "." + std::to_string(bytes % (1024 * 1024) * 10 / (1024 * 1024))
           + " MiB";
}

} // namespace

// Covers both kinds of quote, so the result fits quoted attributes as well as text. The replaced
// characters are ASCII, so multibyte UTF-8 passes through unchanged. Escaping twice would escape
// the ampersands of the first pass.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string image_page(const std::string& image_url, const std::string& page_url, const std::string& absolute_image_url,
                       std::uint32_t width, std::uint32_t height, std::int64_t size)
{
    // Escaped once here because it goes into two attributes below, the image source and the link.
    std::string url = html_escape(image_url);
    const std::string title = "Screenshot (" + std::to_string(width) + " × " + std::to_string(height) + ")";
    // OpenGraph for most chat and social sites, the Twitter card for the
    // rest; both carry the size so that a preview is laid out before the
    // image arrives.
    auto property = [](const char* name, const std::string& value) {
        return std::string("<meta property=\"") + name + "\" content=\"" + html_escape(value) + "\">";
    };
    auto named = [](const char* name, const std::string& value) {
        return std::string("<meta name=\"") + name + "\" content=\"" + html_escape(value) + "\">";
    };
    const std::string preview
        = property("og:type", "website") + property("og:site_name", "Lumivista") + property("og:title", title)
          + property("og:url", page_url) + property("og:image", absolute_image_url)
          + property("og:image:type", "image/png") + property("og:image:width", std::to_string(width))
          + property("og:image:height", std::to_string(height)) + property("og:image:alt", "Screenshot")
          + named("twitter:card", "summary_large_image") + named("twitter:title", title)
          + named("twitter:image", absolute_image_url) + named("twitter:image:alt", "Screenshot");
    // The real pixel size goes into the attributes, so a browser knows the proportions before the
    // image loads, while the style still shrinks it to the page width.
    return document("Screenshot - Lumivista",
                    "<div class=\"card\"><img src=\"" + url + "\" width=\"" + std::to_string(width) + "\" height=\""
                        + std::to_string(height)
                        + "\" alt=\"Screenshot\">"
                          "<p class=\"meta\">"
                        + std::to_string(width) + " × " + std::to_string(height) + " pixels, " + human_size(size)
                        + " · <a href=\"" + url + "\">Open the PNG file</a></p></div>",
                    preview);
}

// Showing this page deletes nothing: the request to delete is the form's POST to `action_url`,
// sent when the button is pressed.
std::string delete_page(const std::string& action_url, const std::string& image_url)
{
    return document("Delete screenshot - Lumivista",
                    "<div class=\"card\"><p>Delete this screenshot? Its link stops working for everyone.</p>"
                    "<img src=\""
                        + html_escape(image_url)
                        + "\" alt=\"Screenshot\" style=\"max-height:40vh\">"
                          "<form method=\"post\" action=\""
                        + html_escape(action_url) + "\"><p><button type=\"submit\">Delete</button></p></form></div>",
                    {},
                    // Under no-referrer a browser sends its form with
                    // "Origin: null", which the delete refuses as foreign;
                    // same-origin names this server to itself alone.
                    "same-origin");
}

// `title` goes to document() unescaped, which escapes it for the head; the heading needs its own
// escaping here.
std::string notice_page(const std::string& title, const std::string& message)
{
    return document(title + " - Lumivista",
                    "<div class=\"card\"><h1>" + html_escape(title) + "</h1><p>" + html_escape(message) + "</p></div>");
}

} // namespace share
