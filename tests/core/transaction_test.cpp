// The request/reply exchange on a real pseudo-terminal, with a module played on the master side
// by a thread.
#include "exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "pty_fixture.h"
#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

// Wide enough that a module thread woken late on a loaded machine still answers in time; the tests
// about the window itself set their own.
constexpr long kRelaxedWindowUs = 500000;

// One piece of an answer: written after a pause.
struct Piece {
    int pauseMs;
    Bytes bytes;
};

// A module on the master side of the line: serves one exchange on a thread. It reads the request
// up to its end byte, writes the answer piece by piece, and hangs up by closing the line if told to.
class BusPeer {
public:
    BusPeer(int master, std::vector<Piece> answer, bool hangUp = false)
        : master(master), answer(std::move(answer)), hangUp(hangUp), thread([this] { serve(); }) {}
    ~BusPeer() { finish(); }

    // The wire bytes of the request, once the exchange is over.
    const Bytes& request() {
        finish();
        return received;
    }

private:
    void finish() {
        if (thread.joinable()) thread.join();
    }

    void serve() {
        if (readRequest()) {
            for (const Piece& piece : answer) {
                std::this_thread::sleep_for(milliseconds(piece.pauseMs));
                if (::write(master, piece.bytes.data(), piece.bytes.size()) < 0) break;
            }
        }
        if (hangUp) ::close(master);
    }

    bool readRequest() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received.empty() || received.back() != 0xC0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            struct pollfd ready = {master, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            unsigned char chunk[256];
            ssize_t k = ::read(master, chunk, sizeof chunk);
            if (k <= 0) return false;
            received.insert(received.end(), chunk, chunk + k);
        }
        return true;
    }

    int master;
    std::vector<Piece> answer;
    bool hangUp;
    Bytes received;
    std::thread thread;  // last: starts once the members it uses are built
};

class Transaction : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        transport = openTransport();
        transport->setAnswerWindow(kRelaxedWindowUs);
    }
    void TearDown() override {
        transport.reset();
        PtyTest::TearDown();
    }

    // Runs one exchange of `request` against a module that answers with `answer` in one piece.
    int exchange(const Bytes& request, const Bytes& answer) {
        BusPeer peer(master, {{0, answer}});
        int outcome = transport->transaction(request.data(), request.size(), reply, sizeof reply);
        sentWire = peer.request();
        return outcome;
    }

    // True when nothing arrives on the master side within a generous margin.
    bool lineQuiet() {
        struct pollfd ready = {master, POLLIN, 0};
        return ::poll(&ready, 1, 50) == 0;
    }

    std::unique_ptr<BaseRS485> transport;
    unsigned char reply[BaseRS485::kBufferSize];
    Bytes sentWire;
};

const Bytes kAsk = {0x05, 0x10};
const Bytes kAck = {0x87, 0xC0};

