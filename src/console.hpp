#pragma once
// The console log, shared by every thread of the server. Each call writes its
// text whole under the lock of its stream, so lines of different connections
// never interleave.
#include <string_view>

namespace quorsa::console {

void write_out(std::string_view text);
void write_err(std::string_view text);
// The line and a line break, on standard output / standard error.
void print_line(std::string_view line);
void print_error(std::string_view line);

}  // namespace quorsa::console
