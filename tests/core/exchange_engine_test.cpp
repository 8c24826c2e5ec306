// The exchange engine on its own: fed bytes and times, no line at all. It must say when to stop
// waiting and what the answer was, exactly as both drivers rely on.
#include "exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An owner for the engine's counters, trace and window; it never makes an exchange itself.
class Owner : public BaseRS485 {
public:
    int transaction(const unsigned char*, std::size_t, unsigned char*, std::size_t) override { return 0; }
    std::string protocol() override { return "none"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, std::size_t) override { return 0; }
};

const unsigned char kAsk[] = {0x05, 0x10};

// Feeds the pieces at the given times (microseconds after the send at 1000) and returns the
// engine's outcome, or -1 when it still waits after the last piece.
struct Fed {
    int outcome;
    long long deadline;
};
Fed feed(Owner& owner, const std::vector<std::pair<long long, Bytes>>& pieces, Bytes& rx) {
    ExchangeEngine exchange(owner, kAsk, sizeof kAsk, rx.data(), rx.size());
    exchange.begin();
    exchange.sent(1000);
    for (const auto& [at, bytes] : pieces) {
        if (exchange.done()) break;
        std::size_t k = std::min(bytes.size(), exchange.room());
        std::memcpy(exchange.space(), bytes.data(), k);
        exchange.received(k, 1000 + at);
    }
    return {exchange.done() ? exchange.outcome() : -1, exchange.deadline()};
}

TEST(ExchangeEngine, EncodesTheRequestAndTellsTheOutcomeOfWhatItIsFed) {
    // 05 10 2a with its CRC 0x41 is a one-byte data answer; 0x87 alone is ACK.
    struct Case {
        const char* name;
        std::vector<std::pair<long long, Bytes>> pieces;
        int outcome;
        const char* trace;
        unsigned errors;
    };
    const Case cases[] = {
        {"data answer", {{10, {0x05, 0x10, 0x2A, 0x41, 0xC0}}}, 1, "-> 05 10 <- 2a ", 0},
        {"split, leading end bytes", {{10, {0xC0, 0xC0, 0x05}}, {20, {0x10, 0x2A}}, {30, {0x41, 0xC0}}},
         1, "-> 05 10 <- 2a ", 0},
        {"signal", {{10, {0x87, 0xC0}}}, 135, "-> 05 10 <- ACK ", 0},
        {"bad CRC", {{10, {0x05, 0x10, 0x2A, 0x42, 0xC0}}}, 131, "-> 05 10 <- EER ", 1},
        {"too short", {{10, {0x05, 0xC0}}}, 131, "-> 05 10 <- EER ", 1},
        {"overlong", {{10, Bytes(200, 0x55)}}, 131, "-> 05 10 <- EER ", 1},
    };
    for (const Case& c : cases) {
        Owner owner;
        Bytes rx(8, 0);
        EXPECT_EQ(feed(owner, c.pieces, rx).outcome, c.outcome) << c.name;
        EXPECT_EQ(owner.logstr, c.trace) << c.name;
        EXPECT_EQ(owner.txCount, 1u) << c.name;
        EXPECT_EQ(owner.errCount, c.errors) << c.name;
        if (c.outcome == 1) {
            EXPECT_EQ(rx[0], 0x2A) << c.name;
        }
    }
}

TEST(ExchangeEngine, EachPieceOpensANewWindowAndSilenceEndsInDsc) {
    Owner owner;
    owner.setAnswerWindow(5000);
    Bytes rx(8, 0);
    Fed partial = feed(owner, {{4000, {0x05, 0x10}}}, rx);
    EXPECT_EQ(partial.outcome, -1);
    EXPECT_EQ(partial.deadline, 1000 + 4000 + 5000);  // counted from the piece, not the send

    ExchangeEngine exchange(owner, kAsk, sizeof kAsk, rx.data(), rx.size());
    exchange.begin();
    exchange.sent(2000);
    EXPECT_EQ(exchange.deadline(), 7000);
    exchange.expired();
    EXPECT_TRUE(exchange.done());
    EXPECT_EQ(exchange.outcome(), 132);
    EXPECT_EQ(owner.logstr, "-> 05 10 <- DSC ");
    EXPECT_EQ(owner.errCount, 1u);
}

