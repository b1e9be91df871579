// reckoner: plays one hand of seven and a half and ends with its score in half points
// as exit status (1 to 28, never 0), which is how bankjudge learns it.
#include "hand.h"

#include <cstdlib>

int main()
{
    exit(jugar_ma());
}
