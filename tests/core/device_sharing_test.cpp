// Several users of one device: transports that take turns on the line, keep their own settings,
// give the line back as it was found, and let an interrupt handler decide what a signal during a
// wait means. On a real pseudo-terminal, with the bus played on its master side by a thread.
#include "exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "pty_fixture.h"
#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

constexpr long kRelaxedWindowUs = 2000000;

// Modules that answer every request on the line until told to stop: the data byte of each answer
// is the request's command id, so a caller sees at once whether it got its own answer. A request
// that two writers interleaved fails its CRC and gets no answer.
class AnsweringBus {
public:
    explicit AnsweringBus(int master) : master(master), thread([this] { serve(); }) {}
    ~AnsweringBus() {
        running = false;
        thread.join();
    }

    std::atomic<int> requests{0};

private:
    void serve() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are meant for the exchanges
        Bytes frame;
        while (running) {
            struct pollfd ready = {master, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            unsigned char chunk[256];
            ssize_t k = ::read(master, chunk, sizeof chunk);
            if (k <= 0) return;
            for (ssize_t i = 0; i < k; ++i) {
                if (chunk[i] != 0xC0) {
                    frame.push_back(chunk[i]);
                    continue;
                }
                ++requests;
                if (frame.size() == 3 && reference_crc({frame[0], frame[1]}) == frame[2]) {
                    Bytes answer = data_frame(frame[0], frame[1], {frame[1]});
                    if (::write(master, answer.data(), answer.size()) < 0) return;
                }
                frame.clear();
            }
        }
    }

    int master;
    std::atomic<bool> running{true};
    std::thread thread;
};

speed_t line_speed_of(int fd) {
    struct termios now;
    EXPECT_EQ(::tcgetattr(fd, &now), 0);
    return ::cfgetospeed(&now);
}

bool same_termios(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class DeviceSharing : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        if (IsSkipped()) return;
        // A line that is neither raw nor at any of the transport's rates, so a restore shows.
        struct termios found;
        ASSERT_EQ(::tcgetattr(slave, &found), 0);
        found.c_lflag |= ICANON | ECHO;
        ::cfsetspeed(&found, B9600);
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &found), 0);
        ASSERT_EQ(::tcgetattr(slave, &foundSettings), 0);
    }

    std::unique_ptr<BaseRS485> relaxed(int kbps = 115, BaseRS485::InterruptHandler onInterrupt = {}) {
        std::unique_ptr<BaseRS485> line(RS485ImplFactory(slavePath, kbps, std::move(onInterrupt)).create());
        line->setAnswerWindow(kRelaxedWindowUs);
        return line;
    }

    bool lineAsFound() {
        struct termios now;
        return ::tcgetattr(slave, &now) == 0 && same_termios(now, foundSettings);
    }

    struct termios foundSettings;
};

// Two transports on one device, each used by its own thread: every call gets its own answer.
TEST_F(DeviceSharing, TransportsOnOneDeviceNeverInterleave) {
    AnsweringBus bus(master);
    auto first = relaxed();
    auto second = relaxed();
    std::atomic<int> wrong{0};
    auto poll = [&wrong](BaseRS485& line, int command) {
        for (int i = 0; i < 500; ++i) {
            try {
                if (line.askByte(5, static_cast<AByte>(command)) != command) ++wrong;
            } catch (const std::exception&) {
                ++wrong;
            }
        }
    };
    std::thread one([&] { poll(*first, 0x21); });
    std::thread two([&] { poll(*second, 0x42); });
    one.join();
    two.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(bus.requests, 1000);
}

// Another user holds the device (a transport of another process, here a plain flock): the exchange
// waits for it before it sends anything, and the wait is no part of its answer window.
TEST_F(DeviceSharing, ExchangeWaitsForTheDeviceOutsideItsAnswerWindow) {
    AnsweringBus bus(master);
    auto line = relaxed();
    line->setAnswerWindow(50000);
    int other = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    std::atomic<int> answer{-1};
    std::thread caller([&] { answer = line->askByte(5, static_cast<AByte>(0x33)); });
    std::this_thread::sleep_for(milliseconds(300));  // six answer windows
    EXPECT_EQ(bus.requests, 0) << "a request went out while another user held the device";
    EXPECT_EQ(answer, -1);
    ASSERT_EQ(::flock(other, LOCK_UN), 0);
    caller.join();
    EXPECT_EQ(answer, 0x33);
    ::close(other);
}

// A transport opened at another rate on the same device changes the line; each transport's
// exchanges run at its own rate all the same.
TEST_F(DeviceSharing, EachExchangeRunsAtItsOwnTransportsRate) {
    AnsweringBus bus(master);
    auto slow = relaxed(115);
    auto fast = relaxed(460);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(slow->askByte(5, static_cast<AByte>(1)), 1);
        EXPECT_EQ(line_speed_of(slave), B115200);
        EXPECT_EQ(fast->askByte(5, static_cast<AByte>(2)), 2);
        EXPECT_EQ(line_speed_of(slave), B460800);
    }
    // Settings put back by someone else (a program that closed the device) are undone as well.
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &foundSettings), 0);
    EXPECT_EQ(slow->askByte(5, static_cast<AByte>(3)), 3);
    EXPECT_EQ(line_speed_of(slave), B115200);
}

