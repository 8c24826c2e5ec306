#include "floor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

constexpr std::uint8_t kEnd = 0xC0;
constexpr int kWindowMs = 10;  // a module starts answering within 10 ms after the request has left

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Every setting the transport compares before it uses the line: flags, control characters, speeds.
bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// Closes the device that could not be set up, keeping the failing call's error.
[[noreturn]] void close_and_fail(int fd, const char* what) {
    int err = errno;
    ::close(fd);
    errno = err;
    fail(what);
}

}  // namespace

FloorLine::FloorLine(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    if (fd < 0) fail("open");
    if (::tcgetattr(fd, &saved) < 0) close_and_fail(fd, "tcgetattr");
    struct termios raw = saved;
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B115200);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VMIN] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) < 0) close_and_fail(fd, "tcsetattr");
    if (::tcgetattr(fd, &set) < 0) close_and_fail(fd, "tcgetattr");
}

FloorLine::~FloorLine() {
    ::tcsetattr(fd, TCSANOW, &saved);
    ::close(fd);
}

std::size_t FloorLine::exchange(const std::uint8_t* wire, std::size_t len) {
    if (::tcflush(fd, TCIFLUSH) < 0) fail("tcflush");
    if (::write(fd, wire, len) < 0) fail("write");
    if (::tcdrain(fd) < 0) fail("tcdrain");

    std::size_t held = 0;
    while (held < sizeof answer) {
        struct pollfd ready = {fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, kWindowMs);
        if (polled < 0) fail("poll");
        if (polled == 0) return 0;
        ssize_t k = ::read(fd, answer + held, sizeof answer - held);
        if (k < 0) fail("read");
        if (k == 0) throw std::runtime_error("read: unexpected end of file");
        auto* end = static_cast<std::uint8_t*>(std::memchr(answer + held, kEnd, static_cast<std::size_t>(k)));
        // Bytes behind the end byte (a late answer to an earlier request) are no part of this one.
        if (end != nullptr) return static_cast<std::size_t>(end - answer) + 1;
        held += static_cast<std::size_t>(k);
    }
    return held;
}

void FloorLine::takeTurn() {
    if (::flock(fd, LOCK_EX) < 0) fail("flock");
    struct termios now;
    if (::tcgetattr(fd, &now) < 0) fail("tcgetattr");
    if (!same_settings(now, set) && ::tcsetattr(fd, TCSANOW, &set) < 0) fail("tcsetattr");
}

std::size_t FloorLine::sharedExchange(const std::uint8_t* wire, std::size_t len) {
    takeTurn();
    std::size_t answered = exchange(wire, len);
    ::flock(fd, LOCK_UN);
    return answered;
}

void FloorLine::turn() {
    takeTurn();
    ::flock(fd, LOCK_UN);
}

}  // namespace bench
