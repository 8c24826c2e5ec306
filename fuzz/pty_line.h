// A pseudo-terminal pair standing in for the serial line: the transport owns the terminal end, the
// fuzz target plays the bus modules on the other. Opened once and kept for the whole run.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "exchange.h"

struct PtyLine {
    int bus;       // the modules' end
    int terminal;  // a second descriptor of the transport's end, for looking at its input queue
    std::unique_ptr<RS485TTYImpl> transport;
};

inline PtyLine& pty_line() {
    static PtyLine* line = [] {
        int bus = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (bus < 0 || ::grantpt(bus) < 0 || ::unlockpt(bus) < 0) {
            std::perror("pseudo-terminal");
            std::abort();
        }
        int terminal = ::open(::ptsname(bus), O_RDWR | O_NOCTTY);
        int owned = ::open(::ptsname(bus), O_RDWR | O_NOCTTY);
        if (terminal < 0 || owned < 0) {
            std::perror("pseudo-terminal");
            std::abort();
        }
        return new PtyLine{bus, terminal, std::make_unique<RS485TTYImpl>(owned, 115)};
    }();
    return *line;
}

// Writes all of bytes to the bus end.
inline void send_all(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's own timer signal, not a fault
        if (n < 0) {
            std::perror("write to the bus end");
            std::abort();
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Bytes the transport's end has received and not yet read.
inline std::size_t queued(int terminal) {
    int n = 0;
    if (::ioctl(terminal, FIONREAD, &n) < 0) std::abort();
    return static_cast<std::size_t>(n);
}
