// The simulator as the peer of the core's real transport: RS485ImplFactory opens the simulator's
// pseudo-terminal by path, as a script opens its device, and every answer kind and fault is
// checked through the transaction and the command operations.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exchange.h"
#include "varnsim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

int openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int n = 0;
    while (::readdir(dir)) ++n;
    ::closedir(dir);
    return n;
}

std::string signalOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const BaseRS485::ErrSignal& e) {
        return e.what();
    }
    return "(no error)";
}

class SimPeer : public ::testing::Test {
protected:
    // The answer window of the tests' transports. Far wider than the protocol's 10 ms, so that a
    // machine busy with other work, which can hold the simulator's thread back for a few hundred
    // milliseconds, does not turn a prompt answer into a timeout; the timing faults below are set
    // against this window, not against 10 ms.
    static constexpr long kWindowUs = 1000000;

    // Serves json (or a file) on a new simulator and opens a transport on it.
    void serve(const std::string& json, varnsim::SimOptions options = {}) {
        serveBus(varnsim::Bus::fromJson(json, "test"), options);
    }
    void serveBus(varnsim::Bus bus, varnsim::SimOptions options = {}) {
        if (options.traceFd < 0 && std::getenv("VARNSIM_TEST_TRACE")) options.traceFd = 2;  // for debugging
        try {
            sim = std::make_unique<varnsim::Simulator>(std::move(bus), options);
        } catch (const std::system_error& e) {
            GTEST_SKIP() << "no pseudo-terminal: " << e.what();
        }
        sim->start();
        reopen();
    }
    // A new transport on the simulator's device, with the tests' answer window.
    void reopen() {
        rs.reset(RS485ImplFactory(sim->path(), 115).create());
        rs->setAnswerWindow(kWindowUs);
    }
    void TearDown() override {
        rs.reset();
        sim.reset();
    }

