#include "dealer.h"

#include "debug.h"
#include "wrappers.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// The errno of the first failed write of standard output, 0 while none has failed.
// The game goes on after such a failure; only its end reports it.
int stdout_errno = 0;

// Called right after each output call, while errno still belongs to it.
void vigilar_sortida(bool fallada)
{
    if (stdout_errno == 0 && (fallada || ferror(stdout)))
        stdout_errno = errno;
}

// The leading decimal number of text, as atoi reads it (leading blanks and a sign
// accepted, 0 when none), except that a value beyond int's range gives INT_MIN or
// INT_MAX instead of wrapping, so no text turns a negative count into a large one.
int nombre_de_jugadors(const char *text)
{
    long nombre = strtol(text, nullptr, 10);  // saturates at LONG_MIN and LONG_MAX
    if (nombre < INT_MIN)
        return INT_MIN;
    if (nombre > INT_MAX)
        return INT_MAX;
    return (int)nombre;
}

}  // namespace

int iniciar_partida(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "Nombre d'arguments incorrecte. Espero un parametre numeric\n");
        exit(1);
    }
    int jugadors = nombre_de_jugadors(argv[1]);
    escriure("\n**********Inici del joc amb %d jugadors (pid croupier=%d)***********\n\n", jugadors,
             (int)getpid());
    return jugadors;
}

pid_t llancar_jugador(char *const jugador[])
{
    // A child inherits the unwritten part of the buffer; one whose exec fails would
    // write it out again on exit, and on a pipe the dealer's lines would come last.
    vigilar_sortida(fflush(stdout) == EOF);
    pid_t pid = Fork();
    if (pid == 0)
        Execv(jugador[0], jugador);  // never returns: a failed exec ends the child with 127
    return pid;
}

void escriure(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int escrits = vprintf(format, args);
    vigilar_sortida(escrits < 0);
    va_end(args);
}

int acabar_partida()
{
    vigilar_sortida(fflush(stdout) == EOF);
    if (stdout_errno == 0 && ferror(stdout))
        stdout_errno = EIO;  // the flag with no failed call seen: no errno to tell
    if (stdout_errno != 0) {
        errno = stdout_errno;
        err_sys("write error");
    }
    return 0;
}
