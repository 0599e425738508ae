#pragma once
// Failure lines of the core go to standard error, one whole line per write so
// that lines of different connections never mix.
#include <string>
#include <string_view>

namespace quorsa::server::core {

void log_error(std::string_view line);

}  // namespace quorsa::server::core
