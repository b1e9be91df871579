// bankserial, bankfanout and bankjudge as a user runs them: the command line, the banner,
// the traces, the order of play, the verdict, and the ends that go wrong. Real players run
// with sleep made instant (preload player_seam); where the order and the ends of the
// children must be chosen, a stand-in takes the player's name.
#include "dealer_check.h"
#include "hand_check.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <utility>

#ifndef STANDIN_PATH
#error "STANDIN_PATH must name the stand-in player"
#endif

namespace {

const std::string no_winner = "No hi ha hagut cap guanyador\n";

// What sets each dealer apart, as a user sees it.
struct Dealer {
    const char *name;
    const char *end_trace;   // the format of the trace of a collected child
    const char *after_hand;  // printed on standard output after each collected child
    const char *no_verdict;  // the last line when nobody won, if the dealer has one
    bool collects_each;      // waits for every player before it starts the next
    int player_status;       // the exit status of a player whose hand came to 6.0
};

const Dealer dealers[] = {
    {"bankserial", "Fill pid=%d finalitzat", "\n", "", true, 0},
    {"bankfanout", "Fill pid=%d finalitzat", "", "", false, 0},
    {"bankjudge", "Fill pid=%d finalitzat amb resultat %.1f", "", no_winner.c_str(), false, 12},
};

std::string source(const std::string &dealer)
{
    return dealer + ".cpp";
}

// The line of the trace call for this format in the dealer's source.
int call_site(const std::string &dealer, const std::string &format)
{
    int line = source_line(source(dealer), "TRACE(\"" + format + "\"");
    EXPECT_GT(line, 0) << dealer << " has no single trace of " << format;
    return line;
}

std::string with_score(const char *format, int pid, int half_points)
{
    char buf[128];
    snprintf(buf, sizeof buf, format, pid, half_points / 2.0);
    return buf;
}

// A game of real players started from the build's bin directory.
Result play(const std::string &dealer, const std::string &count,
            std::vector<std::string> env = preload_env("player_seam"))
{
    return run({.args = {dealer, count}, .cwd = TOOLS_BIN_DIR, .extra_env = std::move(env)});
}

// The dealer's trace must come from its own source file, at the call of its format.
void expect_from(const Trace &t, const Result &r, const std::string &dealer,
                 const std::string &format)
{
    EXPECT_EQ(t.pid, r.pid) << t.message;
    EXPECT_EQ(t.file, source(dealer)) << t.message;
    EXPECT_EQ(t.line, call_site(dealer, format)) << t.message;
}

// The pids of the traces whose message is "Fill pid=N" followed by exactly rest.
std::vector<int> pids_in(const std::vector<Trace> &ts, const std::string &rest)
{
    std::vector<int> pids;
    for (const Trace &t : ts) {
        int pid, used = 0;
        if (sscanf(t.message.c_str(), "Fill pid=%d%n", &pid, &used) == 1 && used > 0 &&
            t.message.substr((size_t)used) == rest)
            pids.push_back(pid);
    }
    return pids;
}

TEST(Dealer, WrongArgumentCount)
{
    for (const Dealer &d : dealers)
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{d.name}, {d.name, "2", "3"}}) {
            const char *dealer = d.name;
            Result r = run({.args = args, .cwd = TOOLS_BIN_DIR});
            EXPECT_EQ(r.err, "Nombre d'arguments incorrecte. Espero un parametre numeric\n")
                << dealer << " " << args.size();
            EXPECT_EQ(r.out, "") << dealer;
            EXPECT_TRUE(r.exited) << dealer;
            EXPECT_EQ(r.status, 1) << dealer;
        }
}

