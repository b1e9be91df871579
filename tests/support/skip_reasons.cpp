// Linked into every test program: a skipped test appends its name and the reason it gave
// to one file of the build tree, which ctest prints after its summary (CTestCustom.cmake,
// written by tests/CMakeLists.txt), since ctest itself shows only that a test was skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

struct SkipReasonWriter : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &info) override
    {
        const testing::TestResult *result = info.result();
        if (!result->Skipped())
            return;
        std::string line = std::string("skipped: ") + info.test_suite_name() + "." + info.name();
        for (int i = 0; i < result->total_part_count(); ++i) {
            const testing::TestPartResult &part = result->GetTestPartResult(i);
            if (part.skipped() && part.message()[0] != '\0')
                line += std::string(": ") + part.message();
        }
        line += '\n';
        // One write per line, appended, so the lines of tests run side by side never mix.
        int fd = open(TOOLS_SKIP_LOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd == -1)
            return;
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        close(fd);
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipReasonWriter);
    return true;
}();

}  // namespace
