#include "alarm_timer.h"

#include "signals.h"

#include <cmath>
#include <csignal>
#include <cstdint>

#include <time.h>

using exchange_errors::ErrFatal;

std::atomic<bool> RSTimer::expired{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the alarm flag is written from a signal handler");

void RSTimer::catch_alarm(int) { expired = true; }

RSTimer::RSTimer(double seconds) {
    timer.it_interval = {0, 0};
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 4294967296.0)
        throw ErrFatal("RS timer wasn't set");
    double whole = std::floor(seconds);
    double micros = std::rint((seconds - whole) * 1000000.0);
    if (micros >= 1000000.0) {  // a fraction that rounds up to a whole second
        whole += 1;
        micros -= 1000000.0;
    }
    if (whole >= 4294967296.0) throw ErrFatal("RS timer wasn't set");
    timer.it_value.tv_sec = static_cast<time_t>(static_cast<std::uint32_t>(whole));
    timer.it_value.tv_usec = static_cast<suseconds_t>(static_cast<std::uint32_t>(micros));

    // The handler goes in first: an alarm that met the default action would end the process. No
    // SA_RESTART: the alarm must end a wait for the device (flock) as it ends every other wait.
    struct sigaction alarm = {};
    alarm.sa_handler = catch_alarm;
    sigemptyset(&alarm.sa_mask);
    if (::sigaction(SIGALRM, &alarm, nullptr) < 0) throw ErrFatal("Handler wasn't set");
    // An earlier timer's alarm may still be due. Disarming first and clearing the flag after means
    // such an alarm has been handled, or can no longer come, by the time the flag is cleared: a
    // fresh timer never starts out expired.
    const struct itimerval disarmed = {};
    if (::setitimer(ITIMER_REAL, &disarmed, &savedTimer) < 0)
        throw ErrFatal("RS timer wasn't set");
    expired = false;
    if (::setitimer(ITIMER_REAL, &timer, nullptr) < 0) throw ErrFatal("RS timer wasn't set");
}

// Disarmed before the flag is cleared, for the same reason: an alarm that lands while the timer is
// being disarmed must not leave the flag set behind it.
RSTimer::~RSTimer() {
    timer = {};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    expired = false;
}
