// Wire forms of frames, built independently of the library: the expected side of the line tests.
#pragma once

#include <vector>

// CRC-8 with polynomial 0x07, initial value 0, no reflection and no final XOR, in the 16-bit
// register form: each byte enters the low half, the message is followed by eight zero bits.
inline unsigned char reference_crc(const std::vector<unsigned char>& bytes) {
    unsigned int r = 0;
    auto shift_byte = [&r] {
        for (int bit = 0; bit < 8; ++bit) r = ((r & 0x8000) ? (r << 1) ^ 0x0700 : r << 1) & 0xFFFF;
    };
    for (unsigned char b : bytes) {
        r |= b;
        shift_byte();
    }
    shift_byte();
    return static_cast<unsigned char>(r >> 8);
}

// The raw bytes with their CRC appended, escaped, closed by one end byte.
inline std::vector<unsigned char> wire_form(std::vector<unsigned char> raw) {
    raw.push_back(reference_crc(raw));
    std::vector<unsigned char> wire;
    for (unsigned char b : raw) {
        if (b == 0xC0) {
            wire.insert(wire.end(), {0xDB, 0xDC});
        } else if (b == 0xDB) {
            wire.insert(wire.end(), {0xDB, 0xDD});
        } else {
            wire.push_back(b);
        }
    }
    wire.push_back(0xC0);
    return wire;
}

// A module's data frame: address byte, command id, data.
inline std::vector<unsigned char> data_frame(unsigned char address, unsigned char command,
                                             const std::vector<unsigned char>& data) {
    std::vector<unsigned char> raw{address, command};
    raw.insert(raw.end(), data.begin(), data.end());
    return wire_form(raw);
}

// `count` bytes that never need an escape: 0x01, 0x02, ... wrapping below 0xC0.
inline std::vector<unsigned char> plain_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(1 + i % 0xBF);
    return bytes;
}

// Two pieces of the line one after the other, as one read may bring them.
inline std::vector<unsigned char> cat(std::vector<unsigned char> first, const std::vector<unsigned char>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}