TEST_F(Transaction, RequestsGoOutInTheirWireForm) {
    struct Case {
        Bytes request;
        Bytes wire;
        const char* trace;
    };
    const Case cases[] = {
        {{0x05, 0x10}, {0x05, 0x10, 0x31, 0xC0}, "-> 05 10 <- ACK "},
        {{0x05, 0x10, 0x2A}, {0x05, 0x10, 0x2A, 0x41, 0xC0}, "-> 05 10 2a <- ACK "},
        {{0xC0, 0xDB}, {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0}, "-> c0 db <- ACK "},
        {{0x00, 0x41}, {0x00, 0x41, 0xDB, 0xDC, 0xC0}, "-> 00 41 <- ACK "},
        {{0x00, 0x44}, {0x00, 0x44, 0xDB, 0xDD, 0xC0}, "-> 00 44 <- ACK "},
        {{}, {0x00, 0xC0}, "-> <- ACK "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        EXPECT_EQ(exchange(c.request, kAck), 135);
        EXPECT_EQ(sentWire, c.wire);
        EXPECT_EQ(transport->logstr, c.trace);
    }
}

// Every outcome of one exchange: the result, the trace, and whether the transport counted an error.
TEST_F(Transaction, AnswersGiveOutcomeTraceAndCounters) {
    Bytes full = plain_bytes(124);
    std::string fullTrace = "-> 05 10 <- ";
    for (unsigned char b : full) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x ", b);
        fullTrace += hex;
    }
    Bytes longest = data_frame(0x05, 0x10, full);
    ASSERT_EQ(longest.size(), 128u);  // 127 wire bytes and the end byte

    struct Case {
        const char* name;
        Bytes answer;
        int outcome;
        Bytes data;
        std::string trace;
        unsigned errors;  // added to errCount
    };
    const Case cases[] = {
        {"data byte", {0x05, 0x10, 0x2A, 0x41, 0xC0}, 1, {0x2A}, "-> 05 10 <- 2a ", 0},
        {"no data bytes", data_frame(0x05, 0x10, {}), 0, {}, "-> 05 10 <- ", 0},
        {"escaped data and CRC", data_frame(0x05, 0x10, {0xC0, 0xDB, 0xDC}), 3, {0xC0, 0xDB, 0xDC},
         "-> 05 10 <- c0 db dc ", 0},
        {"another address and command alone", data_frame(0x17, 0x99, {0x01, 0x02}), 132, {},
         "-> 05 10 <- (17 99 01 02) DSC ", 1},
        {"another command alone", data_frame(0x05, 0x11, {0x2A}), 132, {}, "-> 05 10 <- (05 11 2a) DSC ", 1},
        {"another address, then the own answer in the same read",
         cat(data_frame(0x06, 0x10, {0x01}), {0x05, 0x10, 0x2A, 0x41, 0xC0}), 1, {0x2A}, "-> 05 10 <- (06 10 01) 2a ", 0},
        {"sequence bits and bit 7 set", data_frame(0xE5, 0x10, {0x2A}), 1, {0x2A}, "-> 05 10 <- 2a ", 0},
        {"passed over, then a broken frame", cat(data_frame(0x06, 0x10, {}), {0x05, 0x10, 0x2A, 0x42, 0xC0}), 131, {},
         "-> 05 10 <- (06 10) EER ", 1},
        {"leading end bytes", {0xC0, 0xC0, 0x05, 0x10, 0x2A, 0x41, 0xC0}, 1, {0x2A}, "-> 05 10 <- 2a ", 0},
        {"bytes after the end byte", {0x05, 0x10, 0x2A, 0x41, 0xC0, 0x87, 0xC0, 0x99}, 1, {0x2A},
         "-> 05 10 <- 2a ", 0},
        {"127 wire bytes and the end byte", longest, 124, full, fullTrace, 0},
        {"ACK", {0x87, 0xC0}, 135, {}, "-> 05 10 <- ACK ", 0},
        {"lowest signal", {0x81, 0xC0}, 129, {}, "-> 05 10 <- EER ", 0},
        {"signal outside the catalogue", {0xFF, 0xC0}, 255, {}, "-> 05 10 <- EER ", 0},
        {"module sends DSC", {0x84, 0xC0}, 132, {}, "-> 05 10 <- DSC ", 0},
        {"module sends EER", {0x83, 0xC0}, 131, {}, "-> 05 10 <- EER ", 0},
        {"escaped signal C0", {0xDB, 0xDC, 0xC0}, 0xC0, {}, "-> 05 10 <- EER ", 0},
        {"one byte 0x80", {0x80, 0xC0}, 131, {}, "-> 05 10 <- EER ", 1},
        {"one byte 0x00", {0x00, 0xC0}, 131, {}, "-> 05 10 <- EER ", 1},
        {"two bytes", {0x05, 0x10, 0xC0}, 131, {}, "-> 05 10 <- EER ", 1},
        {"CRC fails", {0x05, 0x10, 0x2A, 0x42, 0xC0}, 131, {}, "-> 05 10 <- EER ", 1},
        {"escape cut by the end byte", {0x05, 0x10, 0x2A, 0x41, 0xDB, 0xC0}, 1, {0x2A}, "-> 05 10 <- 2a ", 0},
        {"128 bytes without an end byte", Bytes(128, 0x11), 131, {}, "-> 05 10 <- EER ", 1},
        {"no answer", {}, 132, {}, "-> 05 10 <- DSC ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t sent = transport->txCount;
        std::uint32_t errors = transport->errCount;
        std::fill(std::begin(reply), std::end(reply), 0xEE);

        ASSERT_EQ(exchange(kAsk, c.answer), c.outcome);
        EXPECT_EQ(Bytes(reply, reply + c.data.size()), c.data);
        EXPECT_EQ(reply[c.data.size()], 0xEE) << "copied more than the data bytes";
        EXPECT_EQ(transport->logstr, c.trace);
        EXPECT_EQ(transport->txCount, sent + 1);
        EXPECT_EQ(transport->errCount, errors + c.errors);
    }
}

TEST_F(Transaction, CopiesNoMoreThanTheReplyCapacity) {
    BusPeer peer(master, {{0, data_frame(0x05, 0x10, {0x01, 0x02, 0x03})}});
    unsigned char small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(transport->transaction(kAsk.data(), kAsk.size(), small, 1), 3);
    EXPECT_EQ(small[0], 0x01);
    EXPECT_EQ(small[1], 0xEE);
    EXPECT_EQ(transport->logstr, "-> 05 10 <- 01 02 03 ");
}

// A caller that wants only the outcome passes no reply buffer; a request may be empty as well.
TEST_F(Transaction, NullBuffersWithNoRoomTakeTheOutcomeOnly) {
    struct Case {
        const char* name;
        const unsigned char* request;
        std::size_t length;
        Bytes answer;
        int outcome;
        const char* trace;
    };
    const Case cases[] = {
        {"data answer", kAsk.data(), kAsk.size(), data_frame(0x05, 0x10, {0x01, 0x02}), 2,
         "-> 05 10 <- 01 02 "},
        {"data answer to an empty request", nullptr, 0, data_frame(0x05, 0x10, {0x2A}), 1, "-> <- 2a "},
        {"signal", nullptr, 0, kAck, 135, "-> <- ACK "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusPeer peer(master, {{0, c.answer}});
        EXPECT_EQ(transport->transaction(c.request, c.length, nullptr, 0), c.outcome);
        EXPECT_EQ(transport->logstr, c.trace);
    }
}

TEST_F(Transaction, AnswerSplitWithShortGapsIsAssembled) {
    Bytes escaped = data_frame(0x05, 0x10, {0xC0});
    ASSERT_EQ(escaped[2], 0xDB);
    const std::vector<Piece> splits[] = {
        {{0, {0x05}}, {5, {0x10, 0x2A}}, {5, {0x41}}, {5, {0xC0}}},
        {{0, {0xC0}}, {5, {0xC0, 0x05, 0x10}}, {5, {0x2A, 0x41, 0xC0}}},
        {{0, Bytes(escaped.begin(), escaped.begin() + 3)}, {5, Bytes(escaped.begin() + 3, escaped.end())}},
    };
    const int expected[] = {0x2A, 0x2A, 0xC0};
    for (std::size_t i = 0; i < std::size(splits); ++i) {
        SCOPED_TRACE(i);
        BusPeer peer(master, splits[i]);
        EXPECT_EQ(transport->transaction(kAsk.data(), kAsk.size(), reply, sizeof reply), 1);
        EXPECT_EQ(reply[0], expected[i]);
    }
    EXPECT_EQ(transport->errCount, 0u);
}

// An answer that stops before its end byte counts as no answer, not as a broken one.
TEST_F(Transaction, StallMidAnswerGivesNoAnswer) {
    transport->setAnswerWindow(100000);
    BusPeer peer(master, {{0, {0x05, 0x10}}, {400, {0x2A, 0x41, 0xC0}}});
    EXPECT_EQ(transport->transaction(kAsk.data(), kAsk.size(), reply, sizeof reply), 132);
    EXPECT_EQ(transport->logstr, "-> 05 10 <- DSC ");
    EXPECT_EQ(transport->errCount, 1u);
}

TEST_F(Transaction, AnswerWindowSetsEveryWait) {
    EXPECT_EQ(openTransport()->answerWindow(), 10000);
    // Both waits far apart, so that neither a module thread held back nor a stall of this one
    // between the request and the wait, on a loaded machine, crosses from one to the other.
    const std::vector<Piece> late = {{300, {0x87, 0xC0}}};
    const std::vector<Piece> lateSecondPiece = {{0, {0x05, 0x10}}, {300, {0x2A, 0x41, 0xC0}}};

    transport->setAnswerWindow(2000000);
    {
        BusPeer peer(master, late);
        EXPECT_EQ(transport->transaction(kAsk.data(), kAsk.size(), reply, sizeof reply), 135);
    }
    {
        BusPeer peer(master, lateSecondPiece);
        EXPECT_EQ(transport->transaction(kAsk.data(), kAsk.size(), reply, sizeof reply), 1);
    }

    transport->setAnswerWindow(BaseRS485::kAnswerWindowMicroseconds);
    {
        BusPeer peer(master, late);
        EXPECT_EQ(transport->transaction(kAsk.data(), kAsk.size(), reply, sizeof reply), 132);
    }
}

// A window that no exchange could use is refused where it is set, so no request goes out with it.
TEST_F(Transaction, UnusableAnswerWindowsAreRefusedWhereSet) {
    const long refused[] = {0, -1, -10000, LONG_MIN, 10000001, LONG_MAX};
    for (long microseconds : refused) {
        SCOPED_TRACE(microseconds);
        try {
            transport->setAnswerWindow(microseconds);
            ADD_FAILURE() << "accepted";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "Unsupported answer window");
        }
        EXPECT_EQ(transport->answerWindow(), kRelaxedWindowUs);
    }
    EXPECT_TRUE(lineQuiet());
    EXPECT_EQ(transport->txCount, 0u);
    EXPECT_EQ(exchange(kAsk, kAck), 135);  // the window in force still serves

    for (long microseconds : {1L, 10000000L}) {
        transport->setAnswerWindow(microseconds);
        EXPECT_EQ(transport->answerWindow(), microseconds);
    }
}

// Bytes left on the line by an earlier answer must not be taken for the answer to a new request.
TEST_F(Transaction, StaleInputIsDiscardedBeforeTheRequest) {
    feed({0x87, 0xC0, 0x05, 0x10});
    ASSERT_TRUE(waitForInput(4));
    EXPECT_EQ(exchange(kAsk, {0x05, 0x10, 0x2A, 0x41, 0xC0}), 1);
    EXPECT_EQ(reply[0], 0x2A);
}

TEST_F(Transaction, ModuleHangingUpIsFatal) {
    // The module hangs up while the transport waits for its answer.
    BusPeer peer(std::exchange(master, -1), {{50, {}}}, true);
    try {
        transport->transaction(kAsk.data(), kAsk.size(), reply, sizeof reply);
        ADD_FAILURE() << "no exception";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), "Unexpected end of file");
    }
    EXPECT_EQ(transport->logstr, "-> 05 10 <- ");
    EXPECT_EQ(transport->txCount, 1u);
    EXPECT_EQ(transport->errCount, 0u);
}

