/*
 * Looks up release folders on disk and describes a complete one as the JSON update manifest.
 * find_release and newest_release both go through load, which keeps two outcomes apart: an empty
 * optional means nothing is on offer, a failure means a file could not be read. Nothing is cached,
 * so a folder added or removed counts from the next call.
 */
#include "releases.hpp"

#include "file_blobs.hpp"
#include "ids.hpp"
#include "lumivora/protocol.hpp"
#include "lumivora/semver.hpp"

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace share {

namespace fs = std::filesystem;
using lumivora::common::parse_semver;
using lumivora::common::precedence;
using lumivora::common::SemVer;

namespace {

// The two limits act differently: a signature file over its limit hides the release, while notes
// over theirs are only shortened.
constexpr std::size_t max_signature_bytes = 4096;
constexpr std::size_t max_notes_bytes = 64 * 1024;

std::string rfc3339(std::time_t t)
{
    std::tm utc {};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Result<std::optional<Release>> load(const std::string& releases_dir, const std::string& version)
{
    // The version must parse before it becomes part of a path; a semantic version has no slash, so
    // it names a folder directly under releases_dir.
    std::optional<Release> none;
    if (!parse_semver(version))
        return none;
    const std::string folder = releases_dir + "/" + version;
    const std::string package = folder + "/" + package_file_name;

    struct stat info {};
    if (::stat(package.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return none;

    auto signature = read_whole_file(folder + "/" + signature_file_name);
    if (!signature)
        return fail(signature.error());
    // The outer result has already reported read errors; an empty optional inside it means there
    // is no signature, so there is no release.
    if (!*signature || (*signature)->size() > max_signature_bytes || (*signature)->rfind("untrusted comment:", 0) != 0)
        return none;

    auto notes = read_whole_file(folder + "/" + notes_file_name);
    if (!notes)
        return fail(notes.error());
    std::string notes_text = notes->value_or("");
    // Cutting by bytes can split a UTF-8 character at the end; update_manifest copes with that
    // when it writes the JSON.
    if (notes_text.size() > max_notes_bytes)
        notes_text.resize(max_notes_bytes);
    while (!notes_text.empty() && (notes_text.back() == '\n' || notes_text.back() == '\r'))
        notes_text.pop_back();

    return std::optional<Release>(
        Release {version, package, std::move(**signature), std::move(notes_text), rfc3339(info.st_mtime)});
}

} // namespace

Result<std::optional<Release>> find_release(const std::string& releases_dir, std::string_view version)
{
    return load(releases_dir, std::string(version));
}

Result<std::optional<Release>> newest_release(const std::string& releases_dir)
{
    std::error_code error;
    std::optional<Release> best;
    std::optional<SemVer> best_version;
    fs::directory_iterator it(releases_dir, error);
    if (error)
        return best; // no releases folder: nothing on offer
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        auto version = parse_semver(name);
        if (!version || !entry.is_directory(error))
            continue;
        // Versions of equal precedence, such as 1.2.0+a and 1.2.0+b, keep whichever the directory
        // listing gave first, and that order is unspecified.
        if (best_version && precedence(*version, *best_version) <= 0)
            continue;
        auto release = load(releases_dir, name);
        if (!release)
            return fail(release.error());
        // An incomplete folder leaves best_version alone, so a half-copied 2.0.0 does not hide a
        // complete 1.9.0.
        if (!*release)
            continue;
        best = std::move(*release);
        best_version = std::move(version).value();
    }
    return best;
}

std::string update_manifest(const Release& release, const std::string& public_url)
{
    nlohmann::json platform = {
        {"url", public_url + "/releases/" + release.version + "/" + package_file_name},
        {"signature", base64(release.signature)},
    };
    nlohmann::json manifest = {
        {"version", release.version},
        {"notes", release.notes},
        {"pub_date", release.pub_date},
        {"platforms", {{std::string(lumivora::common::update_platform), platform}}},
    };
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
    return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace share
