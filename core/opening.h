// Opening: a device path, or a serial server's URL, to an open, configured transport. It knows both
// carriers (serial_line.h, network.h) and sits above them, so neither carrier needs the other.
#pragma once

#include <string>

#include "transport.h"

// Turns a device path, or a serial server's URL (tcp://HOST:PORT, rfc2217://HOST:PORT), and a
// rate in kbit/s into an open, configured transport.
class RS485ImplFactory {
public:
    // onInterrupt becomes the transport's interrupt handler (BaseRS485::setInterruptHandler) from
    // its first wait on, the wait for the device while it opens.
    RS485ImplFactory(const std::string& filename, int baudrate,
                     BaseRS485::InterruptHandler onInterrupt = {});

    // Opens the device, or connects, anew on each call; the caller owns the result. Raises ErrFatal
    // (with errno EBUSY when another user kept the device for the whole lock timeout, or a server
    // turned this client away), std::invalid_argument for a malformed URL or one of another scheme
    // (before anything is connected), or a plain std::runtime_error when the file is no terminal.
    // lockTimeoutUs bounds the wait for the device while it opens (0: take it only if it is free)
    // and becomes the transport's lock timeout; a server's connection takes no device lock.
    // cancelFlag, the owner's (see BaseRS485::setCancelFlag), ends that wait with "Device is
    // closed" and becomes the transport's.
    BaseRS485* create(long lockTimeoutUs = BaseRS485::kLockTimeoutMicroseconds,
                      const std::atomic<bool>* cancelFlag = nullptr) const;
    static bool is_tty(int fd);

private:
    std::string filename;
    int baudrate;  // kbit/s
    BaseRS485::InterruptHandler onInterrupt;
};
