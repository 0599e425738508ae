#pragma once
// Reads one sample out of an exposition text.
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quorsa::testing {

// The value of the sample line `series value` (series: the name and its
// labels, as written), or nothing when the text has no such line.
inline std::optional<double> sample(const std::string& text, std::string_view series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace quorsa::testing
