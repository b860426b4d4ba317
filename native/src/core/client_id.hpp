#pragma once
// The installation's identifier: a random version-4 UUID created on first use
// and kept in client_uuid.txt in the application data folder.

#include "shell/app.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivora::core {

using Uuid = std::array<std::uint8_t, 16>;

// The 36-character lower-case hyphenated form.
std::string uuid_text(const Uuid& uuid);

// Accepts the hyphenated form, 32 bare digits, the hyphenated form in braces
// and the "urn:uuid:" form; digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

Uuid random_uuid_v4();

// No identifier file is larger: the longest accepted form is 45 characters,
// with room for white space around it.
inline constexpr std::size_t client_id_file_limit = 512;

// Reads the stored identifier, creating it on the first call. A failure is
// fatal to the calling task: its text is the reason. A name that cannot
// hold one (a folder, a FIFO, a device or a link to one, a file past
// client_id_file_limit) is set aside, the user told, and a new identifier
// stored; a file of malformed text is left as it is and fails.
shell::Result<Uuid> get_or_create_client_id(const shell::AppHandle& app);

// The identifier from the stored file's bytes: valid UTF-8 (else a read
// failure), white space trimmed, then one of the accepted forms.
shell::Result<Uuid> parse_client_id_file(std::string_view content);

} // namespace lumivora::core
