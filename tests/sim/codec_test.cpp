// The simulator's own codec against the published CRC-8/SMBUS check value and the worked frame
// examples of the line protocol (the same rows pin the core's codec in tests/core).
#include <gtest/gtest.h>

#include <vector>

#include "varnsim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SimCodec, CrcCheckValueAndSelfCheck) {
    const char* digits = "123456789";
    EXPECT_EQ(varnsim::crc8(reinterpret_cast<const std::uint8_t*>(digits), 9), 0xF4);
    EXPECT_EQ(varnsim::crc8(nullptr, 0), 0x00);
    Bytes r{0x05, 0x10, 0x2A};
    r.push_back(varnsim::crc8(r.data(), r.size()));
    EXPECT_EQ(varnsim::crc8(r.data(), r.size()), 0x00);
}

struct WorkedExample {
    Bytes raw;
    std::uint8_t crc;
    Bytes wire;
};

TEST(SimCodec, WorkedExamples) {
    const WorkedExample rows[] = {
        {{0x05, 0x10}, 0x31, {0x05, 0x10, 0x31, 0xC0}},
        {{0x05, 0x10, 0x2A}, 0x41, {0x05, 0x10, 0x2A, 0x41, 0xC0}},
        {{0xC0, 0xDB}, 0xE2, {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0}},
        {{0x00, 0x41}, 0xC0, {0x00, 0x41, 0xDB, 0xDC, 0xC0}},
        {{0x00, 0x44}, 0xDB, {0x00, 0x44, 0xDB, 0xDD, 0xC0}},
        {{}, 0x00, {0x00, 0xC0}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(varnsim::crc8(row.raw.data(), row.raw.size()), row.crc);
        EXPECT_EQ(varnsim::frameWire(row.raw), row.wire);
        // And back: the decoder restores raw bytes and CRC.
        Bytes out(row.wire.size());
        std::size_t n = varnsim::slipDecode(row.wire.data(), row.wire.size(), out.data());
        Bytes expect = row.raw;
        expect.push_back(row.crc);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expect);
    }
    EXPECT_EQ(varnsim::dataFrameWire(0x05, 0x10, {0x2A}), (Bytes{0x05, 0x10, 0x2A, 0x41, 0xC0}));
}

TEST(SimCodec, DecoderEdgeCases) {
    struct Row {
        Bytes wire;
        Bytes raw;
    } rows[] = {
        {{0xDB, 0xC0}, {}},                  // a dangling escape before the end byte
        {{0xDB, 0x41, 0xDC}, {0x41, 0xDC}},  // an escape before a plain byte is dropped
        {{0xDB, 0xDB, 0xDC}, {0xC0}},
        {{0xDC, 0xDD, 0xC0}, {0xDC, 0xDD}},        // unescaped 0xDC and 0xDD stand for themselves
        {{0x05, 0x10, 0xC0, 0x99}, {0x05, 0x10}},  // stops at the end byte
    };
    for (const auto& row : rows) {
        Bytes buf = row.wire;
        std::size_t n = varnsim::slipDecode(buf.data(), buf.size(), buf.data());  // in place
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), row.raw);
    }
}

TEST(SimCodec, SignalNames) {
    EXPECT_EQ(varnsim::signalCode("ACK"), 135);
    EXPECT_EQ(varnsim::signalCode("NOD"), 165);
    EXPECT_EQ(varnsim::signalCode("ACN"), 180);
    EXPECT_EQ(varnsim::signalCode("ACY"), 195);
    EXPECT_EQ(varnsim::signalCode("ACW"), 210);
    EXPECT_EQ(varnsim::signalCode("DSC"), 132);
    EXPECT_EQ(varnsim::signalCode("NAK"), 150);
    EXPECT_EQ(varnsim::signalCode("COL"), 134);
    EXPECT_EQ(varnsim::signalCode("UND"), 144);
    EXPECT_EQ(varnsim::signalCode("EER"), 131);
    EXPECT_EQ(varnsim::signalCode("129"), 129);
    EXPECT_EQ(varnsim::signalCode("255"), 255);
    EXPECT_EQ(varnsim::signalCode("128"), -1);
    EXPECT_EQ(varnsim::signalCode("256"), -1);
    EXPECT_EQ(varnsim::signalCode("ack"), -1);
    EXPECT_EQ(varnsim::signalCode(""), -1);
    EXPECT_STREQ(varnsim::signalName(210), "ACW");
    EXPECT_STREQ(varnsim::signalName(200), "");
}

}  // namespace
