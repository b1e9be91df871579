// Reading a dealer's standard error back, and what the dealer tests set up.
#pragma once

#include "stderr_lines.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The blue trace lines of err, in order; any other line ends up in *others when given.
std::vector<Trace> traces(const std::string &err, std::vector<std::string> *others = nullptr);

// The line number of the one line of game/<file> that holds text.
int source_line(const std::string &file, const std::string &text);

// Makes this process the reaper of its orphaned descendants, so a test can tell which
// children a dealer left behind: they become the test's own children when it ends.
void become_subreaper();

// Reaps every child this process still has, waiting for those that run; pid and status.
std::vector<std::pair<pid_t, int>> reap_leftovers();

// A fresh directory holding, under each of the names, a link to target.
std::string dir_with(const std::vector<std::string> &names, const std::string &target);

// LD_PRELOAD and ASAN_OPTIONS entries for several preload libraries at once.
std::vector<std::string> preloads(const std::vector<std::string> &names);