TEST(ExchangeEngine, RefusesWhatDoesNotFitBeforeAnythingAndTracesOnlyWhatBegan) {
    Owner owner;
    owner.logstr = "earlier";
    Bytes big(127, 0xC0);  // every byte doubles on the wire
    EXPECT_THROW(ExchangeEngine(owner, big.data(), big.size(), nullptr, 0), BaseRS485::ErrFatal);
    {
        ExchangeEngine dropped(owner, kAsk, sizeof kAsk, nullptr, 0);
        EXPECT_FALSE(dropped.begun());
    }
    EXPECT_EQ(owner.logstr, "earlier");
    EXPECT_EQ(owner.txCount, 0u);
    {
        // Ended by a failure of the line after it began: the trace shows the request alone.
        ExchangeEngine failed(owner, kAsk, sizeof kAsk, nullptr, 0);
        failed.begin();
        EXPECT_TRUE(failed.begun());
        EXPECT_EQ(Bytes(failed.frame(), failed.frame() + failed.frameLength()),
                  (Bytes{0x05, 0x10, 0x31, 0xC0}));
    }
    EXPECT_EQ(owner.logstr, "-> 05 10 <- ");
}

// A line that keeps sending frames of another module cannot hold the exchange: the 17th frame
// passed over ends it without an answer, each one counted and traced.
TEST(ExchangeEngine, PassesOverAtMostSixteenFramesOfOthers) {
    const Bytes other = {0x06, 0x10, 0x0E, 0xC0};  // module 6's answer without data
    for (int frames : {16, 17}) {
        SCOPED_TRACE(frames);
        Owner owner;
        Bytes rx(8, 0);
        Bytes stream;
        for (int i = 0; i < frames; ++i) stream.insert(stream.end(), other.begin(), other.end());
        Fed fed = feed(owner, {{10, stream}}, rx);
        EXPECT_EQ(fed.outcome, frames > ExchangeEngine::kMostPassedOver ? 132 : -1);
        EXPECT_EQ(owner.strayCount, static_cast<unsigned>(frames));
    }
}

// What the drivers keep of the exchanges that had no answer: the next request waits for the
// latest one's window; reception knows their late answers for a second, of the last 64 requests.
TEST(LateAnswers, KeepsTheWaitAndTheRequestsWhoseAnswersMayStillCome) {
    LateAnswers late;
    EXPECT_EQ(late.quietUntil(), 0);
    const unsigned char ask5[] = {0x05, 0x10}, ask3[] = {0x03, 0x10}, one[] = {0x07};
    late.expect(ask5, 2, 1000, 500);
    late.expect(ask3, 2, 1200, 100);
    late.expect(one, 1, 1250, 10);
    EXPECT_EQ(late.quietUntil(), 1500);  // the longest wait still due

    const Bytes answer5 = {0x65, 0x10, 0x2A, 0x00}, other7 = {0x07, 0x10, 0x2A, 0x00}, short5 = {0x05, 0x10};
    const long long second = LateAnswers::kReceptionMicroseconds;
    EXPECT_TRUE(late.answered(answer5.data(), answer5.size(), 1000 + second - 1));  // sequence bits ignored
    EXPECT_FALSE(late.answered(answer5.data(), answer5.size(), 1000 + second));
    EXPECT_FALSE(late.answered(other7.data(), other7.size(), 1300));  // one byte names no command
    EXPECT_FALSE(late.answered(short5.data(), short5.size(), 1300));

    // 64 more requests push out the oldest; asking the same again keeps one place.
    for (int command = 0; command < 64; ++command) {
        const unsigned char ask[] = {0x09, static_cast<unsigned char>(0x40 + command)};
        late.expect(ask, 2, 2000 + command, 10);
        late.expect(ask, 2, 2000 + command, 10);
    }
    EXPECT_FALSE(late.answered(answer5.data(), answer5.size(), 2100));
    const Bytes first = {0x09, 0x40, 0x00}, last = {0x29, 0x7F, 0x00};
    EXPECT_TRUE(late.answered(first.data(), first.size(), 2100));
    EXPECT_TRUE(late.answered(last.data(), last.size(), 2100));
}

}  // namespace
