// The core's two clocks. Includes nothing of the core's own.
#pragma once

// Microseconds on CLOCK_MONOTONIC: the time of exchanges, windows and probes
// (ExchangeEngine::now() reads this clock).
long long monotonic_microseconds();

// The time of day in seconds since the epoch.
double wall_clock();
