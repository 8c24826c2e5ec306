// The floor of one exchange: only the system calls that an exchange cannot do without, made on a
// line set up as the transport sets it up, with the request's wire form prepared beforehand. No
// CRC, no decoding, no trace: whatever an exchange costs above this is the library's own cost.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class FloorLine {
public:
    // Opens the device and puts it in raw mode at 115200 bit/s with non-blocking reads, as the
    // transport does; the destructor restores the settings it found and closes the device.
    // Raises std::system_error.
    explicit FloorLine(const std::string& path);
    ~FloorLine();
    FloorLine(const FloorLine&) = delete;
    FloorLine& operator=(const FloorLine&) = delete;

    // Discards stale input, writes the wire frame in one call, waits until it has left the line,
    // then waits up to 10 ms at a time and reads until an end byte arrives. Returns the length of
    // the answer up to and with its end byte (128 when none came in 128 bytes), or 0 when nothing
    // came within a window (the no-answer exchange).
    std::size_t exchange(const std::uint8_t* wire, std::size_t len);

    // The same exchange taking its turn on the device as the transport does, shared or not: an
    // exclusive flock around it, and the line's settings read and compared with the ones set
    // (never different here, so never set again). The floor of the module's exchange.
    std::size_t sharedExchange(const std::uint8_t* wire, std::size_t len);
    // Only what sharing adds to an exchange: the lock taken, the settings checked, the lock given up.
    void turn();

private:
    void takeTurn();

    int fd;
    struct termios saved;
    struct termios set;
    std::uint8_t answer[128];
};

}  // namespace bench
