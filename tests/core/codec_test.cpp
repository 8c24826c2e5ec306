// The frame codec: CRC-8, SLIP decoding and request encoding.
#include "codec.h"

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

unsigned char crc_of(const Bytes& bytes) { return crc(bytes.data(), bytes.size()); }

// The expected values follow from polynomial 0x07 with a start value of 0 and no final inversion.
// Traced for 05 10: the byte 05 gives 1B, 1B ^ 10 is 0B, and 0B gives 31.
TEST(Crc, KnownAnswers) {
    const std::string check = "123456789";
    EXPECT_EQ(crc(reinterpret_cast<const unsigned char*>(check.data()), check.size()), 0xF4);
    // With length 0 the pointer must not be read, and the result is the bare start value.
    EXPECT_EQ(crc(nullptr, 0), 0x00);

    struct Case {
        Bytes raw;
        unsigned char crc;
    };
    const Case cases[] = {
        {{0x05, 0x10}, 0x31}, {{0x05, 0x10, 0x2A}, 0x41}, {{0xC0, 0xDB}, 0xE2},
        {{0x00, 0x41}, 0xC0}, {{0x00, 0x44}, 0xDB},       {{0x00}, 0x00},
    };
    for (const Case& c : cases) EXPECT_EQ(crc_of(c.raw), c.crc);
}

// The bitwise form against the register form of the same CRC, on every single byte and on frames
// built from them; and a frame followed by its own CRC checks to 0, which receivers rely on.
TEST(Crc, AgreesWithRegisterFormAndChecksToZero) {
    Bytes frame;
    for (int b = 0; b < 256; ++b) {
        Bytes one{static_cast<unsigned char>(b)};
        ASSERT_EQ(crc_of(one), reference_crc(one)) << "byte " << b;
        // The factor 37 is odd, so modulo 256 the 256 steps append every byte value exactly once:
        // 11, 48, 85 and so on.
        frame.push_back(static_cast<unsigned char>(b * 37 + 11));
        ASSERT_EQ(crc_of(frame), reference_crc(frame)) << "length " << frame.size();
        Bytes checked = frame;
        // The appended byte equals the running CRC, so their XOR is 0, and a zero register stays
        // 0.
        checked.push_back(crc_of(frame));
        ASSERT_EQ(crc_of(checked), 0x00) << "length " << frame.size();
    }
}

// DB makes the next byte special: DC becomes C0, DD becomes DB, and another plain byte stands for
// itself. A second DB only renews the escape, so DB DB DC yields the single byte C0. Decoding
// stops at C0 or after len bytes, whichever comes first, and an escape left open yields nothing.
TEST(SlipUnescape, DecodesWireBytes) {
    struct Case {
        const char* name;
        Bytes wire;
        int len;  // bytes handed to the decoder
        Bytes raw;
    };
    const Case cases[] = {
        {"data frame", {0x05, 0x10, 0x2A, 0x41, 0xC0}, 5, {0x05, 0x10, 0x2A, 0x41}},
        {"both escapes", {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0}, 6, {0xC0, 0xDB, 0xE2}},
        {"escape cut by end byte", {0xDB, 0xC0}, 2, {}},
        {"escape before a plain byte", {0xDB, 0x41, 0xDC}, 3, {0x41, 0xDC}},
        {"escape after escape", {0xDB, 0xDB, 0xDC}, 3, {0xC0}},
        {"unescaped DC and DD", {0xDC, 0xDD, 0xC0}, 3, {0xDC, 0xDD}},
        {"stops at first end byte", {0x05, 0xC0, 0x06, 0xC0}, 4, {0x05}},
        {"leading end byte", {0xC0, 0x05, 0x10}, 3, {}},
        {"length before the end byte", {0x05, 0x10, 0x2A, 0x41, 0xC0}, 3, {0x05, 0x10, 0x2A}},
        {"no end byte", {0x05, 0xDB, 0xDC}, 3, {0x05, 0xC0}},
        {"length 0", {0x05, 0xC0}, 0, {}},
        {"negative length", {0x05, 0xC0}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = c.wire;
        // The extra byte keeps out[n] valid even if nothing shrinks, and no expected result
        // contains the filler EE.
        Bytes out(c.wire.size() + 1, 0xEE);
        int n = slip_unesc(in.data(), out.data(), c.len);
        // A wrong count has to end the test here, since n bounds the iterator ranges below.
        ASSERT_EQ(n, static_cast<int>(c.raw.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.raw);
        EXPECT_EQ(out[static_cast<std::size_t>(n)], 0xEE) << "wrote past the decoded bytes";

        // In place, as both receivers decode.
        Bytes buffer = c.wire;
        // Sharing one buffer works only while the write position never passes the read position;
        // each decoded byte uses up at least one wire byte.
        ASSERT_EQ(slip_unesc(buffer.data(), buffer.data(), c.len), n);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), c.raw);
    }
}

