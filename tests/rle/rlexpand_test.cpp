// rlexpand as a user runs it: a filter, a file unpacker, and its failures. What it shares
// with the other byte tools as a filter is tested in byte_tools_test.cpp.
#include "rle_reference.h"
#include "rle_tool_test.h"

#include <vector>

using namespace rle_test;

namespace {

// Runs rlexpand as a child process and compares its output, messages, exit status and files with
// fixed tables or with the reference packer and reader. As a filter, it is fed the case tables, a
// large round trip, cut streams and single bytes. Given a file name, it is tested on the output's
// name and mode, on refused names and on descriptors closed at start. Named-file tests work in
// scratch directories of their own, so a check that some file is absent depends only on what that
// test ran.
const std::string truncated_message = "Flux comprimit truncat\n";

TEST(Rlexpand, UnpacksWhatThePackerWritesAndMore)
{
    // The table is used backwards here: its packed column is the input and its plain column the
    // expected output.
    for (const PackCase &k : pack_cases) {
        Result r = run({.args = {"rlexpand"}, .input = bytes(k.packed)});
        EXPECT_EQ(r.out, k.plain) << k.name;
        EXPECT_EQ(r.err, "") << k.name;
        EXPECT_EQ(r.status, 0) << k.name;
    }
    // These are forms the reference packer does not choose, such as a long item for a small count:
    // 00 61 00 05 00 00 00 gives five a's, and the 62 after it is a plain b.
    for (const UnpackCase &k : unpack_cases) {
        Result r = run({.args = {"rlexpand"}, .input = bytes(k.packed)});
        EXPECT_EQ(r.out, k.plain) << k.name;
        EXPECT_EQ(r.err, "") << k.name;
        EXPECT_EQ(r.status, 0) << k.name;
    }
}

TEST(Rlexpand, RoundTripsThePackersOutput)
{
    // The fixed seed yields the same input on each run, so a failure can be repeated.
    std::mt19937 gen(31);
    std::string plain = rich_input(gen, 3 * 1024 * 1024 + 5);
    Result packed = run({.args = {"rlepack"}, .input = plain});
    ASSERT_EQ(packed.status, 0);
    Result r = run({.args = {"rlexpand"}, .input = packed.out});
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(r.out == plain);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Rlexpand, StreamCutAtEveryOffset)
{
    // Cut between items: the items before, status 0. Cut inside a run item: the items
    // before it, nothing of it, the truncation message and status 1.
    std::string sample = bytes("00 61 03 62 00 00 01 63 63 00 64 00 2c 01 00 00 65 "
                               "00 66 00 ff ff ff ff 00 67 01 68");
    // The bound is inclusive: the 28 byte sample gives 29 runs, from the empty stream to the whole
    // one. With cut 12 the prefix ends in 00 64 00, a long item without its count, so the expected
    // output is only aaab, a zero byte and cc, with status 1. With cut 16 the count is whole and
    // 300 d's follow.
    for (size_t cut = 0; cut <= sample.size(); ++cut) {
        std::string prefix = sample.substr(0, cut);
        Decoded want = reference_unpack(prefix);
        Result r = run({.args = {"rlexpand"}, .input = prefix});
        EXPECT_EQ(r.out, want.plain) << "cut at " << cut;
        EXPECT_EQ(r.err, want.truncated ? truncated_message : "") << "cut at " << cut;
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, want.truncated ? 1 : 0) << "cut at " << cut;
    }
}

