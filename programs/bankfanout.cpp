// bankfanout: the dealer that starts all its punters at once, then waits as many times
// as it started them, taking each as it ends.
#include "dealer.h"
#include "debug.h"
#include "wrappers.h"

int main(int argc, char *argv[])
{
    static char path[] = "punter", name[] = "punter";
    char *const jugador[] = {path, name, nullptr};
    int players = iniciar_partida(argc, argv);
    int i;
    for (i = 0; i < players; i++) {
        pid_t pid = llancar_jugador(jugador);
        TRACE("Fill pid=%d creat", pid);
    }
    for (i = 0; i < players; i++) {
        int status;
        pid_t pid = Wait(&status);
        TRACE("Fill pid=%d finalitzat", pid);
    }
    return acabar_partida();
}
