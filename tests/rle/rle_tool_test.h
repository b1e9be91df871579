// What the program tests of rlepack and rlexpand share: files and modes in a scratch
// directory, the temporaries of named outputs, and paths longer than any fixed name buffer.
#pragma once

#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rle_test {

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The names in dir, sorted, without "." and "..".
inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The temporaries of named outputs in dir: the hidden names, ".F.Z.rlepack-XXXXXX" and
// ".F.rlexpand-XXXXXX".
inline std::vector<std::string> temporaries(const std::string &dir)
{
    std::vector<std::string> hidden;
    for (const std::string &name : entries(dir))
        if (name.starts_with("."))
            hidden.push_back(name);
    return hidden;
}

// What a running program has written to its descriptor 1 when that is a file in dir,
// named or not: its size; -1 while it is anything else (before the program has made its
// output there, descriptor 1 may be a pipe, or closed and briefly reused).
inline off_t written_in(pid_t pid, const std::string &dir)
{
    std::string fd = "/proc/" + std::to_string(pid) + "/fd/1";
    char target[4096];
    ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
    if (n < 0)
        return -1;
    target[n] = '\0';
    char real_dir[4096];
    if (!realpath(dir.c_str(), real_dir) ||
        !std::string(target).starts_with(std::string(real_dir) + "/"))
        return -1;
    struct stat st;
    return stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

inline mode_t mode_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// File-creation masks, and the mode a file the tools create (0600) has under each.
struct UmaskCase {
    mode_t umask;
    mode_t mode;
};
inline constexpr UmaskCase umask_cases[] = {{0, 0600}, {022, 0600}, {077, 0600}, {0277, 0400}};

// Sets the process's file-creation mask for one scope; the programs inherit it.
struct ScopedUmask {
    mode_t old;
    explicit ScopedUmask(mode_t m) : old(umask(m)) {}
    ~ScopedUmask()
    {
        umask(old);
    }
};

// Creates, under dir, nested directories of about 200-character names so that the
// relative path dirs/leaf is exactly `length` characters, and returns it (the leaf is not
// created). Goes through descriptors, since the whole path may be longer than the kernel
// takes in one call.
inline std::string nested_path(const std::string &dir, size_t length, const std::string &leaf)
{
    size_t dirs_len = length - leaf.size();  // every level is its name and a slash
    size_t levels = (dirs_len + 200) / 201;
    std::string rel;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    for (size_t k = 0; k < levels; ++k) {
        size_t share = dirs_len / levels + (k < dirs_len % levels ? 1 : 0);
        std::string name(share - 1, (char)('a' + k % 26));
        EXPECT_EQ(mkdirat(fd, name.c_str(), 0700), 0) << strerror(errno);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        rel += name + "/";
    }
    close(fd);
    rel += leaf;
    EXPECT_EQ(rel.size(), length);
    return rel;
}

// Writes a file at a relative path that may be longer than one call allows, by walking
// to its directory with descriptors.
inline void write_deep_file(const std::string &dir, const std::string &rel,
                            const std::string &bytes)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    size_t start = 0, slash;
    while ((slash = rel.find('/', start)) != std::string::npos) {
        int next = openat(fd, rel.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        start = slash + 1;
    }
    int f = openat(fd, rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(f, 0);
    EXPECT_EQ(write(f, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(f);
    close(fd);
}

}  // namespace rle_test
