// rlepack as a user runs it: a filter, a file packer, and its failures. What it shares
// with the other byte tools as a filter is tested in byte_tools_test.cpp.
#include "rle_reference.h"
#include "rle_tool_test.h"

using namespace rle_test;

namespace {

TEST(Rlepack, PacksEachRunByTheTable)
{
    for (const PackCase &k : pack_cases) {
        Result r = run({.args = {"rlepack"}, .input = k.plain});
        EXPECT_EQ(hex(r.out), k.packed) << k.name;
        EXPECT_EQ(r.err, "") << k.name;
        EXPECT_EQ(r.status, 0) << k.name;
    }
}

TEST(Rlepack, WritesEveryFinishedRunBeforeReadingOn)
{
    Child c = spawn({.args = {"rlepack"}});
    // "aa" is finished by the "b"; the b run may still grow.
    ASSERT_EQ(write(c.in, "aab", 3), 3);
    EXPECT_EQ(hex(read_some(c.out, 2)), "61 61");
    ASSERT_EQ(write(c.in, "bbbc", 4), 4);
    EXPECT_EQ(hex(read_some(c.out, 3)), "00 62 04");
    close(c.in);
    EXPECT_EQ(hex(read_for(c.out, -1)), "63");
    close(c.out);
    close(c.err);
    EXPECT_EQ(reap(c.pid).status, 0);
}

TEST(Rlepack, WrongArgumentCountStillPacksStandardInput)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/a", "aaaa");
    write_file(dir + "/b", "bbbb");
    Invocation cases[] = {
        {.args = {"rlepack", "a", "b"}, .input = "xxxyy", .cwd = dir},
        {.args = {"rlepack", "a", "b", "c"}, .input = "xxxyy", .cwd = dir},
    };
    for (const Invocation &how : cases) {
        Result r = run(how);
        EXPECT_EQ(r.err, "Parametres incorrectes\n") << how.args.size();
        EXPECT_EQ(hex(r.out), "00 78 03 79 79") << how.args.size();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1) << how.args.size();
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"a", "b"}));
    }
}

TEST(Rlepack, PacksANamedFileIntoNameDotZ)
{
    std::mt19937 gen(23);
    std::string plain = rich_input(gen, 300000);
    for (const UmaskCase &k : umask_cases) {
        std::string dir = make_temp_dir();
        write_file(dir + "/data", plain);
        ScopedUmask um(k.umask);
        Result r = run({.args = {"rlepack", "data"}, .input = "ignored", .cwd = dir});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(read_file(dir + "/data.Z") == reference_pack(plain));
        EXPECT_EQ(mode_of(dir + "/data.Z"), k.mode) << "umask " << std::oct << k.umask;
        EXPECT_EQ(read_file(dir + "/data"), plain) << "the input is left alone";
    }
}

TEST(Rlepack, OutputNameIsTheInputNameAndDotZ)
{
    std::string dir = make_temp_dir();
    // An existing packed file is replaced whole, not appended to.
    write_file(dir + "/f", "fff");
    write_file(dir + "/f.Z", std::string(5000, '#'));
    Result r = run({.args = {"rlepack", "f"}, .cwd = dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hex(read_file(dir + "/f.Z")), "00 66 03");
    // A name that already ends in .Z gets a second one.
    r = run({.args = {"rlepack", "f.Z"}, .cwd = dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir + "/f.Z.Z"), reference_pack(bytes("00 66 03")));
    // Through a directory part, the name is used as given.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    write_file(dir + "/sub/g", "g");
    r = run({.args = {"rlepack", dir + "/sub/g"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir + "/sub/g.Z"), "g");
}

TEST(Rlepack, NamesLongerThanAnyFixedBuffer)
{
    std::string dir = make_temp_dir();
    std::string name = nested_path(dir, 3000, "plain");
    write_file(dir + "/" + name, "zzzz");
    Result r = run({.args = {"rlepack", name}, .cwd = dir});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hex(read_file(dir + "/" + name + ".Z")), "00 7a 04");

    // The longest path the kernel takes, 4095 characters, opens, but its .Z name is
    // refused: "open error" once standard output has been given up for it.
    std::string longest = nested_path(dir, 4095, "p");
    write_deep_file(dir, longest, "p");
    r = run({.args = {"rlepack", longest}, .cwd = dir});
    expect_fatal(r, "open error", ENAMETOOLONG, "output name too long");
    // And a longer one is refused at once.
    r = run({.args = {"rlepack", longest + "q"}, .cwd = dir});
    expect_fatal(r, "open error", ENAMETOOLONG, "input name too long");
}

TEST(Rlepack, InputThatCannotBeOpened)
{
    std::string dir = make_temp_dir();
    for (const char *name : {"missing", ""}) {
        Result r = run({.args = {"rlepack", name}, .input = "abc", .cwd = dir});
        expect_fatal(r, "open error", ENOENT, std::string("name '") + name + "'");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(entries(dir).empty()) << "no .Z file for '" << name << "'";
    }
}

TEST(Rlepack, ClosedDescriptorsAtEachStartUpStep)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/f", "fffff");
    FatalCase cases[] = {
        {"file, 0 closed",
         {.args = {"rlepack", "f"}, .cwd = dir, .closed = {0}},
         "close error",
         EBADF},
        {"file, 1 closed",
         {.args = {"rlepack", "f"}, .cwd = dir, .closed = {1}},
         "close error",
         EBADF},
    };
    for (auto &k : cases) {
        Result r = run(k.how);
        expect_fatal(r, k.message, k.err, k.name);
        EXPECT_FALSE(exists(dir + "/f.Z")) << k.name;
    }
    // With standard error closed the file is still packed.
    Result r = run({.args = {"rlepack", "f"}, .cwd = dir, .closed = {2}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hex(read_file(dir + "/f.Z")), "00 66 05");
}

}  // namespace
