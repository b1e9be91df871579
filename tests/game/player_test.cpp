// punter and reckoner playing one hand, with sleep made instant and, where a case needs
// a particular hand, the values of rand chosen by the test (preload player_seam).
#include "hand_check.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct Played {
    Result r;
    std::string log;  // the player's srand, rand and sleep calls, one a line
};

Played play(const std::string &player, const std::string &script,
            std::vector<std::string> args = {}, const std::string &input = "")
{
    std::string dir = make_temp_dir();
    Invocation how{.args = {player}, .input = input, .extra_env = preload_env("player_seam")};
    how.args.insert(how.args.end(), args.begin(), args.end());
    how.extra_env.push_back("SEAM_LOG=" + dir + "/log");
    if (!script.empty())
        how.extra_env.push_back("RAND_SCRIPT=" + script);
    Played p{run(how), read_file(dir + "/log")};
    std::filesystem::remove_all(dir);
    return p;
}

std::string lines(int pid, const std::vector<std::string> &texts)
{
    std::string out;
    for (const std::string &t : texts)
        out += "pid=" + std::to_string(pid) + ", " + t + "\n";
    return out;
}

std::string card(const char *previous, const char *name, const char *current)
{
    return std::string("valor previ=") + previous + ", carta rebuda=" + name +
           ", valor actual=" + current;
}

// Empty when the calls in the log are the ones that played these turns: one seeding
// with the pid, then for each turn the card's number, the decision's number when the
// player decided (a multiple of 3 to stand), and the sleep's number, whose remainder by
// 2 is the sleep that follows. Otherwise what is wrong.
std::string log_explains(int pid, const std::string &log, const std::vector<Turn> &turns)
{
    std::vector<std::string> calls = split_lines(log);
    size_t at = 0;
    auto next = [&](const char *what, long *value) {
        if (at >= calls.size())
            return false;
        char name[16];
        return sscanf(calls[at++].c_str(), "%15s %ld", name, value) == 2 &&
               std::string(name) == what;
    };
    long v, slept;
    if (!next("srand", &v) || v != pid)
        return "no seeding with the pid first";
    for (size_t i = 0; i < turns.size(); ++i) {
        std::string turn = "turn " + std::to_string(i) + ": ";
        if (!next("rand", &v) || v % 10 != turns[i].card)
            return turn + "no card number for " + cards[turns[i].card].name;
        if (turns[i].decided && (!next("rand", &v) || (v % 3 == 0) != turns[i].stood))
            return turn + "no decision number for the decision";
        if (!next("rand", &v) || !next("sleep", &slept) || slept != v % 2)
            return turn + "no sleep of the number drawn for it";
    }
    return at == calls.size() ? "" : "calls after the hand ended";
}

void expect_hand(const Played &p, const std::string &player, const std::string &expected, int score)
{
    EXPECT_EQ(p.r.out, expected) << player;
    EXPECT_EQ(p.r.err, "") << player;
    EXPECT_TRUE(p.r.exited) << player;
    EXPECT_EQ(p.r.status, player == "reckoner" ? score : 0) << player;
    int checked = -1;
    std::vector<Turn> turns;
    EXPECT_EQ(check_hand(p.r.pid, split_lines(p.r.out), &checked, &turns), "") << player;
    EXPECT_EQ(checked, score) << player;
    EXPECT_EQ(log_explains(p.r.pid, p.log, turns), "") << player << "\n" << p.log;
}

const char *const players[] = {"punter", "reckoner"};

TEST(Player, EveryCardOfTheTable)
{
    for (const char *player : players)
        for (int i = 0; i < 10; ++i) {
            // Large numbers, so that only their remainders can pick the card and decision.
            std::string script = std::to_string(1000000000 + i) + ",999999999,1000000001";
            Played p = play(player, script);
            expect_hand(p, player,
                        lines(p.r.pid,
                              {card("0.0", cards[i].name, cards[i].shown), "Decideixo plantar-me"}),
                        cards[i].half_points);
        }
}

TEST(Player, OverFromSevenEndsWithTwentyEight)
{
    // 7, go on, 7 again: 14.0 is over, with no decision drawn, then the last sleep.
    for (const char *player : players) {
        Played p = play(player, "7,1,0,17,1");
        expect_hand(p, player,
                    lines(p.r.pid, {card("0.0", "7", "7.0"), "Decideixo continuar",
                                    card("7.0", "7", "14.0"), "M'he passat"}),
                    28);
    }
}

TEST(Player, FifteenHalfPointCardsReachSevenAndAHalf)
{
    const int index[] = {0, 8, 9};  // rei, sota, cavall: half a point each
    for (const char *player : players) {
        std::string script;
        for (int i = 0; i < 15; ++i) {
            script += std::to_string(index[i % 3]) + ",";
            if (i < 14)
                script += "2,";  // go on
            script += std::to_string(i % 2) + (i < 14 ? "," : "");
        }
        Played p = play(player, script);
        std::vector<std::string> want;
        char prev[16], cur[16];
        for (int i = 0; i < 15; ++i) {
            snprintf(prev, sizeof prev, "%2.1f", i / 2.0);
            snprintf(cur, sizeof cur, "%2.1f", (i + 1) / 2.0);
            want.push_back(card(prev, cards[index[i % 3]].name, cur));
            want.push_back(i < 14 ? "Decideixo continuar" : "Em planto amb 7.5");
        }
        expect_hand(p, player, lines(p.r.pid, want), 15);
    }
}

TEST(Player, IgnoresArgumentsAndInput)
{
    for (const char *player : players) {
        Played p = play(player, "3,4,0,2,6,1", {"7", "-x", ""}, "0\n1\n");
        expect_hand(p, player,
                    lines(p.r.pid, {card("0.0", "3", "3.0"), "Decideixo continuar",
                                    card("3.0", "2", "5.0"), "Decideixo plantar-me"}),
                    10);
    }
}

TEST(Player, RealGeneratorSeededWithThePidDrivesTheHand)
{
    // With the C library's own numbers the hands vary; each must follow from the
    // numbers drawn, in the order card, decision, sleep, after one seeding with the pid.
    for (int i = 0; i < 30; ++i)
        for (const char *player : players) {
            Played p = play(player, "");
            int score = -1;
            std::vector<Turn> turns;
            ASSERT_EQ(check_hand(p.r.pid, split_lines(p.r.out), &score, &turns), "")
                << player << "\n"
                << p.r.out;
            EXPECT_EQ(log_explains(p.r.pid, p.log, turns), "") << player << "\n" << p.log;
            EXPECT_EQ(p.r.err, "") << player;
            EXPECT_TRUE(p.r.exited) << player;
            EXPECT_EQ(p.r.status, std::string(player) == "reckoner" ? score : 0) << player;
        }
}

}  // namespace