TEST(FrameEncoding, WritesTheWireFormOfARequest) {
    struct Case {
        Bytes request;
        Bytes wire;
    };
    // The CRC is escaped like the data: 00 41 has CRC C0, which goes out as DB DC. An empty
    // request still sends its CRC 00 and the end byte.
    const Case cases[] = {
        {{0x05, 0x10}, {0x05, 0x10, 0x31, 0xC0}},
        {{0x05, 0x10, 0x2A}, {0x05, 0x10, 0x2A, 0x41, 0xC0}},
        {{0xC0, 0xDB}, {0xDB, 0xDC, 0xDB, 0xDD, 0xE2, 0xC0}},
        {{0x00, 0x41}, {0x00, 0x41, 0xDB, 0xDC, 0xC0}},
        {{0x00, 0x44}, {0x00, 0x44, 0xDB, 0xDD, 0xC0}},
        {{}, {0x00, 0xC0}},
        {{0xDC, 0xDD}, {0xDC, 0xDD, reference_crc({0xDC, 0xDD}), 0xC0}},
    };
    for (const Case& c : cases) {
        unsigned char frame[kFrameMax];
        std::size_t n = encode_frame(c.request.data(), c.request.size(), frame);
        EXPECT_EQ(Bytes(frame, frame + n), c.wire);

        // What the encoder writes, the decoder reads back as request and CRC.
        Bytes raw(frame, frame + n);
        int decoded = slip_unesc(raw.data(), raw.data(), static_cast<int>(n));
        // The extra byte is the CRC; the end byte is not decoded.
        ASSERT_EQ(decoded, static_cast<int>(c.request.size()) + 1);
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + decoded - 1), c.request);
        EXPECT_EQ(crc(raw.data(), static_cast<std::size_t>(decoded)), 0x00);
    }
}

// A frame takes at most 128 bytes on the line; the encoder refuses one more and writes nothing.
TEST(FrameEncoding, RefusesWireFormsAbove128Bytes) {
    // The last byte is chosen so that the CRC needs an escape, or does not.
    auto with_crc = [](Bytes request, bool escapedCrc) {
        for (int last = 0; last < 256; ++last) {
            request.back() = static_cast<unsigned char>(last);
            // These two values would be escaped themselves and make the wire form one byte longer
            // than the case counts on.
            if (last == 0xC0 || last == 0xDB) continue;
            unsigned char check = reference_crc(request);
            if ((check == 0xC0 || check == 0xDB) == escapedCrc) return request;
        }
        ADD_FAILURE() << "no such last byte";
        return request;
    };
    // 62 escapes take 124 wire bytes; two plain bytes, a plain CRC and the end byte make 128. The
    // last 01 is a placeholder that with_crc overwrites.
    Bytes escapes62(62, 0xDB);
    escapes62.push_back(0x01);
    escapes62.push_back(0x01);
    // Here 126 + 1 + 1 + 1 gives 129, one too many.
    Bytes escapes63(63, 0xC0);
    escapes63.push_back(0x01);

    struct Case {
        const char* name;
        Bytes request;
        std::size_t wireSize;  // 0: refused
    };
    // Plain requests need their length plus 2, or plus 3 with an escaped CRC, so 126 and 125 bytes
    // are the respective limits.
    const Case cases[] = {
        {"126 plain bytes", with_crc(plain_bytes(126), false), 128},
        {"127 plain bytes", with_crc(plain_bytes(127), false), 0},
        {"125 plain bytes, escaped CRC", with_crc(plain_bytes(125), true), 128},
        {"126 plain bytes, escaped CRC", with_crc(plain_bytes(126), true), 0},
        {"62 escapes and 2 plain bytes", with_crc(escapes62, false), 128},
        {"63 escapes and 1 plain byte", with_crc(escapes63, false), 0},
        {"128 bytes", plain_bytes(128), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The additional byte is a guard beyond the encoder's limit, checked for accepted and
        // refused requests alike.
        unsigned char frame[kFrameMax + 1];
        std::fill(std::begin(frame), std::end(frame), 0xEE);
        std::size_t n = encode_frame(c.request.data(), c.request.size(), frame);
        EXPECT_EQ(n, c.wireSize);
        if (n > 0) {
            EXPECT_EQ(Bytes(frame, frame + n), wire_form(c.request));
        } else {
            EXPECT_EQ(frame[0], 0xEE) << "a refused request was partly encoded";
        }
        EXPECT_EQ(frame[kFrameMax], 0xEE) << "wrote past the frame buffer";
    }
}

}  // namespace