// A request whose wire form would exceed 128 bytes is refused whole: nothing on the line, no trace,
// no count, and the transport goes on working.
TEST_F(Transaction, OversizeRequestsNeverReachTheLine) {
    // 125 plain bytes and a last byte whose CRC needs an escape: 128 wire bytes with one more.
    Bytes escapedCrc = plain_bytes(126);
    for (int last = 1; last < 0xC0; ++last) {
        escapedCrc.back() = static_cast<unsigned char>(last);
        unsigned char check = reference_crc(escapedCrc);
        if (check == 0xC0 || check == 0xDB) break;
    }
    ASSERT_EQ(wire_form(escapedCrc).size(), 129u);
    Bytes exactFit = plain_bytes(126);
    ASSERT_EQ(wire_form(exactFit).size(), 128u);
    Bytes exactFitEscaped(62, 0xDB);
    exactFitEscaped.insert(exactFitEscaped.end(), {0x01, 0x02});
    ASSERT_EQ(wire_form(exactFitEscaped).size(), 128u);

    using Call = std::function<void(BaseRS485&)>;
    struct Case {
        const char* name;
        Call call;
    };
    const Case refused[] = {
        {"127 plain bytes", [](BaseRS485& t) { t.askRaw(plain_bytes(127)); }},
        {"128 raw bytes", [](BaseRS485& t) { t.askRaw(plain_bytes(128)); }},
        {"129 raw bytes", [](BaseRS485& t) { t.askRaw(plain_bytes(129)); }},
        {"escaped CRC one byte over", [&](BaseRS485& t) { t.askRaw(escapedCrc); }},
        {"64 escaped bytes", [](BaseRS485& t) { t.askRaw(Bytes(64, 0xC0)); }},
        {"sendData 124 escapes", [](BaseRS485& t) { t.sendData(1, SData{124}, Bytes(124, 0xDB)); }},
        {"sendData count 127", [](BaseRS485& t) { t.sendData(1, SData{127}, plain_bytes(127)); }},
        {"sendData count above size", [](BaseRS485& t) { t.sendData(1, SData{3}, {1, 2}); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            c.call(*transport);
            ADD_FAILURE() << "not refused";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "Request too long");
        }
        EXPECT_TRUE(lineQuiet());
        EXPECT_EQ(transport->txCount, 0u);
        EXPECT_EQ(transport->errCount, 0u);
        EXPECT_TRUE(transport->logstr.empty());
    }

    // The largest requests that fit go out whole, and nothing refused went ahead of them.
    for (const Bytes& request : {exactFit, exactFitEscaped}) {
        EXPECT_EQ(exchange(request, kAck), 135);
        EXPECT_EQ(sentWire, wire_form(request));
    }
    EXPECT_EQ(transport->txCount, 2u);
}

}  // namespace
