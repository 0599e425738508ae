#pragma once
// A fresh directory that is removed with everything in it at the end, and
// whole-file reads and writes, for the tests and the benchmark.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorsa::kit {

class TempDir {
public:
    // A new directory "<prefix>-XXXXXX" below `base`. A directory that cannot
    // be made ends the process with the reason on standard error: nothing
    // that needs one can go on without it.
    explicit TempDir(std::string_view prefix = "quorsa",
                     const std::filesystem::path& base = std::filesystem::temp_directory_path());
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();  // removes it, unless kept

    const std::filesystem::path& path() const { return path_; }
    // Leaves the directory and its contents in place at the end.
    void keep() { keep_ = true; }

private:
    std::filesystem::path path_;
    bool keep_ = false;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's contents with `text`.
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quorsa::kit