// The settings found before the first transport opened the device come back once the last one is
// gone, whichever closes first; while one is left, the line stays raw.
TEST_F(DeviceSharing, LastTransportToCloseRestoresWhatTheFirstFound) {
    for (bool firstClosesFirst : {true, false}) {
        SCOPED_TRACE(firstClosesFirst ? "first closes first" : "second closes first");
        auto first = relaxed(115);
        auto second = relaxed(230);
        (firstClosesFirst ? first : second).reset();
        EXPECT_FALSE(lineAsFound());
        struct termios now;
        ASSERT_EQ(::tcgetattr(slave, &now), 0);
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
        (firstClosesFirst ? second : first).reset();
        EXPECT_TRUE(lineAsFound());
    }
}

volatile std::sig_atomic_t signalsSeen = 0;
void note_signal(int) { signalsSeen = signalsSeen + 1; }

// Sends SIGUSR1 to a thread once, after a pause, while the thread waits.
class SignalLater {
public:
    explicit SignalLater(milliseconds pause)
        : target(pthread_self()), thread([this, pause] {
              std::this_thread::sleep_for(pause);
              pthread_kill(target, SIGUSR1);
          }) {}
    ~SignalLater() { thread.join(); }

private:
    pthread_t target;
    std::thread thread;
};

class InterruptedWaits : public DeviceSharing {
protected:
    void SetUp() override {
        DeviceSharing::SetUp();
        signalsSeen = 0;
        struct sigaction interrupting = {};
        interrupting.sa_handler = note_signal;  // no SA_RESTART: the wait is interrupted
        ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);
    }
    void TearDown() override {
        ::sigaction(SIGUSR1, &previous, nullptr);
        DeviceSharing::TearDown();
    }

    // A module that answers the one request it gets after `delay`.
    std::thread slowModule(milliseconds delay, Bytes answer) {
        return std::thread([this, delay, answer] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            unsigned char byte = 0;
            while (byte != 0xC0)
                if (::read(master, &byte, 1) != 1) return;
            std::this_thread::sleep_for(delay);
            ::write(master, answer.data(), answer.size());
        });
    }

    struct sigaction previous;
};

// A handler that returns lets the wait go on: the answer that comes after the signal is taken.
TEST_F(InterruptedWaits, HandlerThatReturnsResumesTheAnswerWait) {
    int handled = 0;
    auto line = relaxed(115, [&handled] { ++handled; });
    std::thread module = slowModule(milliseconds(400), data_frame(5, 0x10, {0x2A}));
    {
        SignalLater signal(milliseconds(100));
        EXPECT_EQ(line->askByte(5, static_cast<AByte>(0x10)), 0x2A);
    }
    module.join();
    EXPECT_EQ(signalsSeen, 1);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(line->logstr, "-> 05 10 <- 2a ");
}

// A handler that returns does not stretch the window either: with nothing coming, the exchange
// ends in "no answer" once the window is over, not a window after the signal.
TEST_F(InterruptedWaits, ResumedWaitKeepsItsWindow) {
    auto line = relaxed(115, [] {});
    line->setAnswerWindow(300000);
    std::thread module = slowModule(milliseconds(0), {});
    auto start = std::chrono::steady_clock::now();
    {
        SignalLater signal(milliseconds(150));
        EXPECT_EQ(line->transaction(reinterpret_cast<const unsigned char*>("\x05\x10"), 2, nullptr, 0), 132);
    }
    module.join();
    EXPECT_EQ(signalsSeen, 1);
    // Only a lower bound: a loaded machine may always take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

// A handler that throws ends the exchange with its exception, and lets go of the device: the
// next exchange, this transport's or another's, goes ahead.
TEST_F(InterruptedWaits, HandlerThatThrowsEndsTheExchangeAndFreesTheDevice) {
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stop") {}
    };
    auto line = relaxed(115, [] { throw Stop(); });
    {
        std::thread module = slowModule(milliseconds(400), data_frame(5, 0x10, {0x2A}));
        SignalLater signal(milliseconds(100));
        EXPECT_THROW(line->askByte(5, static_cast<AByte>(0x10)), Stop);
        module.join();
    }
    EXPECT_EQ(line->logstr, "-> 05 10 <- ");
    AnsweringBus bus(master);
    auto other = relaxed();
    EXPECT_EQ(other->askByte(5, static_cast<AByte>(7)), 7);
    EXPECT_EQ(line->askByte(5, static_cast<AByte>(8)), 8);
}

// The wait for the device is a wait like the others: a signal goes to the handler, and without
// one the exchange ends in ErrFatal, with nothing sent.
TEST_F(InterruptedWaits, SignalWhileWaitingForTheDevice) {
    int other = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    AnsweringBus bus(master);
    auto plain = relaxed();
    int handled = 0;
    auto patient = relaxed(115, [&handled] { ++handled; });
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    {
        SignalLater signal(milliseconds(100));
        try {
            plain->askByte(5, static_cast<AByte>(1));
            ADD_FAILURE() << "the exchange went ahead while the device was held";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "Interrupted system call");
        }
    }
    EXPECT_EQ(bus.requests, 0);
    {
        SignalLater signal(milliseconds(100));
        std::thread release([other] {
            std::this_thread::sleep_for(milliseconds(400));
            ::flock(other, LOCK_UN);
        });
        EXPECT_EQ(patient->askByte(5, static_cast<AByte>(2)), 2);
        release.join();
    }
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(bus.requests, 1);
    ::close(other);
}

}  // namespace
