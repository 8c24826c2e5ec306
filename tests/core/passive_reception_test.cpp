// Passive reception of frames that modules send on their own, fed through a real pseudo-terminal.
#include "exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <sys/ioctl.h>

#include "pty_fixture.h"
#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned int kUnwritten = 0xDEADBEEF;
constexpr unsigned char kUntouched = 0xEE;

// A module's unsolicited frame: address byte with the sequence number in bits 5 and 6.
Bytes passive_frame(unsigned address, unsigned sequence, const Bytes& data) {
    return data_frame(static_cast<unsigned char>(sequence << 5 | address), 0x40, data);
}

// The outputs of one readData call, preset so that anything left unwritten shows.
struct Reading {
    int result = -1;
    unsigned int address = kUnwritten;
    unsigned int count = kUnwritten;
    unsigned short data[64];

    Reading() { std::memset(data, kUntouched, sizeof data); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data); }
    bool untouched() const {
        for (std::size_t i = 0; i < sizeof data; ++i)
            if (bytes()[i] != kUntouched) return false;
        return address == kUnwritten && count == kUnwritten;
    }
};

class PassiveReception : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        transport = openTransport();
    }
    void TearDown() override {
        transport.reset();
        PtyTest::TearDown();
    }

    // Puts bytes on the line and waits until all of them are queued for the transport.
    void send(const Bytes& wire) {
        int queued = 0;
        ASSERT_EQ(::ioctl(slave, FIONREAD, &queued), 0);
        feed(wire);
        ASSERT_TRUE(waitForInput(queued + static_cast<int>(wire.size())));
    }

    Reading receive(std::size_t capacity = sizeof(Reading::data)) {
        Reading r;
        r.result = transport->readData(r.address, r.count, r.data, capacity);
        return r;
    }

    std::unique_ptr<BaseRS485> transport;
};

TEST_F(PassiveReception, NothingHeldGivesZeroAndWritesNothing) {
    Reading r = receive();
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.untouched());
}

TEST_F(PassiveReception, GoodFrameGivesAddressCountAndValues) {
    send(passive_frame(9, 1, {0x34, 0x12, 0xCD, 0xAB}));
    Reading r = receive();
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.address, 9u);
    EXPECT_EQ(r.count, 1u);
    const unsigned char expected[] = {0x34, 0x12, 0xCD, 0xAB, kUntouched};
    EXPECT_EQ(std::memcmp(r.bytes(), expected, sizeof expected), 0);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    EXPECT_EQ(r.data[0], 0x1234);
    EXPECT_EQ(r.data[1], 0xABCD);
#endif

    // The frame was consumed.
    EXPECT_EQ(receive().result, 0);
}

// A frame with one data byte counts no whole value, yet it is a good frame: outputs written.
TEST_F(PassiveReception, FrameWithOneDataByteGivesZeroWithOutputs) {
    send({0x05, 0x10, 0x2A, 0x41, 0xC0});
    Reading r = receive(1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.address, 5u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes()[0], 0x2A);
    EXPECT_EQ(r.bytes()[1], kUntouched);
}

TEST_F(PassiveReception, FrameArrivingInPiecesIsHeldUntilComplete) {
    Bytes frame = passive_frame(3, 2, {0xC0, 0xDB, 0x01, 0x02});  // escapes split too
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        transport->resetData();
        send(Bytes(frame.begin(), frame.begin() + cut));
        Reading partial = receive();
        EXPECT_EQ(partial.result, 0);
        EXPECT_TRUE(partial.untouched());

        send(Bytes(frame.begin() + cut, frame.end()));
        Reading r = receive();
        EXPECT_EQ(r.result, 2);
        EXPECT_EQ(r.address, 3u);
        EXPECT_EQ(r.count, 2u);
        const unsigned char expected[] = {0xC0, 0xDB, 0x01, 0x02};
        EXPECT_EQ(std::memcmp(r.bytes(), expected, sizeof expected), 0);
    }
}

TEST_F(PassiveReception, FramesArrivingTogetherComeOneACall) {
    Bytes both = passive_frame(1, 1, {0x11, 0x11});
    Bytes second = passive_frame(2, 2, {0x22, 0x22, 0x22, 0x22});
    both.insert(both.end(), second.begin(), second.end());
    send(both);

    Reading first = receive();
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.address, 1u);
    EXPECT_EQ(first.count, 1u);
    Reading next = receive();
    EXPECT_EQ(next.result, 2);
    EXPECT_EQ(next.address, 2u);
    EXPECT_EQ(next.count, 2u);
    EXPECT_EQ(receive().result, 0);
}

