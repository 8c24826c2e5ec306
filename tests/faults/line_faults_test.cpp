// What the serial transport does when the line misbehaves: a module that hangs up, a device that
// disappears, a signal during the wait, a module that floods the line, and damaged answers. Each
// runs on a real pseudo-terminal with the module played on its bus end by a thread. In every case
// the transport ends with the documented outcome or error, leaks no descriptor, and goes on working
// where the line is still there.
#include "exchange.h"
#include "../core/pty_fixture.h"  // open_descriptor_count

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

const unsigned char kAsk[] = {0x05, 0x10};
// The answer carrying the data byte 0x2A, and one carrying C0 DB, which travel escaped.
const Bytes kAnswer = {0x05, 0x10, 0x2A, 0x41, 0xC0};
const Bytes kEscapedAnswer = {0x05, 0x10, 0xDB, 0xDC, 0xDB, 0xDD, 0x0E, 0xC0};
// Wide enough for a loaded machine, where bytes written to one end of a pseudo-terminal can take
// hundreds of milliseconds to reach the other. Only the cases that expect no answer wait it out,
// and they set a short window of their own.
constexpr long kRelaxedWindowUs = 5000000;
// The window of the cases that fail fast (a flood, end bytes without end): each failure holds the
// next request back for one window, in which its late answer could still come.
constexpr long kFailingWindowUs = 1000000;

// A bus module on its own thread. It blocks every signal, so that a signal meant for the exchange
// reaches the thread that waits for the answer.
class Module {
public:
    explicit Module(std::function<void()> behaviour)
        : thread([behaviour = std::move(behaviour)] {
              sigset_t all;
              sigfillset(&all);
              pthread_sigmask(SIG_BLOCK, &all, nullptr);
              behaviour();
          }) {}
    ~Module() { thread.join(); }

private:
    std::thread thread;
};

// Reads from the bus end up to the end byte of a request; false when none comes within 2 s.
bool read_request(int bus) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    unsigned char byte = 0;
    while (byte != 0xC0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct pollfd ready = {bus, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) continue;
        if (::read(bus, &byte, 1) != 1) return false;
    }
    return true;
}

void write_all(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

volatile std::sig_atomic_t userSignals = 0;
void count_user_signal(int) { userSignals = userSignals + 1; }

class LineFaults : public ::testing::Test {
protected:
    void SetUp() override {
        int device = -1;
        if (::openpty(&bus, &device, nullptr, nullptr, nullptr) < 0)
            GTEST_SKIP() << "no pseudo-terminal available: " << std::strerror(errno);
        lineOpen = true;
        char name[128];
        ASSERT_EQ(::ttyname_r(device, name, sizeof name), 0);
        devicePath = name;
        struct termios raw;
        ASSERT_EQ(::tcgetattr(bus, &raw), 0);
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(bus, TCSANOW, &raw), 0);
        ::close(device);  // the transport opens the device by its path, as a script does

        baseline = open_descriptor_count();
        transport.reset(RS485ImplFactory(devicePath, 115).create());
        transport->setAnswerWindow(kRelaxedWindowUs);
    }

    // Every fault leaves the process with the descriptors it had before the transport was opened,
    // less the bus end when the module hung up.
    void TearDown() override {
        if (!lineOpen) return;
        transport.reset();
        EXPECT_EQ(open_descriptor_count(), baseline - (bus < 0 ? 1 : 0));
        if (bus >= 0) ::close(bus);
    }

    int exchange() { return transport->transaction(kAsk, sizeof kAsk, reply, sizeof reply); }

    // Runs one exchange that must fail with ErrFatal, and gives the error's text.
    std::string failingExchange() {
        try {
            int outcome = exchange();
            ADD_FAILURE() << "the exchange ended with " << outcome;
        } catch (const BaseRS485::ErrFatal& e) {
            return e.what();
        }
        return "";
    }

    // A module that answers the next request with `answer` and, if asked, hangs up right after.
    std::unique_ptr<Module> answering(const Bytes& answer, bool hangUp = false) {
        ::tcflush(bus, TCIFLUSH);  // requests that went unanswered earlier
        int line = bus;
        if (hangUp) bus = -1;  // the module's thread closes it
        return std::make_unique<Module>([line, answer, hangUp] {
            if (read_request(line)) ::write(line, answer.data(), answer.size());
            if (!hangUp) return;
            // Hanging up while the request is still being drained fails the drain instead: this
            // module hangs up once the transport is surely waiting.
            std::this_thread::sleep_for(milliseconds(100));
            ::close(line);
        });
    }

    void hangUp() {
        ::close(bus);
        bus = -1;
    }

    // The transport still works: a module's answer comes through as data.
    void expectWorking() {
        transport->setAnswerWindow(kRelaxedWindowUs);
        auto module = answering(kAnswer);
        EXPECT_EQ(exchange(), 1);
        EXPECT_EQ(reply[0], 0x2A);
        EXPECT_EQ(transport->logstr, "-> 05 10 <- 2a ");
    }

    bool lineOpen = false;
    int bus = -1;
    std::string devicePath;
    int baseline = 0;
    std::unique_ptr<BaseRS485> transport;
    unsigned char reply[128] = {};
};

