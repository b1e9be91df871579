#include "dealer.h"

#include "wrappers.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int iniciar_partida(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "Nombre d'arguments incorrecte. Espero un parametre numeric\n");
        exit(1);
    }
    int players = atoi(argv[1]);
    printf("\n**********Inici del joc amb %d jugadors (pid croupier=%d)***********\n\n", players,
           (int)getpid());
    return players;
}

pid_t llancar_jugador(char *const jugador[])
{
    // A child inherits the unwritten part of the buffer; one whose exec fails would
    // write it out again on exit, and on a pipe the dealer's lines would come last.
    fflush(stdout);
    pid_t pid = Fork();
    if (pid == 0)
        Execv(jugador[0], jugador);  // never returns: a failed exec ends the child with 127
    return pid;
}