// A damaged frame is consumed and reported once; it leaves outputs and sequence state alone, and
// the frame behind it comes with the next call.
TEST_F(PassiveReception, DamagedFramesAreDroppedOnce) {
    Bytes badCrc = passive_frame(4, 3, {0x01, 0x02});
    badCrc[badCrc.size() - 2] ^= 0x01;
    struct Case {
        const char* name;
        Bytes wire;
    };
    const Case cases[] = {
        {"CRC fails", badCrc},
        {"lone signal byte", {0x87, 0xC0}},
        {"two bytes", {0x05, 0x10, 0xC0}},
        {"escape only", {0x05, 0xDB, 0xC0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->resetData();
        send(passive_frame(4, 2, {0x01, 0x02}));
        ASSERT_EQ(receive().count, 2u);

        Bytes wire = c.wire;
        Bytes good = passive_frame(4, 3, {0x05, 0x06});
        wire.insert(wire.end(), good.begin(), good.end());
        send(wire);

        Reading damaged = receive();
        EXPECT_EQ(damaged.result, 131);
        EXPECT_TRUE(damaged.untouched());
        Reading r = receive();
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.count, 3u) << "the damaged frame moved the sequence";
        EXPECT_EQ(r.bytes()[0], 0x05);
        EXPECT_EQ(receive().result, 0);
    }
}

// The count advances by the sequence difference modulo 4; the first frame after a reset counts
// from 0.
TEST_F(PassiveReception, SequenceNumbersDriveTheRunningCount) {
    struct Case {
        std::vector<unsigned> sequence;
        std::vector<unsigned> counts;
    };
    const Case cases[] = {
        {{1, 2, 3, 0}, {1, 2, 3, 4}},
        {{0, 1, 2, 3, 0, 1}, {0, 1, 2, 3, 4, 5}},
        {{1, 3}, {1, 3}},
        {{2, 2}, {2, 2}},
        {{0, 0}, {0, 0}},
        {{3, 2}, {3, 6}},
        {{1, 0}, {1, 4}},
        {{3, 0, 3}, {3, 4, 7}},
    };
    for (const Case& c : cases) {
        transport->resetData();
        for (std::size_t i = 0; i < c.sequence.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sequence row starting " << c.sequence[0] << ", frame " << i);
            send(passive_frame(7, c.sequence[i], {0x01, 0x02}));
            Reading r = receive();
            ASSERT_EQ(r.result, 1);
            EXPECT_EQ(r.count, c.counts[i]);
        }
    }
}

TEST_F(PassiveReception, AddressByteSplitsIntoAddressAndSequence) {
    struct Case {
        unsigned char addressByte;
        unsigned address;
        unsigned count;  // the sequence number, first frame after a reset
    };
    const Case cases[] = {
        {0xE5, 5, 3}, {0x85, 5, 0}, {0x3F, 31, 1}, {0xFF, 31, 3}, {0x40, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.addressByte));
        transport->resetData();
        send(data_frame(c.addressByte, 0x40, {0x01, 0x02}));
        Reading r = receive();
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.count, c.count);
    }
}

// capacity counts bytes; the result counts the whole values in the frame however many fitted.
TEST_F(PassiveReception, CapacityLimitsTheBytesCopied) {
    const Bytes five = {0x10, 0x11, 0x12, 0x13, 0x14};
    for (std::size_t capacity : {0u, 1u, 2u, 5u, 64u}) {
        SCOPED_TRACE(capacity);
        send(passive_frame(1, 0, five));
        Reading r = receive(capacity);
        EXPECT_EQ(r.result, 2);
        std::size_t copied = std::min(capacity, five.size());
        EXPECT_EQ(Bytes(r.bytes(), r.bytes() + copied), Bytes(five.begin(), five.begin() + copied));
        EXPECT_EQ(r.bytes()[copied], kUntouched);
    }
}

// A caller that wants only the address and count passes no buffer.
TEST_F(PassiveReception, NullBufferWithNoCapacityGivesAddressAndCount) {
    send(passive_frame(3, 1, {0x10, 0x11, 0x12, 0x13}));
    unsigned int address = kUnwritten;
    unsigned int count = kUnwritten;
    EXPECT_EQ(transport->readData(address, count, nullptr, 0), 2);
    EXPECT_EQ(address, 3u);
    EXPECT_EQ(count, 1u);
}

