#include "inputs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// splitmix64: small, fast and good enough for test data.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// Reads a name-sorted tar of /usr/include, as much as fits in n bytes.
size_t read_include_tar(unsigned char *out, size_t n)
{
    FILE *tar = popen("tar cf - --sort=name --owner=0 --group=0 --numeric-owner "
                      "-C / usr/include 2>/dev/null",
                      "r");
    if (!tar)
        return 0;
    size_t got = 0, r;
    while (got < n && (r = fread(out + got, 1, n - got, tar)) > 0)
        got += r;
    // Drain what did not fit, so tar ends normally instead of on a broken pipe.
    unsigned char sink[65536];
    while (fread(sink, 1, sizeof sink, tar) > 0) {
    }
    int status = pclose(tar);
    return status == 0 ? got : 0;
}

// Lines of identifiers, keywords and punctuation, indented, like source code.
void generate_text(unsigned char *out, size_t n)
{
    static const char *const words[] = {
        "int",    "return", "static", "const", "struct", "unsigned", "char",    "size_t",
        "if",     "else",   "for",    "while", "void",   "define",   "include", "buffer",
        "length", "count",  "offset", "state", "block",  "value",    "next",    "result",
        "(",      ")",      "{",      "}",     ";",      "=",        "*",       "0",
        "1",      "->",     "+=",     "==",    "NULL",   "error",    "file",    "read"};
    Rng rng{42};
    size_t at = 0;
    while (at < n) {
        size_t indent = 4 * (rng.next() % 4);
        for (size_t i = 0; i < indent && at < n; ++i)
            out[at++] = ' ';
        size_t nwords = 1 + rng.next() % 10;
        for (size_t w = 0; w < nwords && at < n; ++w) {
            const char *word = words[rng.next() % (sizeof words / sizeof *words)];
            for (size_t i = 0; word[i] && at < n; ++i)
                out[at++] = (unsigned char)word[i];
            if (at < n)
                out[at++] = w + 1 < nwords ? ' ' : '\n';
        }
    }
}

// Writes v at out[at] for a geometric run length with the given mean (it stops after each
// byte with probability 1/mean), cut at n; returns where the run ends.
size_t put_geometric_run(Rng &rng, unsigned mean, unsigned char v, unsigned char *out, size_t at,
                         size_t n)
{
    size_t len = 1;
    while (rng.next() % mean != 0)
        ++len;
    if (len > n - at)
        len = n - at;
    memset(out + at, v, len);
    return at + len;
}

// Runs of mean 16 over five values; neighbouring runs of one value merge.
void generate_image(unsigned char *out, size_t n)
{
    static const unsigned char values[] = {0x00, 0x11, 0x80, 0xc0, 0xff};
    Rng rng{7};
    for (size_t at = 0; at < n;)
        at = put_geometric_run(rng, 16, values[rng.next() % sizeof values], out, at, n);
}

// Runs of mean 24, each of a new value, so that neighbouring runs never merge.
void generate_runny(unsigned char *out, size_t n)
{
    Rng rng{24};
    unsigned char v = 0;
    for (size_t at = 0; at < n;) {
        v = (unsigned char)(v + 1 + rng.next() % 255);
        at = put_geometric_run(rng, 24, v, out, at, n);
    }
}

void generate_random(unsigned char *out, size_t n)
{
    Rng rng{1};
    size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        uint64_t r = rng.next();
        memcpy(out + at, &r, 8);
    }
    uint64_t r = rng.next();
    memcpy(out + at, &r, n - at);
}

}  // namespace

bool make_input(const std::string &kind, size_t n, std::vector<unsigned char> &out)
{
    out.assign(n, 0);
    unsigned char *p = out.data();
    if (kind == "text") {
        size_t got = read_include_tar(p, n);
        if (got == 0) {
            generate_text(p, n);
        } else {
            // Repeat the tar until the length is reached.
            for (size_t at = got; at < n; at += got)
                memcpy(p + at, p, at + got <= n ? got : n - at);
        }
    } else if (kind == "runny") {
        generate_runny(p, n);
    } else if (kind == "image") {
        generate_image(p, n);
    } else if (kind == "random") {
        generate_random(p, n);
    } else if (kind != "zeros") {
        return false;
    }
    return true;
}
