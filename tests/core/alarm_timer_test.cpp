// The one-shot alarm timer, with short real durations. Each test leaves the process's interval
// timer disarmed.
#include "exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include <sys/time.h>

namespace {

using std::chrono::milliseconds;

// Waits for the alarm flag within a generous bound.
bool expires_within(milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!RSTimer::expired) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

bool interval_timer_disarmed() {
    struct itimerval current;
    EXPECT_EQ(::getitimer(ITIMER_REAL, &current), 0);
    return current.it_value.tv_sec == 0 && current.it_value.tv_usec == 0;
}

class AlarmTimer : public ::testing::Test {
protected:
    // An alarm that met no handler of the timer's own would be ignored here, so a missing handler
    // shows as a timer that never expires rather than as a killed process.
    void SetUp() override { std::signal(SIGALRM, SIG_IGN); }
    void TearDown() override { EXPECT_TRUE(interval_timer_disarmed()); }
};

TEST_F(AlarmTimer, ExpiresOnceItsDurationHasPassed) {
    RSTimer timer(0.03);
    struct sigaction installed;
    ASSERT_EQ(::sigaction(SIGALRM, nullptr, &installed), 0);
    EXPECT_EQ(installed.sa_handler, &RSTimer::catch_alarm);

    auto armed = std::chrono::steady_clock::now();
    ASSERT_TRUE(expires_within(milliseconds(2000)));
    EXPECT_GE(std::chrono::steady_clock::now() - armed, milliseconds(20));
    // It stays expired, and is not reloaded.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(RSTimer::expired);
    EXPECT_TRUE(interval_timer_disarmed());
}

TEST_F(AlarmTimer, DestructionDisarmsAndClearsTheFlag) {
    {
        RSTimer expiredTimer(0.01);
        ASSERT_TRUE(expires_within(milliseconds(2000)));
    }
    EXPECT_FALSE(RSTimer::expired);

    {
        RSTimer early(0.05);
        EXPECT_FALSE(interval_timer_disarmed());
    }
    EXPECT_TRUE(interval_timer_disarmed());
    // Well past the duration: a late alarm would have set the flag.
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_FALSE(RSTimer::expired);
}

TEST_F(AlarmTimer, ArmsTheDurationToTheMicrosecond) {
    struct Case {
        double seconds;
        long sec;
        long usec;
    };
    const Case cases[] = {
        {1.5, 1, 500000},
        {2.0000004, 2, 0},        // 0.4 us round down
        {0.0000006, 0, 1},        // 0.6 us round up
        {0.25, 0, 250000},
        {0.9999996, 1, 0},        // a fraction that rounds to a whole second carries over
        {7.9999999, 8, 0},
        {4294967295.5, 4294967295, 500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        RSTimer timer(c.seconds);
        const struct itimerval& set = timer.setting();
        EXPECT_EQ(set.it_value.tv_sec, c.sec);
        EXPECT_EQ(set.it_value.tv_usec, c.usec);
        EXPECT_EQ(set.it_interval.tv_sec, 0);
        EXPECT_EQ(set.it_interval.tv_usec, 0);

        // The process's timer runs with that setting (a microsecond is over before it can be seen).
        if (c.sec > 0) {
            struct itimerval current;
            ASSERT_EQ(::getitimer(ITIMER_REAL, &current), 0);
            EXPECT_GE(current.it_value.tv_sec, c.sec - 1);
            EXPECT_LE(current.it_value.tv_sec, c.sec);
        }
    }
}

TEST_F(AlarmTimer, ZeroDurationNeverFires) {
    RSTimer timer(0.0);
    EXPECT_EQ(timer.setting().it_value.tv_sec, 0);
    EXPECT_EQ(timer.setting().it_value.tv_usec, 0);
    EXPECT_TRUE(interval_timer_disarmed());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(RSTimer::expired);
}

TEST_F(AlarmTimer, UnusableDurationsAreRefusedBeforeArming) {
    const double cases[] = {
        -1.0,
        -0.000001,
        -std::numeric_limits<double>::min(),
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        4294967296.0,
        4294967295.9999996,  // below 2^32 seconds, but its microseconds round up to it
        1e20,
    };
    for (double seconds : cases) {
        SCOPED_TRACE(seconds);
        try {
            RSTimer timer(seconds);
            ADD_FAILURE() << "armed";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "RS timer wasn't set");
        }
        EXPECT_TRUE(interval_timer_disarmed());
    }
}

// A second timer re-arms the one interval timer of the process with its own duration.
TEST_F(AlarmTimer, SecondTimerTakesOver) {
    {
        RSTimer first(5.0);
        RSTimer second(0.02);
        ASSERT_TRUE(expires_within(milliseconds(2000))) << "the first timer's duration still held";
    }
    {
        RSTimer first(0.02);
        RSTimer second(5.0);
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_FALSE(RSTimer::expired) << "the first timer's duration still held";
    }
    {
        // Either one's end disarms the timer for both.
        RSTimer first(0.05);
        { RSTimer second(0.05); }
        EXPECT_TRUE(interval_timer_disarmed());
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_FALSE(RSTimer::expired);
    }
}

// An alarm that lands while a timer is destroyed, or while a new one replaces it, must not leave
// the flag set for a timer that is disarmed or has just been armed. Thousands of 30 us timers,
// each destroyed or replaced after a busy wait of a different length, put those steps right
// where their alarm fires in some of the trials; only the flag is checked, never a duration.
TEST_F(AlarmTimer, AlarmDuringDisarmingOrRearmingLeavesNoFlagBehind) {
    constexpr int kTrials = 10000;
    constexpr double kShort = 30e-6;
    auto busy_wait = [](int trial) {
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(trial % 61 * 1000);
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    int setAfterDestruction = 0;
    int setOnFreshTimer = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        {
            RSTimer timer(kShort);
            busy_wait(trial);
        }
        if (RSTimer::expired) ++setAfterDestruction;

        RSTimer first(kShort);
        busy_wait(trial);
        RSTimer second(10.0);
        if (RSTimer::expired) ++setOnFreshTimer;
    }
    EXPECT_EQ(setAfterDestruction, 0) << "of " << kTrials << " disarmed timers";
    EXPECT_EQ(setOnFreshTimer, 0) << "of " << kTrials << " freshly armed 10 s timers";
}

}  // namespace