    // Waits until the simulator has counted n frames (the answer of a silent request never comes).
    bool waitFrames(std::uint64_t n) {
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (sim->counters().frames + sim->counters().overlong < n)
            if (Clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    std::unique_ptr<varnsim::Simulator> sim;
    std::unique_ptr<BaseRS485> rs;
};

#define SERVE(...)                                    \
    do {                                              \
        serve(__VA_ARGS__);                           \
        if (IsSkipped() || HasFatalFailure()) return; \
    } while (0)

// The example bus gives every kind of answer a demo script meets.
TEST_F(SimPeer, DemoBusAnswersEveryKind) {
    serveBus(varnsim::Bus::fromFile(std::string(PYVARN_SOURCE_DIR) + "/examples/demo-bus.json"));
    if (IsSkipped()) return;
    rs->setAnswerWindow(50000);  // 0x25 answers within 10 ms, 0x26 after 200 ms
    EXPECT_EQ(rs->askByte(5, AByte(0x10)), 42);
    EXPECT_EQ(rs->askWord(5, AWord(0x11)), 4660);
    EXPECT_EQ(rs->askLong(5, ALong(0x12)), -123456);
    EXPECT_EQ(rs->askLong(5, ALong(0x13)), 8388607);
    auto text = rs->askData(5, AData(0x14));
    EXPECT_EQ(std::string(text.begin(), text.end()), "CLIMATE-1 v2.3");
    EXPECT_TRUE(rs->askData(5, AData(0x15)).empty());  // NOD
    EXPECT_EQ(rs->askWord(5, AWord(0x21)), 2150);
    EXPECT_EQ(rs->sendWordCommand(5, SWord(0x20), 1999), 0);
    EXPECT_EQ(rs->askWord(5, AWord(0x21)), 1999);
    EXPECT_EQ(rs->sendSimpleCommand(5, SComm(0x22)), 1);  // BUSY
    EXPECT_EQ(rs->sendSimpleCommand(5, SComm(0x23)), 1);
    EXPECT_EQ(rs->sendSimpleCommand(5, SComm(0x23)), 1);
    EXPECT_EQ(rs->sendSimpleCommand(5, SComm(0x23)), 0);
    EXPECT_EQ(rs->sendSimpleCommand(5, SComm(0x24)), 0);  // ACY
    EXPECT_EQ(rs->askWord(5, AWord(0x25)), 777);          // slow, in pieces, within the window
    EXPECT_EQ(signalOf([&] { rs->askWord(5, AWord(0x26)); }), "DSC");
    EXPECT_EQ(signalOf([&] { rs->askByte(5, AByte(0x7F)); }), "ACN");
    EXPECT_EQ(signalOf([&] { rs->askByte(3, AByte(0x10)); }), "DSC");  // no module at 3

    EXPECT_TRUE(rs->askData(9, AData(0x30)).empty());  // nothing sent yet: NOD
    EXPECT_EQ(rs->sendData(9, SData(5), {'H', 'e', 'l', 'l', 'o'}), 0);
    auto back = rs->askData(9, AData(0x30));
    EXPECT_EQ(std::string(back.begin(), back.end()), "Hello");
    EXPECT_EQ(rs->askByte(9, AByte(0x32)), 128);
    EXPECT_EQ(rs->sendByteCommand(9, SByte(0x31), 77), 0);
    EXPECT_EQ(rs->askByte(9, AByte(0x32)), 77);
    EXPECT_EQ(rs->sendSimpleCommand(9, SComm(0x33)), 0);
    EXPECT_EQ(signalOf([&] { rs->sendSimpleCommand(9, SComm(0x31)); }), "NAK");  // argument missing

    EXPECT_EQ(rs->askLong(12, ALong(1)), -1);
    EXPECT_EQ(rs->sendWordCommand(12, SWord(2), -300), 0);
    EXPECT_EQ(rs->askLong(12, ALong(1)), -300);
    EXPECT_EQ(signalOf([&] { rs->sendSimpleCommand(12, SComm(3)); }), "DSC");
}

TEST_F(SimPeer, ExactWireBytesOfTheRequests) {
    SERVE(R"({"modules": [{"address": 5, "unknown": "ACK"}, {"address": 9, "unknown": "ACK"}]})");
    rs->sendSimpleCommand(5, SComm(0x10));
    rs->sendByteCommand(5, SByte(7), 0x41);
    rs->sendWordCommand(5, SWord(7), 0x1234);
    rs->sendData(9, SData(3), {0xC0, 0xDB, 0xCC});
    EXPECT_EQ(signalOf([&] { rs->askRaw({}); }), "DSC");  // a CRC alone is no request
    auto frames = sim->receivedFrames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], (Bytes{0x05, 0x10, 0x31, 0xC0}));
    EXPECT_EQ(frames[1], varnsim::frameWire({5, 7, 0x41}));
    EXPECT_EQ(frames[2], varnsim::frameWire({5, 7, 0x34, 0x12}));
    EXPECT_EQ(frames[3], varnsim::frameWire({9, 3, 0xC0, 0xDB, 0xCC}));
    EXPECT_EQ(frames[3][2], 0xDB);  // escaped on the wire
    EXPECT_EQ(frames[3][3], 0xDC);
    EXPECT_EQ(frames[4], (Bytes{0x00, 0xC0}));
    sim->clearReceived();
    EXPECT_TRUE(sim->receivedBytes().empty());
    auto c = sim->counters();
    EXPECT_EQ(c.frames, 5u);
    EXPECT_EQ(c.answered, 4u);
    EXPECT_EQ(c.unanswered, 1u);
}