TEST_F(PassiveReception, LongestFrameFillsTheBuffer) {
    Bytes frame = passive_frame(2, 1, plain_bytes(124));
    ASSERT_EQ(frame.size(), 128u);
    send(frame);
    Reading r = receive();
    EXPECT_EQ(r.result, 62);
    EXPECT_EQ(Bytes(r.bytes(), r.bytes() + 124), plain_bytes(124));
    EXPECT_EQ(receive().result, 0);
}

// A full buffer with no end byte after its first position can never complete a frame: nothing more
// is taken in until resetData empties it.
TEST_F(PassiveReception, FullBufferWithoutEndByteWaitsForReset) {
    Bytes noEnd(128, 0x11);
    for (const Bytes& filling : {noEnd}) {
        transport->resetData();
        send(filling);
        EXPECT_EQ(receive().result, 0);
        send(passive_frame(6, 1, {0x01, 0x02}));
        EXPECT_EQ(receive().result, 0);
        EXPECT_EQ(receive().result, 0);

        transport->resetData();
        Reading r = receive();
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.address, 6u);
        EXPECT_EQ(r.count, 1u);
    }
}

TEST_F(PassiveReception, ResetDropsHeldBytesAndCount) {
    send(passive_frame(1, 2, {0x01, 0x02}));
    ASSERT_EQ(receive().count, 2u);
    Bytes frame = passive_frame(1, 3, {0x03, 0x04});
    send(Bytes(frame.begin(), frame.begin() + 3));
    EXPECT_EQ(receive().result, 0);

    // Without the reset, the held bytes would run into the next frame and break it.
    transport->resetData();
    send(passive_frame(1, 1, {0x05, 0x06}));
    Reading r = receive();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.bytes()[0], 0x05);
}

}  // namespace

// An end byte before a frame closes an empty frame, as senders that open every frame with one
// send it: skipped, like the empty frames between two end bytes, and the frames themselves come.
TEST_F(PassiveReception, EmptyFramesAreSkipped) {
    Bytes wire = {0xC0};
    Bytes first = passive_frame(3, 1, {0x01, 0x02});
    Bytes second = passive_frame(3, 2, {0x03, 0x04});
    wire.insert(wire.end(), first.begin(), first.end());
    wire.insert(wire.end(), {0xC0, 0xC0});
    wire.insert(wire.end(), second.begin(), second.end());
    send(wire);
    Reading one = receive();
    EXPECT_EQ(one.result, 1);
    EXPECT_EQ(one.count, 1u);
    Reading two = receive();
    EXPECT_EQ(two.result, 1);
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(two.bytes()[0], 0x03);
    EXPECT_EQ(receive().result, 0);
}

// Another transport's exchange discards the input waiting on the line before its request: the
// part of a frame taken in before it can never be completed, and must not swallow the next frame.
TEST_F(PassiveReception, DiscardBeforeARequestDropsAPartlyTakenFrame) {
    auto asker = openTransport();
    asker->setAnswerWindow(20000);
    Bytes cut = passive_frame(2, 1, {0x01, 0x02});
    send(Bytes(cut.begin(), cut.begin() + 3));
    ASSERT_EQ(receive().result, 0);  // held, waiting for the rest
    EXPECT_EQ(asker->transaction(reinterpret_cast<const unsigned char*>("\x05\x10"), 2, nullptr, 0), 132);

    send(passive_frame(2, 2, {0x05, 0x06}));
    Reading r = receive();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.bytes()[0], 0x05);
}

// A module that answers after its exchange gave up ("DSC"): its answer is not taken for a frame
// sent on its own, even long after the window; a frame of another module right after a failed
// exchange is.
TEST_F(PassiveReception, LateAnswerIsNoFrameOfItsOwnAndOthersStay) {
    auto asker = openTransport();
    asker->setAnswerWindow(50000);
    unsigned int address = 0, count = 0;
    unsigned short values[8];
    EXPECT_EQ(asker->transaction(reinterpret_cast<const unsigned char*>("\x05\x10"), 2, nullptr, 0), 132);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    send(data_frame(0x25, 0x10, {0x2A, 0x00}));
    EXPECT_EQ(transport->waitData(address, count, values, sizeof values, 200000), 0);
    EXPECT_EQ(transport->strayCount, 1u);

    EXPECT_EQ(asker->transaction(reinterpret_cast<const unsigned char*>("\x03\x10"), 2, nullptr, 0), 132);
    send(passive_frame(7, 1, {0x08, 0x09}));
    EXPECT_EQ(transport->waitData(address, count, values, sizeof values, 1000000), 1);
    EXPECT_EQ(address, 7u);
}
