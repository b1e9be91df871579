// The byte tools need no C++ runtime: the shared libraries each one names (its dynamic
// section's NEEDED entries) are the C library's own, so that starting one loads and
// relocates no more than cat does.
#include "byte_tools.h"
#include "run.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the C library is made of: libm and libpthread are parts of it, kept apart in name.
const std::set<std::string> c_library = {"libc.so.6", "libm.so.6", "libpthread.so.0"};

// The names in program's NEEDED entries, read by readelf: lines such as
// " 0x0000000000000001 (NEEDED)  Shared library: [libc.so.6]".
std::vector<std::string> needed_libraries(const std::string &program)
{
    Result r =
        run({.args = {"readelf", "--dynamic", "--wide", program}, .program = READELF_PROGRAM});
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t open = line.find('['), close = line.rfind(']');
        if (line.find("(NEEDED)") != std::string::npos && open < close)
            names.push_back(line.substr(open + 1, close - open - 1));
    }
    return names;
}

class NeededLibraries : public ::testing::TestWithParam<ByteTool> {};

TEST_P(NeededLibraries, NameOnlyTheCLibrary)
{
    std::vector<std::string> names = needed_libraries(tool(GetParam().name));
    // A program built dynamically names libc at least: none read is a misread.
    ASSERT_FALSE(names.empty()) << "no NEEDED entry read from " << tool(GetParam().name);
    for (const std::string &name : names)
        EXPECT_TRUE(c_library.contains(name)) << GetParam().name << " needs " << name;
}

INSTANTIATE_TEST_SUITE_P(Each, NeededLibraries, ::testing::ValuesIn(byte_tools),
                         [](const ::testing::TestParamInfo<ByteTool> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