// --echo: each request's exact wire bytes come back before its answer; every Nth copy damaged.
TEST_F(SimPeer, EchoSendsTheExactCopyFirst) {
    varnsim::SimOptions options;
    options.echo = true;
    options.echoDamageEvery = 2;
    SERVE(R"({"modules": [{"address": 5, "commands": {"16": {"byte": 42}}}, {"address": 9, "unknown": "ACK"}]})",
          options);
    int fd = ::open(sim->path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Sends a request's wire bytes and reads what comes back: the copy and the answer.
    auto exchange = [&](const Bytes& request, std::size_t expect) {
        EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        Bytes got;
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (got.size() < expect && Clock::now() < deadline) {
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buf[256];
            ssize_t k = ::read(fd, buf, sizeof buf);
            if (k > 0) got.insert(got.end(), buf, buf + k);
        }
        return got;
    };
    const Bytes ask = varnsim::frameWire({5, 16});
    const Bytes answer = varnsim::dataFrameWire(5, 16, {42});
    Bytes both = ask;
    both.insert(both.end(), answer.begin(), answer.end());
    EXPECT_EQ(exchange(ask, both.size()), both);
    Bytes damaged = both;
    damaged[0] ^= 0x01;  // the second copy: 04 10 31 c0
    EXPECT_EQ(exchange(ask, both.size()), damaged);
    const Bytes escaped = varnsim::frameWire({9, 3, 0xC0, 0xDB, 0xCC});  // escapes come back as sent
    Bytes echoed = escaped;
    echoed.insert(echoed.end(), {0x87, 0xC0});  // ACK
    EXPECT_EQ(exchange(escaped, echoed.size()), echoed);
    ::close(fd);
    auto c = sim->counters();
    EXPECT_EQ(c.echoes, 3u);
    EXPECT_EQ(c.echoesDamaged, 1u);
}

struct FaultCase {
    int command;
    const char* expect;  // "ok" when the word 4660 comes back, else the ErrSignal text
};

TEST_F(SimPeer, FaultsThroughTheTransport) {
    SERVE(R"({"modules": [{"address": 5, "commands": {
        "1": {"word": 4660},
        "2": {"word": 4660, "delay_ms": 50},
        "3": {"word": 4660, "delay_ms": 3000},
        "4": {"word": 4660, "split": [1, 1, 1], "gap_ms": 30},
        "5": {"word": 4660, "split": 2, "gap_ms": 3000},
        "6": {"word": 4660, "leading_end": 3},
        "7": {"word": 4660, "bad_crc": true},
        "8": {"word": 4660, "truncate": 3},
        "9": {"word": 4660, "no_end": true},
        "10": {"word": 4660, "garbage": "11 22 c0 33"},
        "11": {"wire": "80 c0"},
        "12": {"wire": "00 c0"},
        "13": {"signal": "ACK", "bad_crc": true},
        "14": {"silent": true},
        "15": {"byte": 1},
        "16": {"data": [1, 2, 3]},
        "17": {"signal": "NOD"},
        "18": {"signal": "ACY"}}}]})");
    const FaultCase cases[] = {
        {1, "ok"},   {2, "ok"},   {3, "DSC"},  {4, "ok"},   {5, "DSC"},  {6, "ok"},   {7, "EER"},
        {8, "EER"},  {9, "DSC"},  {10, "ok"},  {11, "EER"}, {12, "EER"}, {13, "EER"}, {14, "DSC"},
        {15, "EER"}, {16, "EER"}, {17, "NOD"}, {18, "ACY"}, {1, "ok"},
    };
    for (const auto& c : cases) {
        std::string got = signalOf([&] { EXPECT_EQ(rs->askWord(5, AWord(c.command)), 4660) << c.command; });
        EXPECT_EQ(got, std::string(c.expect) == "ok" ? "(no error)" : c.expect) << "command " << c.command;
    }
}

TEST_F(SimPeer, LateAnswersNeverLandInTheNextExchange) {
    SERVE(
        R"({"modules": [{"address": 5, "commands": {"1": {"word": 1111, "delay_ms": 1000}, "2": {"word": 2222}}}]})");
    rs->setAnswerWindow(100000);
    // Asked again at once: the module gives way, its late answer is dropped.
    EXPECT_EQ(signalOf([&] { rs->askWord(5, AWord(1)); }), "DSC");
    EXPECT_EQ(rs->askWord(5, AWord(2)), 2222);
    EXPECT_EQ(sim->counters().abandoned, 1u);
    // Asked again after the late answer arrived: the transport discards it before the request.
    EXPECT_EQ(signalOf([&] { rs->askWord(5, AWord(1)); }), "DSC");
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (sim->counters().answered < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sim->counters().answered, 2u);  // the late answer went out and waits in the input
    EXPECT_EQ(rs->askWord(5, AWord(2)), 2222);
}

