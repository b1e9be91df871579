// `cmake --install` of this build into a temporary DESTDIR: the programs land in bin/,
// the pages in share/man/man1/, and the installed programs work as a user runs them:
// a packing pipeline, a packed file, and a game played from the installed bin/.
#include "lines.h"
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The programs the build defines (add_tool), a list of string literals.
const std::vector<std::string> programs = {TOOLS_PROGRAMS};

const std::string prefix = "/opt/seven";

// Each test installs the build under DESTDIR=<fresh dir>, and removes it afterwards.
class Install : public testing::Test {
  protected:
    void SetUp() override
    {
        Result r = run({.args = {"cmake", "--install", BUILD_DIR, "--prefix", prefix},
                        .program = CMAKE_PROGRAM,
                        .extra_env = {"DESTDIR=" + destdir}});
        ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(destdir);
    }

    std::string destdir = make_temp_dir();
    std::string root = destdir + prefix;  // the installed prefix
    std::string bin = root + "/bin";
};

// Runs of every length that matters to the format (1, 2, 3, 255, 256 and long ones),
// of zero bytes and others, enough to span several of the tools' I/O blocks.
std::string runs_rich_data()
{
    const size_t lengths[] = {1, 2, 3, 1, 255, 256, 2, 70000, 1, 300, 3, 1};
    std::string data;
    unsigned seed = 12345;
    for (int i = 0; data.size() < 600000; i++) {
        seed = seed * 1103515245u + 12345u;
        unsigned char byte = i % 4 == 0 ? 0 : (unsigned char)(seed >> 16);
        data.append(lengths[(seed >> 8) % 12], (char)byte);
    }
    return data;
}

TEST_F(Install, PutsProgramsInBinAndPagesInMan1)
{
    for (const std::string &p : programs) {
        std::string program = bin + "/" + p;
        EXPECT_EQ(access(program.c_str(), X_OK), 0) << program << " missing or not executable";
        std::string page = root + "/share/man/man1/" + p + ".1";
        struct stat st;
        ASSERT_EQ(stat(page.c_str(), &st), 0) << page << " missing";
        EXPECT_EQ(read_file(page), read_file(std::string(MAN_SOURCE_DIR) + "/" + p + ".1"));
    }
}

TEST_F(Install, InstalledPackerAndUnpackerRoundTrip)
{
    std::string dir = destdir + "/work";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string data = runs_rich_data();
    write_file(dir + "/data", data);

    // A pipeline, as a shell user writes it.
    Result pipe = run({.args = {"sh", "-c", "\"$0\" < \"$2\" | \"$1\" > \"$3\"", bin + "/rlepack",
                                bin + "/rlexpand", dir + "/data", dir + "/out"},
                       .program = "/bin/sh"});
    EXPECT_TRUE(pipe.exited && pipe.status == 0) << pipe.err;
    EXPECT_EQ(pipe.err, "");
    EXPECT_TRUE(read_file(dir + "/out") == data) << "the pipeline changed the bytes";

    // A file packed into data.Z and unpacked into data again.
    Result pack = run({.args = {"rlepack", "data"}, .program = bin + "/rlepack", .cwd = dir});
    EXPECT_TRUE(pack.exited && pack.status == 0) << pack.err;
    std::string packed = read_file(dir + "/data.Z");
    EXPECT_LT(packed.size(), data.size());
    ASSERT_EQ(unlink((dir + "/data").c_str()), 0);
    Result expand = run({.args = {"rlexpand", "data.Z"}, .program = bin + "/rlexpand", .cwd = dir});
    EXPECT_TRUE(expand.exited && expand.status == 0) << expand.err;
    EXPECT_TRUE(read_file(dir + "/data") == data) << "data.Z did not unpack to the input";
}

TEST_F(Install, InstalledGamePlaysFromTheInstalledBinDirectory)
{
    Result r = run({.args = {"bankjudge", "3"},
                    .program = bin + "/bankjudge",
                    .cwd = bin,
                    .extra_env = preload_env("install_no_sleep")});
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_with(r.out, "Inici del joc amb 3 jugadors").size(), 1u) << r.out;
    EXPECT_EQ(lines_with(r.err, "execv error").size(), 0u) << r.err;
    EXPECT_EQ(lines_with(r.err, "creat").size(), 3u) << r.err;

    // Every player ran its hand, so each scored at least 0.5 and none reads as 0.0.
    std::vector<std::string> ends = lines_with(r.err, "finalitzat amb resultat ");
    EXPECT_EQ(ends.size(), 3u) << r.err;
    for (const std::string &end : ends)
        EXPECT_EQ(end.find("resultat 0.0"), std::string::npos) << end;
    std::set<std::string> players;
    for (const std::string &first : lines_with(r.out, "valor previ=0.0,"))
        players.insert(first.substr(0, first.find(',')));
    EXPECT_EQ(players.size(), 3u) << r.out;

    size_t verdicts = lines_with(r.out, "El guanyador ha estat pid=").size() +
                      lines_with(r.out, "No hi ha hagut cap guanyador").size();
    EXPECT_EQ(verdicts, 1u) << r.out;
}

TEST_F(Install, InstalledDealerFindsNoPlayersOutsideItsBinDirectory)
{
    // Even with the players on the search path, a dealer elsewhere does not find them.
    Result r = run({.args = {"bankjudge", "2"},
                    .program = bin + "/bankjudge",
                    .cwd = destdir,
                    .extra_env = {"PATH=" + bin}});
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    // Each of the two children says for itself that its exec failed.
    std::vector<std::string> failed = lines_with(r.err, "execv error");
    EXPECT_EQ(failed.size(), 2u) << r.err;
    for (const std::string &line : failed) {
        std::optional<FatalLine> f = parse_fatal(line);
        ASSERT_TRUE(f) << line;
        EXPECT_EQ(line + "\n", fatal_line(f->pid, "execv error", ENOENT));
    }
    EXPECT_EQ(lines_with(r.out, "No hi ha hagut cap guanyador").size(), 1u) << r.out;
}

}  // namespace