TEST(Dealer, CountsReadAsAtoiDoesWithoutWrapping)
{
    // Forks past the third fail, so a count above 3 shows in the banner and then ends
    // in "fork error" after three players, however large it is.
    const int forks = 3;
    struct {
        const char *arg;
        int count;
    } cases[] = {
        {"abc", 0},
        {"0", 0},
        {"-2", -2},
        {"", 0},
        {"x3", 0},
        {"3x", 3},
        {" 2", 2},
        {"\t\n+2", 2},
        {"-0", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"2147483648", INT_MAX},
        {"4294967298", INT_MAX},
        {"-4294967295", INT_MIN},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
    };
    for (const Dealer &d : dealers)
        for (auto &k : cases) {
            std::string what = std::string(d.name) + " \"" + k.arg + "\"";
            std::vector<std::string> env = preloads({"player_seam", "fork_fail"});
            env.push_back("FORK_SUCCESSES=" + std::to_string(forks));
            Result r = play(d.name, k.arg, env);
            ASSERT_TRUE(r.out.starts_with(banner(k.count, r.pid))) << what << "\n" << r.out;
            std::vector<std::string> others;
            std::vector<Trace> ts = traces(r.err, &others);
            std::vector<int> created = pids_in(ts, " creat");
            EXPECT_EQ(created.size(), (size_t)std::clamp(k.count, 0, forks)) << what;
            if (k.count > forks) {
                EXPECT_EQ(r.status, 1) << what;
                ASSERT_EQ(others.size(), 1u) << what << "\n" << r.err;
                EXPECT_EQ(others[0] + "\n", fatal_line(r.pid, "fork error", EAGAIN)) << what;
                continue;
            }
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_TRUE(others.empty()) << what << "\n" << r.err;
            if (k.count <= 0) {
                EXPECT_EQ(r.out, banner(k.count, r.pid) + d.no_verdict) << what;
                EXPECT_EQ(r.err, "") << what;
            } else {
                EXPECT_EQ(lines_by_player(r.out).size(), (size_t)k.count) << what << "\n" << r.out;
            }
        }
}

TEST(Dealer, LostStandardOutputEndsWithWriteError)
{
    // Each hand: "3", go on, "3", stand: 6.0, so bankjudge has a score to trace.
    struct {
        const char *name;
        Invocation how;
        int err;
    } outputs[] = {
        {"full", {.stdout_path = "/dev/full"}, ENOSPC},
        {"closed", {.closed = {1}}, EBADF},
    };
    for (const Dealer &d : dealers)
        for (auto &o : outputs) {
            std::string what = std::string(d.name) + " " + o.name;
            Invocation how = o.how;
            how.args = {d.name, "2"};
            how.cwd = TOOLS_BIN_DIR;
            how.extra_env = preload_env("player_seam");
            how.extra_env.push_back("RAND_SCRIPT=3,1,1,13,3,1");
            Result r = run(how);
            EXPECT_TRUE(r.exited) << what;
            EXPECT_EQ(r.status, 1) << what;
            // The game played out, and the red line closes it.
            std::vector<std::string> err = split_lines(r.err);
            ASSERT_FALSE(err.empty()) << what;
            EXPECT_EQ(err.back() + "\n", fatal_line(r.pid, "write error", o.err)) << what;
            std::vector<std::string> others;
            std::vector<Trace> ts = traces(r.err, &others);
            EXPECT_EQ(others.size(), 1u) << what << "\n" << r.err;
            std::vector<int> created = pids_in(ts, " creat");
            ASSERT_EQ(created.size(), 2u) << what << "\n" << r.err;
            std::multiset<std::string> ended, want;
            for (const Trace &t : ts)
                if (t.message.find(" finalitzat") != std::string::npos)
                    ended.insert(t.message);
            // The players still end with their protocol's status: reckoner's score.
            for (int pid : created)
                want.insert(with_score(d.end_trace, pid, 12));
            EXPECT_EQ(ended, want) << what << "\n" << r.err;
        }
}

