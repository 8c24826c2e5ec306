/*
 * Turns a request into its wire form and back, and works out line rates and transmission times.
 * encode_frame appends the CRC, then escapes both through put_escaped; slip_unesc leaves the CRC
 * in its output for the caller to check with crc. No state is kept between calls.
 */
#include "codec.h"

#include <cmath>
#include <initializer_list>

namespace {

// Wire bytes needed for one raw byte.
std::size_t wire_size(unsigned char b) { return (b == END || b == ESC) ? 2 : 1; }

unsigned char* put_escaped(unsigned char* out, unsigned char b) {
    if (b == END) {
        *out++ = ESC;
        *out++ = ESC_END;
    } else if (b == ESC) {
        *out++ = ESC;
        *out++ = ESC_ESC;
    } else {
        *out++ = b;
    }
    return out;
}

}  // namespace

unsigned char crc(const unsigned char* data, std::size_t len) {
    unsigned int r = 0;
    for (std::size_t i = 0; i < len; ++i) {
        r ^= data[i];
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80) ? ((r << 1) ^ 0x07) & 0xFF : (r << 1) & 0xFF;
    }
    return static_cast<unsigned char>(r);
}

int slip_unesc(unsigned char* in, unsigned char* out, int len) {
    int stored = 0;
    bool escaped = false;
    for (int i = 0; i < len; ++i) {
        unsigned char b = in[i];
        if (b == END) break;
        if (b == ESC) {
            // Remembered, not stored: DB DC yields C0, while DB 41 yields plain 41.
            escaped = true;
            continue;
        }
        if (escaped && b == ESC_END) b = END;
        else if (escaped && b == ESC_ESC) b = ESC;
        escaped = false;
        out[stored++] = b;
    }
    return stored;
}

std::size_t encode_frame(const unsigned char* request, std::size_t len, unsigned char* frame) {
    unsigned char check = crc(request, len);
    std::size_t wire = wire_size(check) + 1;
    // Sized before anything is written, so an oversized request leaves frame untouched.
    for (std::size_t i = 0; i < len && wire <= kFrameMax; ++i) wire += wire_size(request[i]);
    if (wire > kFrameMax) return 0;

    unsigned char* out = frame;
    for (std::size_t i = 0; i < len; ++i) out = put_escaped(out, request[i]);
    out = put_escaped(out, check);
    *out++ = END;
    return static_cast<std::size_t>(out - frame);
}

long line_bits_per_second(int kbps) {
    // For example, 500 gives 4.34, rounds to 4 and matches 460800; 300 rounds to 3, and 345600
    // matches nothing.
    double bits = std::rint(kbps / 115.2) * 115200.0;
    for (long rate : {115200L, 230400L, 460800L, 921600L})
        if (bits == static_cast<double>(rate)) return rate;
    return 0;
}

long wire_microseconds(std::size_t bytes, long bitsPerSecond) {
    // bitsPerSecond must not be 0. One byte at 115200 takes 86.8, returned as 87.
    return static_cast<long>((static_cast<long long>(bytes) * 10 * 1000000 + bitsPerSecond - 1) / bitsPerSecond);
}
