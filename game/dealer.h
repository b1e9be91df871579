// What the three dealers share: reading the player count and starting one player.
// Each dealer writes its own traces, so they name the dealer's source file and line.
#pragma once

#include <sys/types.h>

// Checks that the command line holds exactly one argument (else a message on standard
// error and exit status 1), converts it with atoi, prints the banner with the count and
// the dealer's pid, and returns the count. A count of 0 or less starts nobody.
int iniciar_partida(int argc, char *argv[]);

// Starts one child running jugador[0] with the vector jugador, and returns its pid.
pid_t llancar_jugador(char *const jugador[]);
