/*
 * Parses a dealer's standard error into traces, finds the source line a trace should name, and
 * prepares directories, environments and child reaping for the tests. The helpers are independent,
 * except that reap_leftovers sees a dealer's orphans only if become_subreaper ran before they were
 * orphaned.
 */
#include "dealer_check.h"

#include "hand_check.h"
#include "run.h"

#include <cerrno>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>

#ifndef GAME_SOURCE_DIR
#error "GAME_SOURCE_DIR must name the directory of the dealers' sources"
#endif

std::vector<Trace> traces(const std::string &err, std::vector<std::string> *others)
{
    std::vector<Trace> found;
    for (const std::string &line : split_lines(err)) {
        if (std::optional<Trace> t = parse_trace(line))
            found.push_back(*t);
        else if (others)
            others->push_back(line);
    }
    return found;
}

int source_line(const std::string &file, const std::string &text)
{
    std::vector<std::string> lines =
        split_lines(read_file(std::string(GAME_SOURCE_DIR) + "/" + file));
    int at = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) {
            if (at)
                return -1;  // not one line: the test cannot tell which is meant
            at = (int)i + 1;
        }
    // Lines count from 1, so 0 means that no line holds the text.
    return at;
}

void become_subreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<std::pair<pid_t, int>> reap_leftovers()
{
    std::vector<std::pair<pid_t, int>> reaped;
    int status;
    pid_t pid;
    // An interrupted wait is retried; any other error, such as ECHILD once no child remains, ends
    // the loop.
    while ((pid = waitpid(-1, &status, 0)) > 0 || (pid == -1 && errno == EINTR))
        if (pid > 0)
            reaped.push_back({pid, status});
    return reaped;
}

std::string dir_with(const std::vector<std::string> &names, const std::string &target)
{
    std::string dir = make_temp_dir();
    // The caller removes the directory.
    for (const std::string &name : names)
        std::filesystem::create_symlink(target, dir + "/" + name);
    return dir;
}

std::vector<std::string> preloads(const std::vector<std::string> &names)
{
    const std::string key = "LD_PRELOAD=";
    // An empty names throws here; entries after the first come from names[0] alone.
    std::vector<std::string> env = preload_env(names.at(0));
    std::string libraries = env[0].substr(key.size());
    for (size_t i = 1; i < names.size(); ++i) {
        libraries.push_back(':');
        // Skips the key, so LD_PRELOAD=a and LD_PRELOAD=b join as a:b.
        libraries.append(preload_env(names[i])[0], key.size());
    }
    env[0] = key + libraries;
    return env;
}
