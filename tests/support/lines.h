// Text read back from a program, a file or a page, cut into its lines.
#pragma once

#include <string>
#include <vector>

// The lines of text, without their newlines; a last line without one counts too, and
// an empty text has no line.
std::vector<std::string> split_lines(const std::string &text);

// The lines of text that hold part somewhere.
std::vector<std::string> lines_with(const std::string &text, const std::string &part);