TEST(Bankserial, PlaysOneAfterAnotherInOrderOnAPipe)
{
    Result r = play("bankserial", "3x");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Trace> ts = traces(r.err);
    ASSERT_EQ(ts.size(), 6u) << r.err;
    // Output: the banner, then each hand whole followed by an empty line.
    ASSERT_TRUE(r.out.starts_with(banner(3, r.pid))) << r.out;
    std::vector<std::string> rest = split_lines(r.out.substr(banner(3, r.pid).size()));
    size_t at = 0;
    for (size_t turn = 0; turn < 3; ++turn) {
        int pid = 0;
        ASSERT_EQ(sscanf(ts[2 * turn].message.c_str(), "Fill pid=%d creat", &pid), 1);
        EXPECT_EQ(ts[2 * turn].message, "Fill pid=" + std::to_string(pid) + " creat");
        EXPECT_EQ(ts[2 * turn + 1].message, "Fill pid=" + std::to_string(pid) + " finalitzat");
        expect_from(ts[2 * turn], r, "bankserial", "Fill pid=%d creat");
        expect_from(ts[2 * turn + 1], r, "bankserial", "Fill pid=%d finalitzat");
        std::vector<std::string> hand;
        std::string head = "pid=" + std::to_string(pid) + ", ";
        while (at < rest.size() && rest[at].starts_with(head))
            hand.push_back(rest[at++]);
        int score;
        EXPECT_EQ(check_hand(pid, hand, &score), "") << "turn " << turn << "\n" << r.out;
        ASSERT_LT(at, rest.size()) << r.out;
        EXPECT_EQ(rest[at++], "") << "turn " << turn << "\n" << r.out;
    }
    EXPECT_EQ(at, rest.size()) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
}

TEST(Bankfanout, TracesNameExactlyThePlayersThatPlayed)
{
    Result r = play("bankfanout", "6");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> others;
    std::vector<Trace> ts = traces(r.err, &others);
    EXPECT_TRUE(others.empty()) << r.err;
    ASSERT_EQ(ts.size(), 12u) << r.err;
    // All six are started before the first is collected.
    std::vector<Trace> started(ts.begin(), ts.begin() + 6), ended(ts.begin() + 6, ts.end());
    std::vector<int> created = pids_in(started, " creat");
    std::vector<int> finished = pids_in(ended, " finalitzat");
    ASSERT_EQ(created.size(), 6u) << r.err;
    ASSERT_EQ(finished.size(), 6u) << r.err;
    for (const Trace &t : started)
        expect_from(t, r, "bankfanout", "Fill pid=%d creat");
    for (const Trace &t : ended)
        expect_from(t, r, "bankfanout", "Fill pid=%d finalitzat");

    ASSERT_TRUE(r.out.starts_with(banner(6, r.pid))) << r.out;
    auto hands = lines_by_player(r.out);
    std::set<int> played;
    for (auto &[pid, lines] : hands) {
        played.insert(pid);
        int score;
        EXPECT_EQ(check_hand(pid, lines, &score), "") << r.out;
    }
    EXPECT_EQ(std::set<int>(created.begin(), created.end()), played);
    EXPECT_EQ(std::set<int>(finished.begin(), finished.end()), played);
    // Nothing else on standard output but the banner and the players' lines.
    size_t player_lines = 0;
    for (auto &[pid, lines] : hands)
        player_lines += lines.size();
    EXPECT_EQ(split_lines(r.out.substr(banner(6, r.pid).size())).size(), player_lines);
}

TEST(Dealer, PlayersMissingFromTheWorkingDirectory)
{
    for (const Dealer &d : dealers) {
        const char *dealer = d.name;
        std::string dir = make_temp_dir();
        Result r = run({.args = {dealer, "3"}, .cwd = dir});
        std::filesystem::remove_all(dir);
        EXPECT_EQ(r.status, 0) << dealer;
        // One banner, before anything else, then the empty lines or the verdict.
        std::string tail;
        for (int i = 0; i < 3; ++i)
            tail += d.after_hand;
        EXPECT_EQ(r.out, banner(3, r.pid) + tail + d.no_verdict) << dealer;

        std::vector<std::string> others;
        std::vector<Trace> ts = traces(r.err, &others);
        ASSERT_EQ(ts.size(), 6u) << dealer << "\n" << r.err;
        std::vector<int> created = pids_in(ts, " creat");
        std::multiset<int> ended;
        for (const Trace &t : ts) {
            if (t.message.find("creat") != std::string::npos) {
                expect_from(t, r, dealer, "Fill pid=%d creat");
                continue;
            }
            int pid = 0;
            sscanf(t.message.c_str(), "Fill pid=%d", &pid);
            ended.insert(pid);
            // A child whose exec failed has no score: 0.0 where the trace shows one.
            EXPECT_EQ(t.message, with_score(d.end_trace, pid, 0)) << dealer;
            expect_from(t, r, dealer, d.end_trace);
        }
        // Each child says for itself that its exec failed.
        std::multiset<int> failed;
        for (const std::string &line : others) {
            std::optional<FatalLine> f = parse_fatal(line);
            ASSERT_TRUE(f) << dealer << ": " << line;
            EXPECT_EQ(line + "\n", fatal_line(f->pid, "execv error", ENOENT)) << dealer;
            failed.insert(f->pid);
        }
        EXPECT_EQ(std::multiset<int>(created.begin(), created.end()), failed) << r.err;
        EXPECT_EQ(ended, failed) << r.err;
        EXPECT_EQ(failed.size(), 3u) << r.err;
    }
}

