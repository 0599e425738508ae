#pragma once
// The plain terminal before and after the full screen: questions and
// answers line by line on standard input and output.
#include <optional>
#include <string>
#include <string_view>

namespace quorsa::client {

// True when standard input is a terminal.
bool input_is_terminal();

// Writes `prompt` and reads one line; without `echo` the typed characters do
// not appear (for passwords). Nothing at the end of the input.
std::optional<std::string> ask_line(std::string_view prompt, bool echo = true);

// Writes `question` and reads an answer: true for "y" or "yes" (any case);
// anything else, the end of the input included, is no.
bool ask_yes_no(std::string_view question);

// Writes text on standard output as it is.
void say(std::string_view text);

}  // namespace quorsa::client
