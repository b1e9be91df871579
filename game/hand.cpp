#include "hand.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

const carta cartes[10] = {
    {"rei", 1}, {"as", 2}, {"2", 4},  {"3", 6},    {"4", 8},
    {"5", 10},  {"6", 12}, {"7", 14}, {"sota", 1}, {"cavall", 1},
};

void inicialitzacions()
{
    srand((unsigned)getpid());
}

int obtenir_carta()
{
    return rand() % 10;
}

int jugar_ma()
{
    inicialitzacions();
    int pid = getpid();
    int punts = 0, previ = 0;
    bool continuar = true;
    // Each turn draws from the generator in a fixed order: the card, the decision
    // (only below 7.5), the sleep; so a given seed always plays the same hand.
    while (continuar) {
        int carta_rebuda = obtenir_carta();
        previ = punts;
        punts += cartes[carta_rebuda].valor;
        printf("pid=%d, valor previ=%2.1f, carta rebuda=%s, valor actual=%2.1f\n", pid, previ / 2.0,
               cartes[carta_rebuda].nom, punts / 2.0);
        if (punts > 15) {
            printf("pid=%d, M'he passat\n", pid);
            continuar = false;
        } else if (punts == 15) {
            printf("pid=%d, Em planto amb 7.5\n", pid);
            continuar = false;
        } else if (rand() % 3 == 0) {
            printf("pid=%d, Decideixo plantar-me\n", pid);
            continuar = false;
        } else {
            printf("pid=%d, Decideixo continuar\n", pid);
        }
        sleep((unsigned)(rand() % 2));
    }
    return punts;
}