// One collected child as bankjudge should trace it: the child's rank among the pids,
// its score in half points, and whether it becomes the new best.
struct Collected {
    int rank, score;
    bool best;
};

TEST(Bankjudge, JudgesTheScoresOfItsChildren)
{
    struct {
        const char *name, *plan;
        std::vector<Collected> traced;
        int winner;  // rank, or -1 for nobody
        int score;
    } cases[] = {
        {"8, 13, 6", "2:8,0:13,1:6", {{2, 8, true}, {0, 13, true}, {1, 6, false}}, 0, 13},
        {"tie, lower pid first", "0:14,1:14", {{0, 14, true}, {1, 14, false}}, 0, 14},
        {"tie, higher pid first", "1:14,0:14", {{1, 14, true}, {0, 14, true}}, 0, 14},
        {"all over", "0:16,1:28,2:17", {{0, 16, false}, {1, 28, false}, {2, 17, false}}, -1, 0},
        {"over is no score alone", "0:16", {{0, 16, false}}, -1, 0},
        {"7.5 beats the rest",
         "1:14,0:15,2:1",
         {{1, 14, true}, {0, 15, true}, {2, 1, false}},
         0,
         15},
        {"exec failure cannot win", "0:127,1:3", {{0, 0, false}, {1, 3, true}}, 1, 3},
        {"no score but 127", "0:127", {{0, 0, false}}, -1, 0},
        {"ends with no score",
         "0:k9,1:0,2:29,3:200,4:1",
         {{0, 0, false}, {1, 0, false}, {2, 0, false}, {3, 0, false}, {4, 1, true}},
         4,
         1},
    };
    for (auto &k : cases) {
        int n = (int)k.traced.size();
        std::string dir = dir_with({"reckoner"}, STANDIN_PATH);
        Result r = run({.args = {"bankjudge", std::to_string(n)},
                        .cwd = dir,
                        .extra_env = {std::string("STANDIN_PLAN=") + k.plan},
                        .timeout_seconds = 60});
        std::filesystem::remove_all(dir);
        ASSERT_EQ(r.status, 0) << k.name << "\n" << r.err;
        std::vector<std::string> others;
        std::vector<Trace> ts = traces(r.err, &others);
        EXPECT_TRUE(others.empty()) << k.name << "\n" << r.err;
        ASSERT_GE(ts.size(), (size_t)n) << k.name << "\n" << r.err;

        std::vector<int> pids = pids_in({ts.begin(), ts.begin() + n}, " creat");
        ASSERT_EQ(pids.size(), (size_t)n) << k.name << "\n" << r.err;
        for (int i = 0; i < n; ++i)
            expect_from(ts[i], r, "bankjudge", "Fill pid=%d creat");
        std::sort(pids.begin(), pids.end());

        std::vector<std::string> want, got;
        for (const Collected &c : k.traced) {
            want.push_back(
                with_score("Fill pid=%d finalitzat amb resultat %.1f", pids[c.rank], c.score));
            if (c.best)
                want.push_back(with_score("Nou millor: pid=%d, punts=%.1f", pids[c.rank], c.score));
        }
        for (size_t i = n; i < ts.size(); ++i) {
            got.push_back(ts[i].message);
            bool best = ts[i].message.starts_with("Nou millor");
            expect_from(ts[i], r, "bankjudge",
                        best ? "Nou millor: pid=%d, punts=%.1f"
                             : "Fill pid=%d finalitzat amb resultat %.1f");
        }
        EXPECT_EQ(got, want) << k.name;
        std::string verdict = k.winner < 0
                                  ? no_winner
                                  : with_score("El guanyador ha estat pid=%d amb %.1f punts\n",
                                               pids[k.winner], k.score);
        EXPECT_EQ(r.out, banner(n, r.pid) + verdict) << k.name;
    }
}

