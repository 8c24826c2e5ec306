// The alarm timer: a one-shot SIGALRM on the process's real-time interval timer, which bounds a
// whole exchange from outside it.
#pragma once

#include <atomic>

#include <sys/time.h>

// A one-shot alarm on the process's real-time interval timer. While one lives it owns that timer
// and the SIGALRM handler of the whole process; destroying it disarms the alarm.
class RSTimer {
public:
    // Arms an alarm `seconds` from now, at microsecond resolution. A negative, non-finite or too
    // long duration (2^32 s or more) raises ErrFatal "RS timer wasn't set" and arms nothing.
    explicit RSTimer(double seconds);
    ~RSTimer();
    RSTimer(const RSTimer&) = delete;
    RSTimer& operator=(const RSTimer&) = delete;

    // This timer's setting as armed.
    const struct itimerval& setting() const { return timer; }

    // Set by the SIGALRM handler, cleared by construction and destruction.
    static std::atomic<bool> expired;
    static void catch_alarm(int);

private:
    struct itimerval savedTimer;
    struct itimerval timer;
};
