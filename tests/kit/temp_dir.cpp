/*
 * Makes a uniquely named directory that is removed with its contents when its object goes, unless
 * kept, and reads and writes whole files unchanged, as bytes.
 */
#include "kit/temp_dir.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorsa::kit {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
    // mkdtemp overwrites the X's in place, so this must be a writable string; afterwards it holds
    // the real name.
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot create a temporary directory %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (keep_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace quorsa::kit
