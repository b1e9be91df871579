// The manual pages: each renders without a single groff warning and within 80 columns,
// names its program (several programs share a page through links), has the sections a
// reader looks for with usage before details, and shows the programs' own messages as
// the programs print them, so that a message seen on the terminal can be searched for
// in its page.
#include "lines.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One page for each program the build defines (add_tool), a list of string literals.
const std::vector<std::string> pages = {TOOLS_PROGRAMS};

std::string page_path(const std::string &name)
{
    return std::string(MAN_SOURCE_DIR) + "/" + name + ".1";
}

Result groff(const std::vector<std::string> &options, const std::string &page)
{
    Invocation how{.program = GROFF_PROGRAM};
    how.args = {"groff"};
    how.args.insert(how.args.end(), options.begin(), options.end());
    how.args.push_back(page_path(page));
    return run(how);
}

// Plain text as a terminal 80 columns wide shows it (what MANWIDTH=80 man gives).
std::string rendered(const std::string &page)
{
    // -b -u -o: no overstriking for bold and italics, so the text stays plain.
    Result r = groff({"-man", "-Tutf8", "-rLL=80n", "-P-c", "-P-b", "-P-u", "-P-o"}, page);
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    return r.out;
}

// The rendered text with every run of blanks and line ends made one space, so that a
// text filled over two lines is still found.
std::string rendered_words(const std::string &page)
{
    std::string words;
    for (char c : rendered(page)) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank)
            words += c;
        else if (!words.empty() && words.back() != ' ')
            words += ' ';
    }
    return words;
}

class ManPage : public testing::TestWithParam<std::string> {};

TEST_P(ManPage, RendersWithoutWarnings)
{
    ASSERT_STRNE(GROFF_PROGRAM, "TOOLS_GROFF-NOTFOUND") << "groff is needed to check the pages";
    Result r = groff({"-man", "-ww", "-z"}, GetParam());
    EXPECT_TRUE(r.exited && r.status == 0) << "status " << r.status;
    EXPECT_EQ(r.err, "");
}

TEST_P(ManPage, FitsEightyColumns)
{
    std::vector<std::string> lines = split_lines(rendered(GetParam()));
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t columns = 0;  // one per character: the continuation bytes of UTF-8 add none
        for (unsigned char c : lines[i])
            columns += (c & 0xC0) != 0x80;
        EXPECT_LE(columns, 80u) << "line " << i + 1 << ": " << lines[i];
    }
}

// Several programs share one page, the others' names being links to it: whatever file
// the name leads to must list that program in its NAME line.
TEST_P(ManPage, NamesItsProgram)
{
    std::string words = rendered_words(GetParam());
    size_t at = words.find(" NAME "), end = words.find(" - ", at);
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string names = words.substr(at + 6, end - at - 6) + ",";
    EXPECT_NE((" " + names).find(" " + GetParam() + ","), std::string::npos) << names;
}

// Usage comes first: NAME, SYNOPSIS, DESCRIPTION and EXAMPLES open the page in that
// order; the sections of details follow, and SEE ALSO ends it.
TEST_P(ManPage, HasTheSectionsOfAProgramPageUsageFirst)
{
    std::vector<std::string> sections;
    for (const std::string &line : split_lines(read_file(page_path(GetParam()))))
        if (line.starts_with(".SH "))
            sections.push_back(line.substr(4));
    const std::vector<std::string> first = {"NAME", "SYNOPSIS", "DESCRIPTION", "EXAMPLES"};
    ASSERT_GE(sections.size(), first.size() + 1);
    EXPECT_EQ(std::vector<std::string>(sections.begin(), sections.begin() + 4), first);
    EXPECT_EQ(sections.back(), "\"SEE ALSO\"");
    for (const char *detail : {"\"STANDARD ERROR\"", "\"EXIT STATUS\"", "FILES"})
        EXPECT_NE(std::find(sections.begin() + 4, sections.end(), detail), sections.end())
            << "missing " << detail;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, testing::ValuesIn(pages));

struct Quoted {
    std::string page;
    std::vector<std::string> texts;
};

TEST(ManPages, ShowTheProgramsMessagesAsPrinted)
{
    const std::vector<std::string> decisions = {
        "valor previ=",      "carta rebuda=",        "valor actual=",      "M'he passat",
        "Em planto amb 7.5", "Decideixo plantar-me", "Decideixo continuar"};
    const std::vector<std::string> dealer = {
        "Nombre d'arguments incorrecte. Espero un parametre numeric",
        "**********Inici del joc amb N jugadors (pid croupier=pid)***********",
        "Fill pid=pid creat",
        "\\033[01;34m[pid=ppppp]:[file:line]:message\\033[00m",
        "]:execv error:[errno=2, No such file or directory]",
        "working directory"};
    const std::string fatal = "\\033[01;31m[pid=ppppp]:call error:[errno=n, text]\\033[00m";
    const std::string own_output = "L'entrada i la sortida son el mateix fitxer";
    const std::vector<Quoted> table = {
        {"punter", decisions},
        {"reckoner", decisions},
        {"bankserial", dealer},
        {"bankfanout", dealer},
        {"bankjudge", dealer},
        {"bankserial", {"Fill pid=pid finalitzat"}},
        {"bankfanout", {"Fill pid=pid finalitzat"}},
        {"bankjudge",
         {"Fill pid=pid finalitzat amb resultat score", "Nou millor: pid=pid, punts=score",
          "El guanyador ha estat pid=pid amb score punts", "No hi ha hagut cap guanyador"}},
        {"rlepack",
         {fatal, "Parametres incorrectes", "Fitxer name.Z es el mateix que l'entrada", "0600",
          own_output, ".file.Z.rlepack-XXXXXX"}},
        {"rlexpand",
         {fatal, "Parametres incorrectes", "Fitxer name no te extensio .Z",
          "Flux comprimit truncat", "open error:[errno=17, File exists]", "0600", own_output,
          ".file.rlexpand-XXXXXX"}},
        {"evensift",
         {"\\033[01;31m[pid=ppppp]:read error:[errno=n, text]\\033[00m", "write error",
          own_output}},
    };
    for (const Quoted &q : table) {
        std::string words = rendered_words(q.page);
        for (const std::string &text : q.texts)
            EXPECT_NE(words.find(text), std::string::npos) << q.page << ".1 lacks: " << text;
    }
}

}  // namespace
