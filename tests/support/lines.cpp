/*
 * Cuts text at newlines and filters the pieces by substring, so both functions agree on what a
 * line is.
 */
#include "lines.h"

#include <utility>

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        // For "a\n" start becomes 2, the size, so no empty line follows the last newline.
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &part)
{
    std::vector<std::string> found;
    for (std::string &line : split_lines(text))
        if (line.find(part) != std::string::npos)
            found.push_back(std::move(line));
    return found;
}
