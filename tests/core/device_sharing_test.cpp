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
#include <sys/wait.h>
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

// Another program that holds the device: a child process with an exclusive flock on its own open
// of the path, until this goes.
class HeldByAnotherProcess {
public:
    explicit HeldByAnotherProcess(const std::string& path) {
        int ready[2], release[2];
        if (::pipe(ready) < 0 || ::pipe(release) < 0) return;
        child = ::fork();
        if (child == 0) {
            ::close(release[1]);  // or the wait for the parent's end below never ends
            int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaser = release[1];
        char byte = 0;
        held = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    ~HeldByAnotherProcess() {
        if (child <= 0) return;
        ::close(releaser);
        ::waitpid(child, nullptr, 0);
    }

    pid_t child = -1;
    bool held = false;

private:
    int releaser = -1;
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
    // The handler also hears of the wait's periodic wake-ups.
    EXPECT_GE(handled, 1);
    EXPECT_EQ(signalsSeen, 2);
    EXPECT_EQ(bus.requests, 1);
    ::close(other);
}

// A program that keeps the device: the wait for it ends after the lock timeout, in ErrFatal EBUSY
// that names the device and the holder's pid, with nothing sent; a timeout of 0 does not wait.
TEST_F(DeviceSharing, WaitForTheDeviceEndsNamingItsHolder) {
    AnsweringBus bus(master);
    auto line = relaxed();
    HeldByAnotherProcess holder(slavePath);
    ASSERT_TRUE(holder.held);
    for (long timeout : {300000L, 0L}) {
        SCOPED_TRACE(timeout);
        line->setLockTimeout(timeout);
        try {
            line->askByte(5, static_cast<AByte>(1));
            ADD_FAILURE() << "the exchange went ahead while another program held the device";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_EQ(e.errorNumber(), EBUSY);
            EXPECT_EQ(std::string(e.what()).find("Device busy: " + slavePath + " held by pid " +
                                                 std::to_string(holder.child) + " ("),
                      0u)
                << e.what();
        }
    }
    EXPECT_EQ(bus.requests, 0);
    EXPECT_EQ(line->logstr, "") << "no trace for a request that never went out";
    EXPECT_THROW(line->setLockTimeout(-1), BaseRS485::ErrFatal);
}

// Closing while another program keeps the device: after waiting its 2 s, close leaves the line as
// it is rather than changing it under the other's turn, and says so.
TEST_F(DeviceSharing, CloseNeverChangesTheLineWithoutTheDevice) {
    auto line = relaxed();
    struct termios raw;
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    {
        HeldByAnotherProcess holder(slavePath);
        ASSERT_TRUE(holder.held);
        EXPECT_FALSE(line->close());
        struct termios now;
        ASSERT_EQ(::tcgetattr(slave, &now), 0);
        EXPECT_TRUE(same_termios(now, raw)) << "the line was changed under another user's turn";
        EXPECT_FALSE(line->close()) << "a second close tells the same";
    }
    try {
        line->askByte(5, static_cast<AByte>(1));
        ADD_FAILURE() << "a closed transport made an exchange";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Device is closed");
    }
    // The settings found at the first open are gone with the close that could not put them back:
    // the next object finds the line as that close left it, and puts that back.
    auto again = relaxed(230);
    EXPECT_TRUE(again->close());
    struct termios now;
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_TRUE(same_termios(now, raw));
}

// A forked child inherits the transport and its open file description, which holds the parent's
// flock: the child's calls are refused, and its close touches neither the parent's lock nor its
// line, even in the middle of the parent's exchange.
TEST_F(DeviceSharing, ForkedChildLeavesTheParentsTurnAndLineAlone) {
    auto line = relaxed();
    line->setAnswerWindow(1500000);
    struct termios raw;
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    std::thread exchange([&] {
        EXPECT_EQ(line->transaction(reinterpret_cast<const unsigned char*>("\x05\x10"), 2, nullptr, 0), 132);
    });
    // The parent's exchange holds the device once its request is on the line.
    unsigned char byte = 0;
    while (byte != 0xC0) ASSERT_EQ(::read(master, &byte, 1), 1);

    pid_t child = ::fork();
    if (child == 0) {
        int refused = 1;
        try {
            line->askByte(5, static_cast<AByte>(1));
        } catch (const BaseRS485::ErrFatal& e) {
            refused = std::strcmp(e.what(), "Device was opened in the parent process") == 0 ? 0 : 2;
        }
        bool restored = line->close();
        ::_exit(refused != 0 ? refused : restored ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    int other = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the child let go of the parent's turn";
    struct termios now;
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_TRUE(same_termios(now, raw)) << "the child put the line back under the parent";
    exchange.join();
    ::close(other);
    line.reset();
    EXPECT_TRUE(lineAsFound());
}

// A wait for frames sent on their own, with a timeout of 0, only looks: it never waits for the
// device that another user holds.
TEST_F(DeviceSharing, LookingForFramesDoesNotWaitForTheDevice) {
    auto line = relaxed();
    HeldByAnotherProcess holder(slavePath);
    ASSERT_TRUE(holder.held);
    unsigned int address = 0, count = 0;
    unsigned short values[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line->waitData(address, count, values, sizeof values, 0), 0);
    EXPECT_EQ(line->waitData(address, count, values, sizeof values, 200000), 0);
    // Far above the 200 ms asked for, far below the wait for a device held for good.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The owner's cancel flag ends a wait for the device within its periodic wake-up, with "Device is
// closed": how a close from another thread ends a call still waiting.
TEST_F(DeviceSharing, CancelFlagEndsTheWaitForTheDevice) {
    auto line = relaxed();
    line->setLockTimeout(20000000);
    std::atomic<bool> cancelled{false};
    line->setCancelFlag(&cancelled);
    auto start = std::chrono::steady_clock::now();
    HeldByAnotherProcess holder(slavePath);
    ASSERT_TRUE(holder.held);
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(200));
        cancelled = true;
    });
    try {
        line->askByte(5, static_cast<AByte>(1));
        ADD_FAILURE() << "the exchange went ahead while another program held the device";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Device is closed");
    }
    // Far above the 200 ms before the flag is set, far below the lock timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    closer.join();
}

// The process's alarm ends the wait for the device as it ends the other waits: RSTimer bounds a
// whole exchange, its wait for the device included.
TEST_F(DeviceSharing, AlarmEndsTheWaitForTheDevice) {
    auto line = relaxed();
    HeldByAnotherProcess holder(slavePath);
    ASSERT_TRUE(holder.held);
    RSTimer alarm(0.2);
    try {
        line->askByte(5, static_cast<AByte>(1));
        ADD_FAILURE() << "the exchange went ahead while another program held the device";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_EQ(e.errorNumber(), EINTR);
    }
    EXPECT_TRUE(RSTimer::expired);
}

// A handler that runs inside an exchange (a signal handler, say) and calls another transport on
// the same device would wait for its own thread's turn for ever: refused at once instead.
TEST_F(InterruptedWaits, CallFromInsideAnExchangeOnTheSameDeviceIsRefused) {
    auto second = relaxed();
    std::string refusal;
    auto line = relaxed(115, [&] {
        try {
            second->askByte(5, static_cast<AByte>(2));
        } catch (const BaseRS485::ErrFatal&) {
            throw;
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
    });
    line->setAnswerWindow(400000);
    {
        SignalLater signal(milliseconds(100));
        EXPECT_EQ(line->transaction(reinterpret_cast<const unsigned char*>("\x05\x10"), 2, nullptr, 0), 132);
    }
    EXPECT_EQ(refusal, "reentrant call: this thread's own exchange holds the device");
    EXPECT_EQ(second->txCount, 0u);
}

}  // namespace
