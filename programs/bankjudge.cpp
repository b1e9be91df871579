// bankjudge: the dealer that starts all its reckoners at once, reads each one's score
// from its exit status as it ends, and names the winner: the best score not above 7.5,
// the lower pid among equals.
#include "dealer.h"
#include "debug.h"
#include "wrappers.h"

#include <cstdio>
#include <sys/wait.h>

// The score in half points of an ended child. Only a reckoner that played its hand
// exits with 1 to 28; any other end (a signal, the status of a failed exec, 0) has no
// score and counts 0, which never wins.
static int puntuacio(int status)
{
    if (!WIFEXITED(status))
        return 0;
    int punts = WEXITSTATUS(status);
    return punts >= 1 && punts <= 28 ? punts : 0;
}

int main(int argc, char *argv[])
{
    static char path[] = "reckoner", name[] = "tallier";
    char *const jugador[] = {path, name, nullptr};
    int players = iniciar_partida(argc, argv);
    int i;
    for (i = 0; i < players; i++) {
        pid_t pid = llancar_jugador(jugador);
        TRACE("Fill pid=%d creat", pid);
    }
    // best_pid 0 is below every child's pid, so a score of 0 never becomes a best.
    int best = 0;
    pid_t best_pid = 0;
    for (i = 0; i < players; i++) {
        int status;
        pid_t pid = Wait(&status);
        int score = puntuacio(status);
        TRACE("Fill pid=%d finalitzat amb resultat %.1f", pid, score / 2.0);
        if ((best < score && score <= 15) || (best == score && pid < best_pid)) {
            TRACE("Nou millor: pid=%d, punts=%.1f", pid, score / 2.0);
            best = score;
            best_pid = pid;
        }
    }
    if (best > 0)
        escriure("El guanyador ha estat pid=%d amb %.1f punts\n", best_pid, best / 2.0);
    else
        escriure("No hi ha hagut cap guanyador\n");
    return acabar_partida();
}
