// Reading the game's standard output back: the players' lines grouped by pid, and a
// check that one player's lines tell a hand played by the rules.
#pragma once

#include "lines.h"

#include <map>
#include <string>
#include <vector>

// The players' ten cards, in the order of their table, so that a card's index is the
// number the player draws it with: its name, its value in half points, and that value
// as the card line shows it.
struct Card {
    const char *name;
    int half_points;
    const char *shown;
};
extern const Card cards[10];

// The lines that begin with "pid=N, ", by N, each player's in the order written.
std::map<int, std::vector<std::string>> lines_by_player(const std::string &out);

// Empty when the lines are one whole hand of player pid: card lines and decision lines
// in turn, each card line starting from the score the last one reached, each decision
// the one the score calls for, the last one ending the hand. Otherwise what is wrong.
// The final score in half points goes to *score, and each turn to *turns when given.
struct Turn {
    int card;      // its index in cards
    bool decided;  // below 7.5, so the player chose whether to go on
    bool stood;    // it chose to stand
};
std::string check_hand(int pid, const std::vector<std::string> &lines, int *score,
                       std::vector<Turn> *turns = nullptr);

// The banner a dealer prints for a count of players.
std::string banner(int players, int dealer_pid);
