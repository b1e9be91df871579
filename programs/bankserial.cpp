// bankserial: the dealer whose punters play one after another: start one, wait for it,
// print an empty line, start the next.
#include "dealer.h"
#include "debug.h"
#include "wrappers.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    static char path[] = "punter", name[] = "punter";
    char *const jugador[] = {path, name, nullptr};
    int players = iniciar_partida(argc, argv);
    for (int i = 0; i < players; i++) {
        pid_t pid = llancar_jugador(jugador);
        TRACE("Fill pid=%d creat", pid);
        int status;
        pid = Wait(&status);
        TRACE("Fill pid=%d finalitzat", pid);
        escriure("\n");
    }
    return acabar_partida();
}
