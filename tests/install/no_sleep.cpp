// Preloaded into an installed game so that a test does not wait for the players'
// pauses: sleep returns at once, as if the time had passed.
extern "C" unsigned int sleep(unsigned int)
{
    return 0;
}
