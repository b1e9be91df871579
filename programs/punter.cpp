// punter: plays one hand of seven and a half; its exit status carries no score.
#include "hand.h"

#include <cstdlib>

int main()
{
    jugar_ma();
    exit(0);
}
