// What the three dealers share: reading the player count, starting one player, and
// their standard output, whose first failed write is kept and reported at the end.
// Each dealer writes its own traces, so they name the dealer's source file and line.
#pragma once

#include <sys/types.h>

// Checks that the command line holds exactly one argument (else a message on standard
// error and exit status 1), converts it as atoi does but without wrapping, prints the
// banner with the count and the dealer's pid, and returns the count. A count of 0 or
// less starts nobody.
int iniciar_partida(int argc, char *argv[]);

// Starts one child running jugador[0] with the vector jugador, and returns its pid.
pid_t llancar_jugador(char *const jugador[]);

// printf on standard output, keeping the errno of the first write that fails.
void escriure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The dealer's last step: flushes standard output and returns 0, or, when a write of it
// failed on the way or now, writes the red "write error" line with the errno of that
// first failed write and ends the process with status 1.
int acabar_partida();
