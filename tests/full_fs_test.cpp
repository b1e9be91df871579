// The byte tools writing into a file on a filesystem that fills up under them: a 32 KiB
// tmpfs mounted for the test, which needs the right to mount (root, as in CI); elsewhere
// the tests are skipped. Each write that no longer fits ends the tool with "write error",
// errno 28 and status 1. A named output keeps what it held before and no temporary is
// left; on standard output what was written before stays in the file, a true prefix of
// the whole output.
#include "bytes.h"
#include "rle/rle_reference.h"
#include "rle/rle_tool_test.h"
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

namespace {

using rle_test::entries;
using rle_test::exists;

class FullFilesystem : public ::testing::Test {
  protected:
    std::string dir;
    bool mounted = false;
    const char *options = "size=32k,mode=0700";

    void SetUp() override
    {
        dir = make_temp_dir();
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
        mounted = true;
    }

    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0) << strerror(errno);
        }
        rmdir(dir.c_str());
    }
};

void expect_prefix(const std::string &kept, const std::string &whole, const char *what)
{
    EXPECT_GT(kept.size(), 0u) << what << ": nothing was kept";
    EXPECT_LT(kept.size(), whole.size()) << what << ": it all fitted";
    EXPECT_TRUE(whole.starts_with(kept)) << what << ": what was kept is not the output's start";
}

TEST_F(FullFilesystem, RlepackIntoNameDotZ)
{
    // 20 KiB that do not pack fill the rest of the 32 KiB before F.Z is complete.
    std::string plain = random_bytes(size_t{20} * 1024, 1);
    write_file(dir + "/f", plain);
    for (bool existed : {false, true}) {
        const char *what = existed ? "rlepack f, f.Z there before" : "rlepack f";
        if (existed)
            write_file(dir + "/f.Z", "an older archive");
        Result r = run({.args = {"rlepack", "f"}, .cwd = dir});
        expect_fatal(r, "write error", ENOSPC, what);
        if (existed)
            EXPECT_EQ(read_file(dir + "/f.Z"), "an older archive") << what;
        else
            EXPECT_FALSE(exists(dir + "/f.Z")) << what;
        EXPECT_EQ(read_file(dir + "/f"), plain) << what;
        EXPECT_EQ(entries(dir).size(), existed ? 2u : 1u) << what << ": a temporary is left";
    }
}

TEST_F(FullFilesystem, RlexpandIntoTheUnpackedFile)
{
    // Seven bytes that stand for 100,000 bytes 'a'.
    write_file(dir + "/f.Z", rle_test::bytes("00 61 00 a0 86 01 00"));
    Result r = run({.args = {"rlexpand", "f.Z"}, .cwd = dir});
    expect_fatal(r, "write error", ENOSPC, "rlexpand f.Z");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"f.Z"});
}

TEST_F(FullFilesystem, EvensiftToAFile)
{
    std::string in = random_bytes(size_t{100} * 1024, 2);
    std::string kept;
    for (size_t i = 0; i < in.size(); i += 2)
        kept += in[i];
    Result r = run({.args = {"evensift"}, .input = in, .stdout_path = dir + "/out"});
    expect_fatal(r, "write error", ENOSPC, "evensift > out");
    expect_prefix(read_file(dir + "/out"), kept, "out");
}

// Room for 2 MiB: the tools write its second mebibyte from their writer thread, several
// buffers ahead of which they have made the output.
class FullFilesystemOfTwoMebibytes : public FullFilesystem {
  protected:
    void SetUp() override
    {
        options = "size=2m,mode=0700";
        FullFilesystem::SetUp();
    }
};

TEST_F(FullFilesystemOfTwoMebibytes, EachToolIntoAFileFromItsWriterThread)
{
    std::string plain = random_bytes(size_t{6} << 20, 3);
    std::string packed = rle_test::reference_pack(plain);
    std::string sifted;
    for (size_t i = 0; i < plain.size(); i += 2)
        sifted += plain[i];
    struct {
        const char *tool;
        const std::string &in, &out;
    } cases[] = {
        {"rlepack", plain, packed},
        {"rlexpand", packed, plain},
        {"evensift", plain, sifted},
    };
    for (const auto &c : cases) {
        Result r = run({.args = {c.tool}, .input = c.in, .stdout_path = dir + "/out"});
        expect_fatal(r, "write error", ENOSPC, c.tool);
        expect_prefix(read_file(dir + "/out"), c.out, c.tool);
        unlink((dir + "/out").c_str());
    }
}

}  // namespace
