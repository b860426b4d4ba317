// The update manifest the app polls and the packages it names.

#include "share_server.hpp"

#include "file_blobs.hpp"
#include "http_helpers.hpp"
#include "releases.hpp"

namespace share {

void ShareServer::updater(const httplib::Request&, httplib::Response& res)
{
    // The result has two layers: an error when the releases cannot be read, and an empty value
    // when there is no release, which is an ordinary 204.
    auto release = newest_release(m_releases_dir);
    if (!release) {
        log_line("error: " + release.error());
        return reply_error(res, 503, "the server cannot read its releases right now");
    }
    if (!*release) {
        res.status = 204;
        // Nothing may be kept of this answer, or a cache could hide a release published later. The
        // manifest below may be kept, but must be revalidated before it is used again.
        res.set_header("Cache-Control", "no-store");
        return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_content(update_manifest(**release, live().public_url) + "\n", "application/json");
}

void ShareServer::release_file(const httplib::Request& req, httplib::Response& res)
{
    // The route's capture is split at its first slash, and all that follows must equal the package
    // name, so a further path segment ends in 404.
    std::string rest = req.matches[1];
    auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash + 1) != package_file_name)
        return reply_text(res, 404, "No such release file.");
    std::string version = rest.substr(0, slash);
    // Versions are checked as semantic versions, which refuses "..", "/" and the like.
    auto release = find_release(m_releases_dir, version);
    if (!release) {
        log_line("error: " + release.error());
        return reply_text(res, 503, "The server cannot read its releases right now.");
    }
    if (!*release)
        return reply_text(res, 404, "No such release.");
    auto bytes = read_whole_file((*release)->package_path);
    // A failed read and an empty result are answered alike, as a release that does not exist.
    if (!bytes || !*bytes)
        return reply_text(res, 404, "No such release.");
    res.status = 200;
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_header("Content-Disposition", std::string("attachment; filename=\"") + package_file_name + "\"");
    res.set_content(std::move(**bytes), "application/octet-stream");
}

} // namespace share
