#pragma once
// Image bytes as files in the data folder: images/<first two digits>/<id>.png.
// A file appears under its final name only once it is completely on disk.

#include "store.hpp"

#include <memory>
#include <string>

namespace share {

class FileBlobs final : public BlobStore {
public:
    // `root` is created when missing.
    static Result<std::unique_ptr<FileBlobs>> open(const std::string& root);

    Status put(std::string_view id, std::string_view bytes) override;
    Result<std::optional<std::string>> get(std::string_view id) override;
    Status remove(std::string_view id) override;
    Result<std::vector<std::string>> orphan_candidates(std::int64_t written_before) override;
    std::string local_folder() const override { return m_root; }

    std::string path_of(std::string_view id) const;
    // Half-written files are left only by a run that was killed: no finished
    // upload points at them. Those written before `written_before` (0: all;
    // a folder that several servers share holds others' work in progress).
    Status remove_partial_files(std::int64_t written_before);

private:
    explicit FileBlobs(std::string root) : m_root(std::move(root)) {}
    std::string m_root;
};

// Reads a whole file; none when it does not exist.
Result<std::optional<std::string>> read_whole_file(const std::string& path);

} // namespace share
