/*
 * Checks a player's printed hand against the rules of the game, with scores kept as whole half
 * points so that sums and comparisons are exact. lines_by_player separates mixed output by pid;
 * check_hand then walks one player's lines in pairs, card and decision, and returns an empty
 * string or the first mismatch.
 */
#include "hand_check.h"

#include <cstdio>

const Card cards[10] = {{"rei", 1, "0.5"},  {"as", 2, "1.0"},    {"2", 4, "2.0"},  {"3", 6, "3.0"},
                        {"4", 8, "4.0"},    {"5", 10, "5.0"},    {"6", 12, "6.0"}, {"7", 14, "7.0"},
                        {"sota", 1, "0.5"}, {"cavall", 1, "0.5"}};

namespace {

std::string shown(int half_points)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%2.1f", half_points / 2.0);
    return buf;
}

}  // namespace

std::map<int, std::vector<std::string>> lines_by_player(const std::string &out)
{
    std::map<int, std::vector<std::string>> players;
    for (const std::string &line : split_lines(out)) {
        int pid, used = 0;
        // sscanf does not count %n, and sets used only after the comma has matched, so a line cut
        // short after the number is left out.
        if (sscanf(line.c_str(), "pid=%d, %n", &pid, &used) == 1 && used > 0)
            players[pid].push_back(line);
    }
    return players;
}

std::string check_hand(int pid, const std::vector<std::string> &lines, int *score,
                       std::vector<Turn> *turns)
{
    std::vector<Turn> played;
    std::string head = "pid=" + std::to_string(pid) + ", ";
    int total = 0;
    if (lines.empty() || lines.size() % 2 != 0)
        return "not pairs of card and decision lines: " + std::to_string(lines.size());
    for (size_t i = 0; i < lines.size(); i += 2) {
        const std::string &card_line = lines[i];
        const Card *card = nullptr;
        for (const Card &c : cards) {
            // The whole line is rebuilt for each card: at total 6, a "3" must show 3.0 before and
            // 6.0 after.
            int after = total + c.half_points;
            std::string expected = head + "valor previ=" + shown(total) +
                                   ", carta rebuda=" + c.name + ", valor actual=" + shown(after);
            if (card_line == expected)
                card = &c;
        }
        if (!card)
            return "line " + std::to_string(i) + " is no card line after " + shown(total) + ": " +
                   card_line;
        total += card->half_points;
        bool last = i + 2 == lines.size();
        const std::string &decision = lines[i + 1];
        std::string why = "line " + std::to_string(i + 1) + " at " + shown(total) + ": ";
        // In half points 15 is 7.5: above it the hand is over, at it the player must stand, and
        // below it only the last pair may stand.
        if (total > 15) {
            if (decision != head + "M'he passat")
                return why + decision;
        } else if (total == 15) {
            if (decision != head + "Em planto amb 7.5")
                return why + decision;
        } else if (decision != head + (last ? "Decideixo plantar-me" : "Decideixo continuar")) {
            return why + decision;
        }
        if (!last && total >= 15)
            return why + "the hand goes on after it ended";
        // The card's index in cards, whether the player had a choice, and whether it chose to
        // stand.
        played.push_back({(int)(card - cards), total < 15, total < 15 && last});
    }
    *score = total;
    // Reached only by a valid hand: after a mismatch neither score nor turns has been written.
    if (turns)
        *turns = played;
    return "";
}

std::string banner(int players, int dealer_pid)
{
    return "\n**********Inici del joc amb " + std::to_string(players) +
           " jugadors (pid croupier=" + std::to_string(dealer_pid) + ")***********\n\n";
}
