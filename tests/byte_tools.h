// The three byte tools as the process tests drive them: how each one's input is made
// from plain bytes, what its whole output is, and the names of its named form.
#pragma once

#include "bytes.h"
#include "rle/rle_reference.h"

#include <ostream>
#include <string>

struct ByteTool {
    const char *name;
    std::string (*input)(const std::string &plain);   // the tool's input made from plain bytes
    std::string (*output)(const std::string &input);  // its whole output for that input
    const char *named_input;                          // for the named-output form, or nullptr
    const char *named_output;
};

inline const ByteTool byte_tools[] = {
    {"rlepack", [](const std::string &p) { return p; }, rle_test::reference_pack, "f", "f.Z"},
    {"rlexpand", rle_test::reference_pack,
     [](const std::string &z) { return rle_test::reference_unpack(z).plain; }, "f.Z", "f"},
    {"evensift", [](const std::string &p) { return p; },
     [](const std::string &in) { return even_bytes(in); }, nullptr, nullptr},
};

// Names a tool's rows in the tests' output.
inline void PrintTo(const ByteTool &t, std::ostream *os)
{
    *os << t.name;
}
