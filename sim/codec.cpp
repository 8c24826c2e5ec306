// The simulator's peer-side codec: CRC-8, SLIP framing and the signal catalogue, written apart
// from the core's so that the tests compare two implementations.
#include <algorithm>

#include "varnsim.h"

namespace varnsim {

// ---- Codec -----------------------------------------------------------------------------------

std::uint8_t crc8(const std::uint8_t* data, std::size_t len) noexcept {
    // Table-free and written apart from the core's, so the tests compare two implementations.
    std::uint8_t r = 0;
    // The most significant bit goes first, with polynomial 0x07 and a zero start, so empty input
    // gives 0. For the single byte 0x01, seven shifts reach 0x80, and the eighth drops the top bit
    // and leaves 0x07.
    for (std::size_t i = 0; i < len; ++i) {
        r = static_cast<std::uint8_t>(r ^ data[i]);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : (r << 1));
    }
    return r;
}

// The caller must give out room for 2 * len + 1 bytes, since each byte may double and a closing
// kEnd follows. Even len 0 writes that one byte.
std::size_t slipEncode(const std::uint8_t* raw, std::size_t len, std::uint8_t* out) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (raw[i] == kEnd) {
            out[n++] = kEsc;
            out[n++] = kEscEnd;
        } else if (raw[i] == kEsc) {
            out[n++] = kEsc;
            out[n++] = kEscEsc;
        } else {
            out[n++] = raw[i];
        }
    }
    out[n++] = kEnd;
    return n;
}

std::size_t slipDecode(const std::uint8_t* wire, std::size_t len, std::uint8_t* out) noexcept {
    std::size_t n = 0;
    bool esc = false;
    // The test is on the wire byte, so a kEnd restored from an escape pair is stored as data and
    // does not stop the loop. A kEnd in first place yields 0 bytes.
    for (std::size_t i = 0; i < len && wire[i] != kEnd; ++i) {
        std::uint8_t b = wire[i];
        if (b == kEsc) {
            esc = true;
            continue;
        }
        if (esc && b == kEscEnd)
            b = kEnd;
        else if (esc && b == kEscEsc)
            b = kEsc;
        esc = false;
        out[n++] = b;
    }
    return n;
}

std::vector<std::uint8_t> frameWire(const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> withCrc(raw);
    withCrc.push_back(crc8(raw.data(), raw.size()));
    // Sized for the worst case, with each byte escaped plus the end byte, then cut to the length
    // that slipEncode reports.
    std::vector<std::uint8_t> out(2 * withCrc.size() + 1);
    out.resize(slipEncode(withCrc.data(), withCrc.size(), out.data()));
    return out;
}

std::vector<std::uint8_t> dataFrameWire(std::uint8_t address, std::uint8_t command,
                                        const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> raw(data.size() + 2);
    raw[0] = address;
    raw[1] = command;
    std::copy(data.begin(), data.end(), raw.begin() + 2);
    return frameWire(raw);
}

namespace {

struct SignalName {
    const char* name;
    int code;
};
constexpr SignalName kSignals[] = {{"ACK", 135}, {"NOD", 165}, {"ACN", 180}, {"ACY", 195}, {"ACW", 210},
                                   {"DSC", 132}, {"NAK", 150}, {"COL", 134}, {"UND", 144}, {"EER", 131}};

}  // namespace

int signalCode(std::string_view text) noexcept {
    for (const auto& s : kSignals)
        if (text == s.name) return s.code;
    // Names are matched exactly first; what is left may only be a decimal code. With at most three
    // digits v cannot pass 999, so it cannot overflow.
    if (text.empty() || text.size() > 3) return -1;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return (v >= 129 && v <= 255) ? v : -1;
}

const char* signalName(int code) noexcept {
    for (const auto& s : kSignals)
        if (s.code == code) return s.name;
    return "";
}

}  // namespace varnsim
