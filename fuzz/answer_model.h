// What a stream of answer bytes must come to, worked out the plain way from the whole stream at
// once. The fuzz targets hold the transport's piecewise handling of the line against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace model {

constexpr std::uint8_t kEnd = 0xC0;
constexpr std::uint8_t kEsc = 0xDB;
constexpr std::size_t kFrameMax = 128;  // wire bytes of one frame, end byte included
constexpr int kEER = 131;
constexpr int kDSC = 132;

// CRC-8/SMBUS by the textbook procedure: a 16-bit register, each byte put into its low half and
// shifted out through polynomial 0x07, then eight more shifts.
inline std::uint8_t crc8(const std::uint8_t* data, std::size_t len) {
    unsigned int r = 0;
    auto shift8 = [&r] {
        for (int i = 0; i < 8; ++i) r = ((r & 0x8000) ? (r << 1) ^ 0x0700 : r << 1) & 0xFFFF;
    };
    for (std::size_t i = 0; i < len; ++i) {
        r |= data[i];
        shift8();
    }
    shift8();
    return static_cast<std::uint8_t>(r >> 8);
}

// SLIP decoding of wire bytes up to the first end byte.
inline std::vector<std::uint8_t> unslip(const std::uint8_t* wire, std::size_t len) {
    std::vector<std::uint8_t> raw;
    for (std::size_t i = 0; i < len && wire[i] != kEnd; ++i) {
        if (wire[i] == kEsc) continue;
        bool escaped = i > 0 && wire[i - 1] == kEsc;
        if (escaped && wire[i] == 0xDC) raw.push_back(kEnd);
        else if (escaped && wire[i] == 0xDD) raw.push_back(kEsc);
        else raw.push_back(wire[i]);
    }
    return raw;
}

enum class Collected { kFrame, kOverflow, kIncomplete };

struct Answer {
    Collected kind;
    std::vector<std::uint8_t> raw;  // the decoded frame, for kFrame
    std::size_t used = 0;           // stream bytes up to and with its end byte, for kFrame
};

// End bytes in front of an answer are dropped; the answer is the next 128 bytes at most, and it is
// complete when an end byte stands among them.
inline Answer collect(const std::uint8_t* stream, std::size_t size) {
    std::size_t start = 0;
    while (start < size && stream[start] == kEnd) ++start;
    const std::uint8_t* body = stream + start;
    std::size_t held = std::min(size - start, kFrameMax);
    const std::uint8_t* end = std::find(body, body + held, kEnd);
    if (end != body + held)
        return {Collected::kFrame, unslip(body, static_cast<std::size_t>(end - body) + 1),
                start + static_cast<std::size_t>(end - body) + 1};
    return {held == kFrameMax ? Collected::kOverflow : Collected::kIncomplete, {}};
}

// The outcome of an exchange: a data length with its bytes, or a signal code.
struct Outcome {
    int code;
    std::vector<std::uint8_t> data;
};

inline Outcome outcome(const Answer& answer) {
    if (answer.kind == Collected::kOverflow) return {kEER, {}};
    if (answer.kind == Collected::kIncomplete) return {kDSC, {}};
    const std::vector<std::uint8_t>& raw = answer.raw;
    if (raw.size() == 1 && raw[0] > 0x80) return {raw[0], {}};
    if (raw.size() < 3 || crc8(raw.data(), raw.size() - 1) != raw.back()) return {kEER, {}};
    return {static_cast<int>(raw.size()) - 3, {raw.begin() + 2, raw.end() - 1}};
}

// A request's answer among the frames of a stream: a good data frame of another module (address
// bits 0-4) or another command id is passed over, and the frames behind it are looked at; the
// 17th frame passed over ends the exchange without an answer.
constexpr std::size_t kMostPassedOver = 16;

struct Exchange {
    Outcome outcome;
    std::vector<std::vector<std::uint8_t>> passedOver;  // each without its CRC
    bool signal = false;                                // the answer is a module's one-byte signal
};

inline Exchange exchange(const std::uint8_t* stream, std::size_t size, std::uint8_t address, std::uint8_t command) {
    Exchange result;
    std::size_t at = 0;
    for (;;) {
        Answer answer = collect(stream + at, size - at);
        result.outcome = outcome(answer);
        const std::vector<std::uint8_t>& raw = answer.raw;
        result.signal = answer.kind == Collected::kFrame && raw.size() == 1 && raw[0] > 0x80;
        bool good = answer.kind == Collected::kFrame && result.outcome.code < 128;
        if (!good || ((raw[0] & 0x1F) == (address & 0x1F) && raw[1] == command)) return result;
        result.passedOver.emplace_back(raw.begin(), raw.end() - 1);
        if (result.passedOver.size() > kMostPassedOver) {
            result.outcome = {kDSC, {}};
            return result;
        }
        at += answer.used;
    }
}

}  // namespace model
