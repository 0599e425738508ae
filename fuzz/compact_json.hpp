#pragma once
// Shared by the fuzz targets of the JSON records.
#include <string_view>

namespace fuzz {

// True when JSON text has no white space outside its strings.
inline bool is_compact(std::string_view json) {
    bool in_string = false;
    bool escaped = false;
    for (char c : json) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return false;
        }
    }
    return true;
}

}  // namespace fuzz
