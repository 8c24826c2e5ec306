// The frame codec: the bytes of the bus protocol without any I/O.
//
// One exchange is one request frame from the master and one answer from a module: a data frame
// (address, command id, data, CRC-8) or a single signal byte above 0x80. Frames travel SLIP-escaped
// and closed by the end byte 0xC0; multi-byte values travel low byte first. Also the line's rate
// and the time bytes take on it. Includes nothing of the core's own.
#pragma once

#include <cstddef>
#include <cstring>

constexpr unsigned char END = 0xC0;
constexpr unsigned char ESC = 0xDB;
constexpr unsigned char ESC_END = 0xDC;
constexpr unsigned char ESC_ESC = 0xDD;

// The most bytes a frame takes on the line, in wire form, end byte included.
constexpr std::size_t kFrameMax = 128;

// CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR, computed bit by bit.
// With no final XOR, a range followed by its own CRC gives 0: receivers test frames that way.
unsigned char crc(const unsigned char* data, std::size_t len);

// Decodes at most len wire bytes up to and without the first end byte; in and out may be the same
// buffer, since the output never runs ahead of the input. Never fails: damage shows in the CRC.
int slip_unesc(unsigned char* in, unsigned char* out, int len);

// Writes the wire form of request + CRC + end byte into frame and returns its length, or 0 when it
// would not fit the kFrameMax bytes a frame may take on the line (nothing is written then).
std::size_t encode_frame(const unsigned char* request, std::size_t len, unsigned char* frame);

// Copies count bytes into a caller's buffer, which may be null when count is 0: a caller that wants
// only the outcome passes no buffer, and memcpy must not see a null pointer even for no bytes.
inline void copy_some(void* to, const void* from, std::size_t count) {
    if (count > 0) std::memcpy(to, from, count);
}

// The line's rate in bit/s for a rate in kbit/s: the nearest multiple of 115.2 kbit/s (halves to
// even) among 115200, 230400, 460800 and 921600 bit/s; 0 for any other.
long line_bits_per_second(int kbps);
// How long `bytes` bytes take on a line at bitsPerSecond, ten bits a byte (start bit, eight data
// bits, stop bit), in microseconds, rounded up.
long wire_microseconds(std::size_t bytes, long bitsPerSecond);