TEST(Rlexpand, WritesEachItemBeforeReadingOnAndJoinsSplitCounts)
{
    // Input stays open through the exchange, so output that appears must have been written without
    // waiting for end of input.
    Child c = spawn({.args = {"rlexpand"}});
    ASSERT_EQ(write(c.in, "ab", 2), 2);
    EXPECT_EQ(read_some(c.out, 2), "ab");
    // A long count of 300 arriving a piece at a time, each piece read on its own.
    const char *pieces[] = {"\0", "c", "\0", "\x2c", "\x01", "\0"};
    for (const char *p : pieces) {
        ASSERT_EQ(write(c.in, p, 1), 1);
        // Checking for silence after each byte also keeps the pieces apart: the next one is not
        // sent until this wait is over.
        EXPECT_EQ(read_for(c.out, 30), "") << "nothing before the item is whole";
    }
    // Writes the terminating zero of the empty literal. The count is then 2c 01 00 00, lowest byte
    // first: 44 + 256 = 300.
    ASSERT_EQ(write(c.in, "", 1), 1);  // the count's last byte
    EXPECT_EQ(read_some(c.out, 300), std::string(300, 'c'));
    ASSERT_EQ(write(c.in, "d", 1), 1);
    EXPECT_EQ(read_some(c.out, 1), "d");
    // Ends the program's input, so that it can finish and the reads to end of output below can
    // return.
    close(c.in);
    EXPECT_EQ(read_for(c.out, -1), "");
    close(c.out);
    EXPECT_EQ(read_for(c.err, -1), "");
    close(c.err);
    EXPECT_EQ(reap(c.pid).status, 0);
}

TEST(Rlexpand, UnpacksANamedFileIntoANewFile)
{
    std::mt19937 gen(33);
    std::string plain = rich_input(gen, 200000);
    for (const UmaskCase &k : umask_cases) {
        std::string dir = make_temp_dir();
        write_file(dir + "/data.Z", reference_pack(plain));
        // Set after the directory and the packed input exist, so the mask bears on the program's
        // output and not on the setup. It is restored at the end of each pass, before the next
        // directory is made. Mask 0277 takes owner write from 0600, leaving 0400.
        ScopedUmask um(k.umask);
        Result r = run({.args = {"rlexpand", "data.Z"}, .input = "ignored", .cwd = dir});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(dir + "/data") == plain);
        EXPECT_EQ(mode_of(dir + "/data"), k.mode) << "umask " << std::oct << k.umask;
    }
    // Through a directory part, only the suffix is cut.
    std::string dir = make_temp_dir();
    // The directory's own name ends in .Z, so a cut at the first .Z in the path, not the last,
    // would give the wrong output name.
    ASSERT_EQ(mkdir((dir + "/x.Z").c_str(), 0700), 0);
    write_file(dir + "/x.Z/y.Z", bytes("00 79 03"));
    Result r = run({.args = {"rlexpand", dir + "/x.Z/y.Z"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir + "/x.Z/y"), "yyy");
}