// The module hangs up after the request has reached it: before it answers, or part way through
// its answer. Whatever part of the answer arrived, the exchange ends with the end of the file.
class ModuleHangingUp : public LineFaults, public ::testing::WithParamInterface<Bytes> {};

TEST_P(ModuleHangingUp, BeforeOrDuringTheAnswerIsFatal) {
    {
        auto module = answering(GetParam(), true);
        EXPECT_EQ(failingExchange(), "Unexpected end of file");
    }
    EXPECT_EQ(transport->logstr, "-> 05 10 <- ");
    EXPECT_EQ(transport->txCount, 1u);
    EXPECT_EQ(transport->errCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(SentBeforeHangingUp, ModuleHangingUp,
                         ::testing::Values(Bytes{}, Bytes{0x05}, Bytes{0x05, 0x10, 0x2A},
                                           Bytes{0x05, 0x10, 0x2A, 0x41}));

// The module answers and then hangs up, taking the device with it. The answer is returned; the next
// exchange fails before anything is sent, passive reception finds nothing, and the device file can
// no longer be opened.
TEST_F(LineFaults, DeviceDisappearingBetweenCallsFailsTheNextCall) {
    {
        auto module = answering(kAnswer);
        ASSERT_EQ(exchange(), 1);
    }
    hangUp();

    EXPECT_EQ(failingExchange(), "Input/output error");
    EXPECT_EQ(transport->logstr, "-> 05 10 <- 2a ") << "the failed request never reached the line";
    EXPECT_EQ(transport->txCount, 1u);

    unsigned int address = 99, count = 99;
    unsigned short values[4];
    EXPECT_EQ(transport->readData(address, count, values, sizeof values), 0);
    EXPECT_EQ(address, 99u);
    EXPECT_EQ(count, 99u);

    try {
        delete RS485ImplFactory(devicePath, 115).create();
        ADD_FAILURE() << "the device could be opened again";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

// A signal handler that runs while the transport waits for the answer ends the exchange: the
// process's alarm before any answer, or another signal, one that asks for restarted calls, when
// part of the answer is in. The request was sent and counted; the next exchange works.
TEST_F(LineFaults, SignalDuringTheWaitIsFatalAndTheTransportRecovers) {
    userSignals = 0;
    struct sigaction restarting = {};
    restarting.sa_handler = count_user_signal;
    restarting.sa_flags = SA_RESTART;
    struct sigaction previous;
    ASSERT_EQ(::sigaction(SIGUSR1, &restarting, &previous), 0);

    {
        RSTimer alarm(0.1);
        auto silent = std::make_unique<Module>([line = bus] { read_request(line); });
        EXPECT_EQ(failingExchange(), "Interrupted system call");
        EXPECT_TRUE(RSTimer::expired);
    }
    {
        pthread_t waiting = pthread_self();
        Module halfway([line = bus, waiting] {
            if (!read_request(line)) return;
            ::write(line, kAnswer.data(), 2);
            std::this_thread::sleep_for(milliseconds(100));  // the transport waits for the rest
            pthread_kill(waiting, SIGUSR1);
        });
        EXPECT_EQ(failingExchange(), "Interrupted system call");
    }
    EXPECT_EQ(userSignals, 1);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(transport->logstr, "-> 05 10 <- ");
    EXPECT_EQ(transport->txCount, 2u);
    EXPECT_EQ(transport->errCount, 0u);
    expectWorking();
}

// A module that writes without end and never sends an end byte: each exchange stops after one
// frame's worth of bytes with a broken answer, and once the noise stops the transport works again.
TEST_F(LineFaults, FloodWithoutEndBytesGivesBrokenAnswers) {
    const std::vector<Bytes> floods = {{0x55}, {0xDB}, {0xDB, 0xDC}, {0x00, 0xFF, 0x87, 0x05}};
    ASSERT_EQ(::fcntl(bus, F_SETFL, O_NONBLOCK), 0);  // a full line must not hold up the module
    for (const Bytes& pattern : floods) {
        SCOPED_TRACE(testing::PrintToString(pattern));
        transport->setAnswerWindow(kFailingWindowUs);
        std::uint32_t errorsBefore = transport->errCount;
        std::atomic<bool> flooding{true};
        {
            Module noisy([line = bus, &pattern, &flooding] {
                while (flooding) {
                    if (::write(line, pattern.data(), pattern.size()) < 0)
                        std::this_thread::sleep_for(milliseconds(1));
                }
            });
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(exchange(), 131);
                EXPECT_EQ(transport->logstr, "-> 05 10 <- EER ");
            }
            flooding = false;
        }
        EXPECT_EQ(transport->errCount, errorsBefore + 3);
        expectWorking();
    }
}

// A line that keeps sending end bytes, one at a time, never starts an answer: the exchange ends as a
// broken answer after as many reads as a whole frame may take, instead of waiting for ever.
TEST_F(LineFaults, EndlessEndBytesGiveABrokenAnswer) {
    ASSERT_EQ(::fcntl(bus, F_SETFL, O_NONBLOCK), 0);
    transport->setAnswerWindow(kFailingWindowUs);
    std::atomic<bool> sending{true};
    {
        Module endBytes([line = bus, &sending] {
            const unsigned char end = 0xC0;
            // Bounded, so that a transport that never gives up fails the test instead of hanging it.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (sending && std::chrono::steady_clock::now() < deadline) {
                ::write(line, &end, 1);
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
        EXPECT_EQ(exchange(), 131);
        EXPECT_EQ(transport->logstr, "-> 05 10 <- EER ");
        sending = false;
    }
    EXPECT_EQ(transport->errCount, 1u);
    expectWorking();
}

// Passive reception under the same flood holds 128 bytes without an end byte and finds nothing on
// every call, until the owner resets it; then frames come through again.
TEST_F(LineFaults, FloodWithoutEndBytesStallsPassiveReceptionUntilReset) {
    ASSERT_EQ(::fcntl(bus, F_SETFL, O_NONBLOCK), 0);
    unsigned int address = 99, count = 99;
    unsigned short values[64];
    std::atomic<bool> flooding{true};
    {
        Module noisy([line = bus, &flooding] {
            const unsigned char noise[] = {0x11, 0x22, 0xDB};
            while (flooding) {
                if (::write(line, noise, sizeof noise) < 0) std::this_thread::sleep_for(milliseconds(1));
            }
        });
        for (int i = 0; i < 200; ++i) ASSERT_EQ(transport->readData(address, count, values, sizeof values), 0);
        flooding = false;
    }
    EXPECT_EQ(address, 99u);
    EXPECT_EQ(count, 99u);

    // The noise still queued is the owner's to discard.
    int device = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0);
    ::tcflush(device, TCIFLUSH);
    ::close(device);
    transport->resetData();
    write_all(bus, {0x25, 0x10, 0x34, 0x12, 0xF1, 0xC0});  // module 5, sequence 1, value 0x1234
    int result = 0;
    for (int tries = 0; tries < 1000 && result == 0; ++tries) {
        std::this_thread::sleep_for(milliseconds(1));
        result = transport->readData(address, count, values, sizeof values);
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(address, 5u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(values[0], 0x1234);
}

// Every byte of an answer replaced by every other value. A damaged byte that stands for one byte of
// the frame always fails the CRC test: a broken answer. A damaged end byte leaves the answer open:
// no answer. A damaged escape byte turns one frame byte into two, a change that an 8-bit CRC lets
// through about once in 256: of these answers' 3315 damaged forms, two such pass for data frames.
// The transport works on afterwards.
TEST_F(LineFaults, GarbageAtEveryPositionOfAnAnswer) {
    struct Accepted {
        std::size_t position;
        int value;
        Bytes data;
    };
    const std::vector<Accepted> passingCrc = {{2, 0x3E, {0x3E, 0xDC, 0xDB}}, {4, 0xF0, {0xC0, 0xF0, 0xDD}}};
    int dataAnswers = 0;
    for (const Bytes& answer : {kAnswer, kEscapedAnswer}) {
        for (std::size_t position = 0; position < answer.size(); ++position) {
            bool endByte = position + 1 == answer.size();
            for (int value = 0; value < 256; ++value) {
                if (value == answer[position]) continue;
                // A fresh transport for each case: the device's last user closing forgets the
                // failed exchanges, whose late answers would otherwise hold each request back for
                // a whole window. A missing end byte is only noticed when the window runs out:
                // keep that one short.
                transport.reset();
                transport.reset(RS485ImplFactory(devicePath, 115).create());
                transport->setAnswerWindow(endByte ? 2000 : kRelaxedWindowUs);
                SCOPED_TRACE(testing::Message() << "position " << position << " value " << value << " of "
                                                << testing::PrintToString(answer));
                Bytes damaged = answer;
                damaged[position] = static_cast<unsigned char>(value);
                auto module = answering(damaged);
                int outcome = exchange();

                auto accepted = std::find_if(passingCrc.begin(), passingCrc.end(), [&](const Accepted& a) {
                    return answer == kEscapedAnswer && a.position == position && a.value == value;
                });
                if (accepted != passingCrc.end()) {
                    ++dataAnswers;
                    ASSERT_EQ(outcome, static_cast<int>(accepted->data.size()));
                    EXPECT_TRUE(std::equal(accepted->data.begin(), accepted->data.end(), reply));
                } else {
                    ASSERT_EQ(outcome, endByte ? 132 : 131);
                }
            }
        }
    }
    EXPECT_EQ(dataAnswers, 2);
    transport->setAnswerWindow(kRelaxedWindowUs);
    expectWorking();
}

}  // namespace
