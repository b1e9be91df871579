/*
 * Builds the coloured fatal and trace lines expected on standard error and parses such lines back
 * into fields. Both parsers peel a line from the outside in: body() strips newline and colour,
 * take_pid() the pid, then each reads its own remainder, giving nullopt at the first mismatch. The
 * format is spelled out separately for building and parsing, so a change to one side needs the
 * other.
 */
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// Pads with blanks to five columns: pid 42 gives "[pid=   42]". The %d in take_pid() skips those
// blanks.
std::string pid_field(pid_t pid)
{
    char buf[32];
    snprintf(buf, sizeof buf, "[pid=%5d]", (int)pid);
    return buf;
}

// The line without its newline and its colour, when it has both.
std::optional<std::string> body(std::string line, const char *colour)
{
    if (line.ends_with('\n'))
        line.pop_back();
    if (!line.starts_with(colour) || !line.ends_with(colour_reset))
        return std::nullopt;
    size_t start = strlen(colour);
    return line.substr(start, line.size() - start - strlen(colour_reset));
}

// Reads "[pid=%5d]:" off the front of s into pid; false when s does not start so.
bool take_pid(std::string &s, int &pid)
{
    // %n is not counted in sscanf's result, so only a nonzero used proves that the "]:" after the
    // number matched too.
    int used = 0;
    if (sscanf(s.c_str(), "[pid=%d]:%n", &pid, &used) != 1 || used == 0)
        return false;
    s.erase(0, (size_t)used);
    return true;
}

}  // namespace

std::string fatal_line(pid_t pid, const std::string &message, int err)
{
    return fatal_colour + pid_field(pid) + ":" + message + ":[errno=" + std::to_string(err) + ", " +
           strerror(err) + "]" + colour_reset + "\n";
}

std::string trace_line(pid_t pid, const std::string &file, int line, const std::string &message)
{
    return trace_colour + pid_field(pid) + ":[" + file + ":" + std::to_string(line) +
           "]:" + message + colour_reset + "\n";
}

std::optional<FatalLine> parse_fatal(const std::string &line)
{
    std::optional<std::string> s = body(line, fatal_colour);
    FatalLine f;
    if (!s || !take_pid(*s, f.pid))
        return std::nullopt;
    // message:[errno=N, text]; the message itself may hold colons, so look from the end.
    size_t at = s->rfind(":[errno=");
    int used = 0;
    // The closing bracket required here lies at or after text, so the length computed below cannot
    // wrap below zero.
    if (at == std::string::npos || !s->ends_with(']') ||
        sscanf(s->c_str() + at, ":[errno=%d, %n", &f.err, &used) != 1 || used == 0)
        return std::nullopt;
    f.message = s->substr(0, at);
    size_t text = at + (size_t)used;
    f.text = s->substr(text, s->size() - 1 - text);
    return f;
}

std::optional<Trace> parse_trace(const std::string &line)
{
    std::optional<std::string> s = body(line, trace_colour);
    Trace t;
    // Holds the 255 characters the scan allows plus the terminator; a longer file name fails the
    // parse.
    char file[256];
    int used = 0;
    if (!s || !take_pid(*s, t.pid) ||
        sscanf(s->c_str(), "[%255[^:]:%d]:%n", file, &t.line, &used) != 2 || used == 0)
        return std::nullopt;
    t.file = file;
    t.message = s->substr((size_t)used);
    return t;
}

void expect_fatal(const Result &r, const std::string &message, int err, const std::string &what)
{
    // Compares the whole of standard error, so any extra output fails too.
    EXPECT_EQ(r.err, fatal_line(r.pid, message, err)) << what;
    EXPECT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 1) << what;
}