TEST(Dealer, ForkFailureEndsTheDealerAndLeavesThePlayersPlaying)
{
    become_subreaper();
    for (const Dealer &d : dealers) {
        const char *dealer = d.name;
        // Each player's hand: "3", go on, a sleep, "3", stand, a sleep; each sleep takes
        // 200 ms, so the players outlive a dealer that does not wait for them.
        std::vector<std::string> env = preloads({"player_seam", "fork_fail"});
        env.insert(env.end(),
                   {"FORK_SUCCESSES=2", "RAND_SCRIPT=3,1,1,13,3,1", "SEAM_SLEEP_MS=200"});
        Result r = play(dealer, "5", env);
        std::vector<std::pair<pid_t, int>> orphans = reap_leftovers();

        EXPECT_TRUE(r.exited) << dealer;
        EXPECT_EQ(r.status, 1) << dealer;
        // The red line comes last: no trace after it.
        std::vector<std::string> err = split_lines(r.err);
        ASSERT_FALSE(err.empty()) << dealer;
        EXPECT_EQ(err.back() + "\n", fatal_line(r.pid, "fork error", EAGAIN)) << dealer;
        std::vector<std::string> others;
        std::vector<Trace> ts = traces(r.err, &others);
        EXPECT_EQ(others.size(), 1u) << r.err;
        std::vector<int> created = pids_in(ts, " creat");
        ASSERT_EQ(created.size(), 2u) << dealer << "\n" << r.err;

        std::vector<std::string> want;
        for (int pid : created) {
            want.push_back("Fill pid=" + std::to_string(pid) + " creat");
            if (d.collects_each)
                want.push_back(with_score(d.end_trace, pid, 12));
        }
        std::vector<std::string> got;
        for (const Trace &t : ts)
            got.push_back(t.message);
        EXPECT_EQ(got, want) << dealer;

        // The started players played to the end; no verdict.
        std::string hands;
        for (int pid : created) {
            std::string h = "pid=" + std::to_string(pid) + ", ";
            hands += h + "valor previ=0.0, carta rebuda=3, valor actual=3.0\n" + h +
                     "Decideixo continuar\n" + h +
                     "valor previ=3.0, carta rebuda=3, valor actual=6.0\n" + h +
                     "Decideixo plantar-me\n" + d.after_hand;
        }
        auto hands_of = lines_by_player(r.out);
        EXPECT_EQ(hands_of.size(), 2u) << r.out;
        if (d.collects_each) {
            EXPECT_EQ(r.out, banner(5, r.pid) + hands) << dealer;
            EXPECT_TRUE(orphans.empty()) << dealer;
        } else {
            // The players run side by side: compare each one's lines.
            EXPECT_TRUE(r.out.starts_with(banner(5, r.pid))) << r.out;
            for (int pid : created) {
                int score = -1;
                EXPECT_EQ(check_hand(pid, hands_of[pid], &score), "") << r.out;
                EXPECT_EQ(score, 12);
            }
            EXPECT_EQ(r.out.size(), banner(5, r.pid).size() + hands.size()) << r.out;
            // Nobody waited for them: they came to the test, ended normally.
            std::set<int> left;
            for (auto &[pid, status] : orphans) {
                left.insert(pid);
                EXPECT_TRUE(WIFEXITED(status)) << dealer;
                EXPECT_EQ(WEXITSTATUS(status), d.player_status) << dealer;
            }
            EXPECT_EQ(left, std::set<int>(created.begin(), created.end())) << dealer;
        }
    }
}

}  // namespace