TEST_F(SimPeer, OverlongAnswerAndExactSizes) {
    // 127 wire bytes and an end byte: the longest frame; 130 bytes without end byte: too long.
    Bytes data(124, 0x11);
    Bytes full = varnsim::dataFrameWire(5, 1, data);
    ASSERT_EQ(full.size(), 128u);
    std::string hex;
    for (auto b : full) hex += (hex.empty() ? "" : ", ") + std::to_string(b);
    std::string longest = "[" + hex + "]";
    SERVE(R"({"modules": [{"address": 5, "commands": {"1": {"wire": )" + longest +
          R"(}, "2": {"wire": "11"}}}]})");
    unsigned char tx[2] = {5, 1}, rx[128];
    EXPECT_EQ(rs->transaction(tx, 2, rx, sizeof rx), 124);
    EXPECT_EQ(rx[0], 0x11);
    tx[1] = 2;  // a one-byte 0x11 frame: no end byte, the answer window ends it
    EXPECT_EQ(rs->transaction(tx, 2, rx, sizeof rx), 132);
}

TEST_F(SimPeer, OverlongWireAnswerIsBroken) {
    std::string bytes;
    for (int i = 0; i < 130; ++i) bytes += "11 ";
    SERVE(R"({"modules": [{"address": 5, "commands": {"1": {"wire": ")" + bytes + R"("}}}]})");
    unsigned char tx[2] = {5, 1}, rx[128];
    EXPECT_EQ(rs->transaction(tx, 2, rx, sizeof rx), 131);
}

TEST_F(SimPeer, BadRequestsAreNotAnswered) {
    SERVE(R"({"modules": [{"address": 5, "commands": {"16": {"byte": 42}}}]})");
    int fd = ::open(sim->path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const unsigned char badCrc[] = {0x05, 0x10, 0x30, 0xC0};  // the CRC is 0x31
    ASSERT_EQ(::write(fd, badCrc, sizeof badCrc), 4);
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30), 0) << "a request with a bad CRC was answered";
    ASSERT_TRUE(waitFrames(1));
    EXPECT_EQ(sim->counters().badCrc, 1u);
    // A request over 128 wire bytes is dropped, and the line recovers at the next end byte.
    Bytes junk(200, 0x05);
    junk.push_back(0xC0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), 201);
    EXPECT_EQ(::poll(&p, 1, 30), 0);
    ::close(fd);
    ASSERT_TRUE(waitFrames(2));
    EXPECT_EQ(sim->counters().overlong, 1u);
    EXPECT_EQ(rs->askByte(5, AByte(16)), 42);
}

TEST_F(SimPeer, StateSurvivesReopeningTheDevice) {
    SERVE(R"({"modules": [{"address": 5, "commands": {
        "1": {"request": "word", "store": "v"}, "2": {"load": "v", "width": 2}}}]})");
    EXPECT_TRUE(rs->askData(5, AData(2)).empty());  // not stored yet: NOD
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rs->sendWordCommand(5, SWord(1), static_cast<short>(1000 + i)), 0);
        reopen();  // the client closes and reopens
        EXPECT_EQ(rs->askWord(5, AWord(2)), 1000 + i);
    }
    auto v = sim->withBus([](varnsim::Bus& b) { return b.reg(5, "v"); });
    EXPECT_EQ(v, (Bytes{0xEC, 0x03}));  // 1004, low byte first
    sim->withBus([](varnsim::Bus& b) { return b.setReg(5, "v", {0x01, 0x02}); });
    EXPECT_EQ(rs->askWord(5, AWord(2)), 0x0201);
}

TEST_F(SimPeer, RandomFaultsRepeatExactly) {
    const std::string json = R"({"modules": [{"address": 5, "commands": {"1": {"word": 4660}, "2": "ACK"}}],
                                 "faults": {"rate": 0.3, "seed": 5, "gap_ms": 5,
                                            "kinds": ["silence", "split", "leading_end", "bad_crc", "truncate",
                                                      "no_end", "garbage"]}})";
    // (A late answer, the "delay" fault, gives the same outcome only while the machine keeps the
    // timing; the description tests check that its draws repeat.)
    auto run = [&] {
        serve(json);
        std::vector<std::string> outcomes;
        for (int i = 0; i < 60; ++i) {
            if (i % 3 == 2)
                outcomes.push_back(signalOf(
                    [&] { outcomes.push_back(std::to_string(rs->sendSimpleCommand(5, SComm(2)))); }));
            else
                outcomes.push_back(
                    signalOf([&] { outcomes.push_back(std::to_string(rs->askWord(5, AWord(1)))); }));
        }
        auto faults = sim->counters().randomFaults;
        rs.reset();
        sim.reset();
        return std::make_pair(outcomes, faults);
    };
    auto a = run();
    if (IsSkipped()) return;
    auto b = run();
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    EXPECT_GT(a.second, 5u);
}

