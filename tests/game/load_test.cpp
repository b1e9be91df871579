// A thousand real players at once, sleep made instant: the dealers that start them all
// reap every child, and none is left behind when the dealer ends.
#include "dealer_check.h"
#include "hand_check.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sys/wait.h>

namespace {

const int players = 1000;

struct Game {
    Result r;
    std::set<int> created, ended;
    std::map<int, int> scores;  // each player's final score, from its lines
};

Game play(const char *dealer)
{
    become_subreaper();
    Game g;
    g.r = run({.args = {dealer, std::to_string(players)},
               .cwd = TOOLS_BIN_DIR,
               .extra_env = preload_env("player_seam")});
    // Every child the dealer did not reap would now be the test's own.
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << dealer << " left a child behind";
    EXPECT_EQ(errno, ECHILD);
    reap_leftovers();

    for (const Trace &t : traces(g.r.err)) {
        int pid, used = 0;
        if (sscanf(t.message.c_str(), "Fill pid=%d%n", &pid, &used) != 1)
            continue;
        std::string rest = t.message.substr((size_t)used);
        if (rest == " creat") {
            EXPECT_TRUE(g.created.insert(pid).second) << pid;
        } else if (rest.starts_with(" finalitzat")) {
            EXPECT_TRUE(g.ended.insert(pid).second) << pid;
        }
    }
    for (auto &[pid, lines] : lines_by_player(g.r.out)) {
        int score = -1;
        EXPECT_EQ(check_hand(pid, lines, &score), "") << pid;
        g.scores[pid] = score;
    }
    return g;
}

void expect_all_reaped(const Game &g)
{
    EXPECT_EQ(g.r.status, 0);
    EXPECT_EQ(g.created.size(), (size_t)players);
    EXPECT_EQ(g.ended, g.created);
    EXPECT_EQ(g.scores.size(), (size_t)players);
    for (auto &[pid, score] : g.scores)
        EXPECT_TRUE(g.created.count(pid)) << pid;
}

TEST(Load, BankfanoutReapsAThousandPlayers)
{
    Game g = play("bankfanout");
    expect_all_reaped(g);
    EXPECT_TRUE(g.r.out.starts_with(banner(players, g.r.pid)));
}

TEST(Load, BankjudgeReapsAThousandPlayersAndNamesTheBest)
{
    Game g = play("bankjudge");
    expect_all_reaped(g);
    int best = 0, best_pid = 0;
    for (auto &[pid, score] : g.scores)  // in pid order, so the first of equals is kept
        if (score <= 15 && score > best) {
            best = score;
            best_pid = pid;
        }
    char verdict[128];
    snprintf(verdict, sizeof verdict, "El guanyador ha estat pid=%d amb %.1f punts\n", best_pid,
             best / 2.0);
    EXPECT_TRUE(g.r.out.ends_with(verdict)) << verdict;
}

}  // namespace
