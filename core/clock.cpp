/*
 * Reads the monotonic and wall clocks as plain numbers.
 */
#include "clock.h"

#include <time.h>

long long monotonic_microseconds() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // Truncates: 1999 ns gives 1.
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

double wall_clock() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Near 1.7e9 seconds, a double resolves about 0.24 microseconds.
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}