TEST(Rlexpand, NamesWithoutTheSuffix)
{
    std::string dir = make_temp_dir();
    // Each name misses the suffix differently: wrong case, too short, not at the end, no dot. The
    // files are created because a missing one would fail with the open error instead.
    for (const char *name : {"x.z", "Z", "x.Zz", "xZ"}) {
        write_file(dir + "/" + name, bytes("00 61 03"));
        Result r = run({.args = {"rlexpand", name}, .cwd = dir});
        EXPECT_EQ(r.err, std::string("Fitxer ") + name + " no te extensio .Z\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1) << name;
    }
    // These are the names that blindly dropping two characters from x.z and x.Zz would produce.
    EXPECT_FALSE(exists(dir + "/x"));
    EXPECT_FALSE(exists(dir + "/x."));

    // The message carries a name of any length.
    std::string longname;
    // Each "./" stays in the same directory, so the 3803 character name still opens the x.z
    // written above, and the run gets as far as the suffix message.
    for (int i = 0; i < 1900; ++i)
        longname += "./";
    longname += "x.z";
    Result r = run({.args = {"rlexpand", longname}, .cwd = dir});
    EXPECT_EQ(r.err, "Fitxer " + longname + " no te extensio .Z\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Rlexpand, OpenFailures)
{
    std::string dir = make_temp_dir();
    // This input exists, so the ENOENT expected for .Z comes from the output side: without its
    // suffix the name is empty.
    write_file(dir + "/.Z", bytes("61"));
    write_file(dir + "/kept.Z", bytes("00 61 03"));
    write_file(dir + "/kept", "old contents");
    // Recorded before the runs, to show that the refused output keeps its mode as well as its
    // contents.
    mode_t kept_mode = mode_of(dir + "/kept");
    struct {
        const char *name;
        int err;
    } cases[] = {
        {"missing.Z", ENOENT},  // the input is opened before the suffix is looked at
        {"missing.z", ENOENT}, {"missing", ENOENT},
        {"", ENOENT},          {".Z", ENOENT},  // the output name is empty
        {"kept.Z", EEXIST},                     // never overwrites
    };
    for (auto &k : cases) {
        // The text on standard input would show up in the output if a failed open fell back to
        // filtering.
        Result r = run({.args = {"rlexpand", k.name}, .input = "abc", .cwd = dir});
        expect_fatal(r, "open error", k.err, std::string("name '") + k.name + "'");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(dir + "/kept"), "old contents");
    EXPECT_EQ(mode_of(dir + "/kept"), kept_mode);
    EXPECT_FALSE(exists(dir + "/missing"));
}

TEST(Rlexpand, NamesLongerThanAnyFixedBuffer)
{
    std::string dir = make_temp_dir();
    // 4095 characters is the longest path the kernel takes, so the input name is at the limit and
    // the output name, two shorter, fits too. The file has to be written through descriptors
    // because putting dir in front would exceed the limit.
    std::string name = nested_path(dir, 4095, "p.Z");
    write_deep_file(dir, name, bytes("00 70 05"));
    Result r = run({.args = {"rlexpand", name}, .cwd = dir});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string plain = name.substr(0, name.size() - 2);
    // Read back relative to dir: the absolute path would be too long for the kernel.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int fd = openat(dfd, plain.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Larger than the five bytes expected, so surplus output would be seen.
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    close(dfd);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ppppp");
}

TEST(Rlexpand, WrongArgumentCount)
{
    std::string dir = make_temp_dir();
    // A valid packed file, so the absence of "a" afterwards is due to the argument count and not
    // to an input that could not be opened.
    write_file(dir + "/a.Z", bytes("00 61 03"));
    Result r = run({.args = {"rlexpand", "a.Z", "a.Z"}, .input = "abc", .cwd = dir});
    // No newline ends this message, unlike the one rlepack gives, and standard input is not
    // processed either.
    EXPECT_EQ(r.err, "Parametres incorrectes");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(dir + "/a"));
}

TEST(Rlexpand, ClosedDescriptorsAtEachStartUpStep)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/f.Z", bytes("00 66 05"));
    write_file(dir + "/g.z", bytes("00 66 05"));
    FatalCase cases[] = {
        {"file, 0 closed",
         {.args = {"rlexpand", "f.Z"}, .cwd = dir, .closed = {0}},
         "close error",
         EBADF},
        {"file, 1 closed",
         {.args = {"rlexpand", "f.Z"}, .cwd = dir, .closed = {1}},
         "close error",
         EBADF},
    };
    // The cases share one directory with the last run below, which needs f to be still absent: an
    // existing output is refused with EEXIST.
    for (auto &k : cases) {
        Result r = run(k.how);
        expect_fatal(r, k.message, k.err, k.name);
        EXPECT_FALSE(exists(dir + "/f")) << k.name;
    }
    // The suffix is tested before descriptor 1 is closed.
    Result r = run({.args = {"rlexpand", "g.z"}, .cwd = dir, .closed = {1}});
    EXPECT_EQ(r.err, "Fitxer g.z no te extensio .Z\n");
    EXPECT_EQ(r.status, 1);
    // With standard error closed the file is still unpacked.
    r = run({.args = {"rlexpand", "f.Z"}, .cwd = dir, .closed = {2}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir + "/f"), "fffff");
}

}  // namespace