TEST_F(SimPeer, UnsolicitedFramesReachPassiveReception) {
    SERVE(R"({"modules": [{"address": 7, "unsolicited":
        {"interval_ms": 3, "start_ms": 20, "command": 64, "values": [100, 2000], "step": [1, -1], "count": 6,
         "bad_crc_every": 5}}]})");
    unsigned int address = 0, count = 0;
    unsigned short data[8];
    std::vector<int> results;
    std::vector<unsigned> counts, firsts;
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (results.size() < 6 && Clock::now() < deadline) {
        int r = rs->readData(address, count, data, sizeof data);
        if (r == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        results.push_back(r);
        if (r != 131) {
            EXPECT_EQ(address, 7u);
            counts.push_back(count);
            firsts.push_back(data[0]);
            EXPECT_EQ(data[0] + data[1], 2100);
        }
    }
    EXPECT_EQ(results, (std::vector<int>{2, 2, 2, 2, 131, 2}));
    // Sequence numbers 1, 2, 3, 0, (1: bad CRC), 2: the running count follows them.
    EXPECT_EQ(counts, (std::vector<unsigned>{1, 2, 3, 4, 6}));
    EXPECT_EQ(firsts, (std::vector<unsigned>{100, 101, 102, 103, 105}));
    EXPECT_EQ(sim->counters().unsolicitedSent, 6u);
}

// With quiet_ms, a frame waits until no request has come for that long: none goes out while a
// client keeps asking, so none is taken for an answer; once the client stops, they come.
TEST_F(SimPeer, QuietUnsolicitedFramesWaitForAPause) {
    SERVE(R"({"modules": [{"address": 5, "commands": {"0x10": {"byte": 42}}},
        {"address": 7, "unsolicited": {"interval_ms": 5, "quiet_ms": 1000, "values": [100]}}]})");
    rs->setAnswerWindow(100000);
    EXPECT_EQ(rs->askByte(5, AByte(0x10)), 42);
    const std::uint64_t before = sim->counters().unsolicitedSent;  // any sent before the first request
    for (auto end = Clock::now() + std::chrono::milliseconds(500); Clock::now() < end;) {
        EXPECT_EQ(rs->askByte(5, AByte(0x10)), 42);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sim->counters().unsolicitedSent, before);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (sim->counters().unsolicitedSent == before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(sim->counters().unsolicitedSent, before);
}

