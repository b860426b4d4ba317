#pragma once
// Releases that an operator places in the data folder:
//
//   releases/<version>/lumivora          the new executable (the package)
//   releases/<version>/lumivora.minisig  its minisign signature file
//   releases/<version>/notes.txt         release notes (optional)
//
// <version> is a semantic version. A folder missing either of the first two
// files, or with a signature file that is not minisign's, is not offered.

#include "result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace share {

inline constexpr const char* package_file_name = "lumivora";
inline constexpr const char* signature_file_name = "lumivora.minisig";
inline constexpr const char* notes_file_name = "notes.txt";

struct Release {
    std::string version;
    std::string package_path;
    std::string signature; // the signature file's contents
    std::string notes;
    std::string pub_date; // RFC 3339, from the package file's modification time
};

// The complete release of this version, if there is one.
Result<std::optional<Release>> find_release(const std::string& releases_dir, std::string_view version);

// The complete release with the highest version, if there is one.
Result<std::optional<Release>> newest_release(const std::string& releases_dir);

// The update manifest that the app reads, with the package served under
// public_url + "/releases/<version>/lumivora".
std::string update_manifest(const Release& release, const std::string& public_url);

} // namespace share
