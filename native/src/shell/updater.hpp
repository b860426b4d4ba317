#pragma once
// The shell's updater: fetches the update manifest, downloads a package,
// checks its signature against the configured key and installs it.

#include "config.hpp"
#include "lumivora/protocol.hpp"
#include "result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace shell {

// The package key in a manifest's "platforms" for this build.
using lumivora::common::update_platform;

struct UpdateManifest {
    std::string current_version; // the running program's, from the configuration
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;                   // of the package for this platform
    std::string signature;             // base64 of a minisign signature file
    std::optional<std::uint64_t> size; // of the package, when the manifest states it
};

// Shows the progress of an install; the GTK implementation is a small window.
// Called from the installing thread: started once, then advanced any number
// of times, then finished once whether the install worked or not.
class UpdateProgress {
public:
    virtual ~UpdateProgress() = default;
    virtual void started(const std::string& version) = 0;
    // total is 0 while the size is unknown.
    virtual void advanced(std::uint64_t received, std::uint64_t total) = 0;
    virtual void finished() = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    // The manifest on offer for this platform; an empty result when the
    // server has no update (204).
    virtual Result<std::optional<UpdateManifest>> check() = 0;
    // Downloads, verifies and installs; on success the new program is in place.
    // Only a package signed as the manifest's version, and as newer than the
    // running one, is installed.
    virtual Status download_and_install(const UpdateManifest& manifest) = 0;
};

// Implemented with the updater settings of the configuration. The package
// replaces the running program's executable (/proc/self/exe).
std::unique_ptr<Updater> make_updater(const AppConfig& config, std::shared_ptr<UpdateProgress> progress);

// The same, replacing the given file instead (tests install into a scratch file).
std::unique_ptr<Updater> make_updater(const AppConfig& config, std::shared_ptr<UpdateProgress> progress,
                                      std::filesystem::path install_target);

} // namespace shell
