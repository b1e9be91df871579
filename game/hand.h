// One hand of seven and a half, as both players play it. Scores and card values are
// counted in half points, so 7.5 is 15.
#pragma once

struct carta {
    const char *nom;
    int valor;
};

// The ten cards; obtenir_carta's number indexes this table directly.
extern const carta cartes[10];

// Seeds the random generator once with the process id.
void inicialitzacions();

// A card index from 0 to 9.
int obtenir_carta();

// Plays one hand, printing every card and decision on standard output, and returns
// the final score: 1 to 14 when it stood, 15 at seven and a half, 16 to 28 when over.
int jugar_ma();