TEST_F(SimPeer, InjectedFramesForPassiveReception) {
    SERVE(R"({"modules": []})");
    sim->sendUnsolicited(5, 3, 0x10, {0x1234});
    sim->inject({0x05, 0x10, 0x2A, 0x41, 0xC0});  // the worked example frame
    unsigned int address = 0, count = 0;
    unsigned short data[4] = {};
    auto next = [&] {
        auto deadline = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            int r = rs->readData(address, count, data, sizeof data);
            if (r != 0 || Clock::now() > deadline) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(address, 5u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(data[0], 0x1234);
    // A frame with one data byte gives 0 with the outputs written; wait for it to arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rs->readData(address, count, data, sizeof data), 0);
    EXPECT_EQ(address, 5u);
}

TEST_F(SimPeer, TraceTellsWhatHappened) {
    char path[] = "/tmp/varnsim-trace-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    varnsim::SimOptions opts;
    opts.traceFd = fd;
    serve(
        R"({"modules": [{"address": 5, "commands": {"16": {"byte": 42}, "17": {"signal": "ACW", "delay_ms": 1}}}]})",
        opts);
    if (IsSkipped()) return;
    EXPECT_EQ(rs->askByte(5, AByte(16)), 42);
    EXPECT_EQ(rs->sendSimpleCommand(5, SComm(17)), 1);
    EXPECT_EQ(signalOf([&] { rs->askByte(6, AByte(16)); }), "DSC");
    int raw = ::open(sim->path().c_str(), O_RDWR | O_NOCTTY);
    const unsigned char bad[] = {0x05, 0x10, 0x30, 0xC0};
    ASSERT_EQ(::write(raw, bad, 4), 4);
    ::close(raw);
    ASSERT_TRUE(waitFrames(4));
    std::string text(8192, '\0');
    ssize_t n = ::pread(fd, &text[0], text.size(), 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    text.resize(n);
    EXPECT_NE(text.find("#1 rx 05 10 31 c0 | crc ok | 05:10 -> data 2a | tx 05 10 2a 41 c0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("05:11 -> ACW | fault delay 1.000 ms | tx d2 c0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("| crc ok | 06: no module: silent\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#4 rx 05 10 30 c0 | crc BAD: not answered (1 bad so far)\n"), std::string::npos)
        << text;
}

TEST_F(SimPeer, NewDescriptionWhileServing) {
    SERVE(R"({"modules": [{"address": 5, "commands": {"1": {"byte": 1}}}]})");
    EXPECT_EQ(rs->askByte(5, AByte(1)), 1);
    sim->setBus(varnsim::Bus::fromJson(R"({"modules": [{"address": 5, "commands": {"1": {"byte": 2}}}]})"));
    EXPECT_TRUE(sim->running());
    EXPECT_EQ(rs->askByte(5, AByte(1)), 2);
}

TEST(SimLifetime, StopsCleanlyAndLeavesNothing) {
    int before = openDescriptors();
    std::string path;
    int held = -1;
    {
        std::unique_ptr<varnsim::Simulator> sim;
        try {
            sim = std::make_unique<varnsim::Simulator>(varnsim::Bus::fromJson(R"({"modules": []})"));
        } catch (const std::system_error& e) {
            GTEST_SKIP() << e.what();
        }
        path = sim->path();
        EXPECT_EQ(::access(path.c_str(), F_OK), 0);
        // Held open until the end, so that the pty's number is not given to another pty (of a test
        // running beside this one) once the simulator has closed it.
        held = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(held, 0);
        sim->start();
        sim->start();  // no second thread
        sim->stop();
        sim->stop();
        EXPECT_FALSE(sim->running());
        sim->start();
        std::unique_ptr<BaseRS485> rs(RS485ImplFactory(path, 115).create());
        EXPECT_EQ(signalOf([&] { rs->askByte(1, AByte(1)); }), "DSC");
        rs.reset();
        // Serving in the calling thread ends at the time limit, or at a stop asked from elsewhere.
        sim->stop();
        auto t0 = Clock::now();
        EXPECT_EQ(sim->run({0.05, -1}), varnsim::StopReason::TimeLimit);
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sim->requestStop();
        });
        EXPECT_EQ(sim->run(), varnsim::StopReason::Requested);
        stopper.join();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[1]);
        EXPECT_EQ(sim->run({0, fds[0]}), varnsim::StopReason::InputEnd);
        ::close(fds[0]);
        sim->start();
    }  // destroyed while serving
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << path << " is still there";
    ::close(held);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SimPeer, ExchangesAreFast) {
    varnsim::SimOptions opts;
    opts.keepBytes = 0;
    SERVE(R"({"modules": [{"address": 5, "commands": {"1": {"word": 4660}}}]})", opts);
    rs->setAnswerWindow(1000000);                            // a measurement, not a timing test
    for (int i = 0; i < 100; ++i) rs->askWord(5, AWord(1));  // warm up
    const int n = 2000;
    std::vector<double> us(n);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        ASSERT_EQ(rs->askWord(5, AWord(1)), 4660);
        us[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    double mean = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    std::nth_element(us.begin(), us.begin() + n / 2, us.end());
    double median = us[n / 2];
    std::printf("[ info     ] %.1f us per exchange on the pty (median %.1f us)\n", mean, median);
    // Tens of microseconds on an idle machine; the bound only catches a serving path gone wrong (a
    // sleep, a poll that waits out its timeout), which slows every exchange. The median, unlike
    // the mean, stays clear of the stalls a busy machine puts into some of them.
    EXPECT_LT(median, 2000.0);
}

}  // namespace
