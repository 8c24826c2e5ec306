#include "opening.h"

#include "network.h"
#include "serial_line.h"
#include "signals.h"

#include <memory>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

RS485ImplFactory::RS485ImplFactory(const std::string& filename, int baudrate,
                                   BaseRS485::InterruptHandler onInterrupt)
    : filename(filename), baudrate(baudrate), onInterrupt(std::move(onInterrupt)) {}

bool RS485ImplFactory::is_tty(int fd) {
    struct termios scratch;
    return ::tcgetattr(fd, &scratch) == 0;
}

BaseRS485* RS485ImplFactory::create(long lockTimeoutUs, const std::atomic<bool>* cancelFlag) const {
    if (is_bus_url(filename)) {
        // Kept for the owner to read back, as on a terminal; a connection waits for no lock.
        std::unique_ptr<BaseRS485> transport(new RS485NetImpl(parse_bus_url(filename), baudrate, onInterrupt));
        transport->setLockTimeout(lockTimeoutUs);
        transport->setCancelFlag(cancelFlag);
        return transport.release();
    }
    // Close-on-exec, as Python's own descriptors are: a program the owner starts must not keep the
    // device open after the owner has closed it.
    int fd = ::open(filename.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail_with_errno();
    if (!is_tty(fd)) {
        ::close(fd);
        throw std::runtime_error("Device file is neither tty nor legacy rs485 device");
    }
    // The constructor owns fd from its first line on and closes it if it fails; only a failed
    // allocation leaves it to us.
    auto* transport = new (std::nothrow) RS485TTYImpl(fd, baudrate, onInterrupt, filename, lockTimeoutUs, cancelFlag);
    if (transport == nullptr) {
        ::close(fd);
        throw std::bad_alloc();
    }
    return transport;
}
