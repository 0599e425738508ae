#pragma once
// Reading the server's reply lines in tests.
#include <string>
#include <string_view>
#include <vector>

namespace quorsa::kit {

// The parts of `line` between single spaces, empty ones included:
// "OK  a" is {"OK", "", "a"}.
inline std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> out;
    for (;;) {
        const auto space = line.find(' ');
        out.emplace_back(line.substr(0, space));
        if (space == std::string_view::npos) return out;
        line.remove_prefix(space + 1);
    }
}

}  // namespace quorsa::kit
