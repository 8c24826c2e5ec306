#include "serial_line.h"

#include "codec.h"
#include "process.h"
#include "device_sharing.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The line speed for a rate in kbit/s, or B0.
speed_t line_speed(int kbps) {
    switch (line_bits_per_second(kbps)) {
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

// How long closing waits for the device's other users. A program that keeps the device locked must
// not hang a close; the line is then left as it is rather than changed under another user's turn.
constexpr std::chrono::milliseconds kClosePatience{2000};

// How long a wait for frames goes on before it gives the interrupt handler its turn.
constexpr std::chrono::milliseconds kWaitSlice{50};

bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
           ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// USB adapters hold received bytes for their latency timer (16 ms on FTDI chips) unless the driver
// is in low-latency mode, which would make every answer miss the 10 ms window. Drivers without the
// request (a pseudo-terminal, for one) are used as they are. True when this call switched it on.
bool set_low_latency(int fd) {
    struct serial_struct serial;
    if (::ioctl(fd, TIOCGSERIAL, &serial) < 0 || (serial.flags & ASYNC_LOW_LATENCY)) return false;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void clear_low_latency(int fd) {
    struct serial_struct serial;
    if (::ioctl(fd, TIOCGSERIAL, &serial) < 0) return;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &serial);
}

// The flags of struct serial_rs485 that RS485Mode names; the others (bus termination, addressing)
// stay as the driver had them.
constexpr std::uint32_t kRS485ModeFlags = SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;

struct serial_rs485 rs485_settings(const RS485Mode& mode, const struct serial_rs485& found) {
    struct serial_rs485 settings = found;
    settings.flags &= ~kRS485ModeFlags;
    settings.flags |= SER_RS485_ENABLED;
    if (mode.rtsOnSend) settings.flags |= SER_RS485_RTS_ON_SEND;
    if (mode.rtsAfterSend) settings.flags |= SER_RS485_RTS_AFTER_SEND;
    if (mode.rxDuringTx) settings.flags |= SER_RS485_RX_DURING_TX;
    settings.delay_rts_before_send = mode.delayBeforeSend;
    settings.delay_rts_after_send = mode.delayAfterSend;
    return settings;
}

RS485Mode rs485_mode_of(const struct serial_rs485& settings) {
    RS485Mode mode;
    mode.rtsOnSend = settings.flags & SER_RS485_RTS_ON_SEND;
    mode.rtsAfterSend = settings.flags & SER_RS485_RTS_AFTER_SEND;
    mode.rxDuringTx = settings.flags & SER_RS485_RX_DURING_TX;
    mode.delayBeforeSend = settings.delay_rts_before_send;
    mode.delayAfterSend = settings.delay_rts_after_send;
    return mode;
}

bool same_rs485(const struct serial_rs485& a, const struct serial_rs485& b) {
    return a.flags == b.flags && a.delay_rts_before_send == b.delay_rts_before_send &&
           a.delay_rts_after_send == b.delay_rts_after_send;
}

// TIOCSRS485 copies the settings it applied back into its argument: the caller's stay as given.
int set_rs485(int fd, struct serial_rs485 settings) { return ::ioctl(fd, TIOCSRS485, &settings); }

struct timespec to_timespec(long microseconds) {
    return {microseconds / 1000000, (microseconds % 1000000) * 1000};
}

}  // namespace

// One turn on the device: an exclusive flock(2) on the open device, released when this goes. flock
// rather than a POSIX record lock because it belongs to the open file description: two transports
// of one process exclude each other just as two processes do, and closing some other descriptor of
// the device does not drop it. Programs that claim a serial port exclusively use it as well.
class RS485TTYImpl::DeviceLock {
public:
    // Waits for the device up to the transport's lock timeout, raising ErrFatal (EBUSY) with the
    // holder's name when it passes. A signal during the wait goes to the transport's interrupt
    // handler; the owner's cancel flag ends it.
    explicit DeviceLock(RS485TTYImpl& line) : DeviceLock(line, wait_until(line.lockTimeout())) {
        if (!held) line.failBusy();
    }

    // The same, until `deadline`: held tells whether the turn came.
    DeviceLock(RS485TTYImpl& line, device_sharing::Clock::time_point deadline)
        : fd(line.fd), shared(line.shared) {
        refuseOwnTurn();
        auto lock = device_sharing::wait_for_lock(fd, deadline, [&](device_sharing::Wake wake) {
            // A signal may land between two tries of the lock, or together with a wake-up, and
            // not be told apart: the handler hears of every wake-up, so that none is missed.
            if (wake == device_sharing::Wake::Signal)
                line.interrupted();
            else
                line.wokenUp();
            line.checkCancelled();
        });
        if (lock == device_sharing::LockWait::Failed) fail_with_errno();
        take(lock == device_sharing::LockWait::Held);
    }

    // Waits at most `patience`, deaf to signals; for closing, which raises nothing. Closing may
    // drop the device's entry while it holds the turn, and runs no handler meanwhile: the entry
    // only tells whether this thread holds the device already.
    DeviceLock(int fd, device_sharing::SharedDevice* shared, std::chrono::milliseconds patience)
        : fd(fd), shared(shared) {
        if (ownTurn()) return;
        this->shared = nullptr;
        auto deadline = device_sharing::Clock::now() + patience;
        take(device_sharing::wait_for_lock(fd, deadline, [](device_sharing::Wake) {}) ==
             device_sharing::LockWait::Held);
    }

    ~DeviceLock() {
        if (!held) return;
        if (shared != nullptr) shared->holder = std::thread::id();
        ::flock(fd, LOCK_UN);
    }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    bool held = false;

private:
    static device_sharing::Clock::time_point wait_until(long microseconds) {
        return device_sharing::Clock::now() + std::chrono::microseconds(microseconds);
    }

    // This thread holds the device already, through another transport: a signal handler or a hook
    // that runs inside an exchange and calls another object on the same device. Waiting would be
    // waiting for itself.
    bool ownTurn() const {
        return shared != nullptr && shared->holder.load() == std::this_thread::get_id();
    }
    void refuseOwnTurn() const {
        if (ownTurn())
            throw std::runtime_error("reentrant call: this thread's own exchange holds the device");
    }

    void take(bool got) {
        held = got;
        if (held && shared != nullptr) shared->holder = std::this_thread::get_id();
    }

    int fd;
    device_sharing::SharedDevice* shared;
};

RS485TTYImpl::RS485TTYImpl(int fd, int baudrate, InterruptHandler onInterrupt, const std::string& path,
                           long lockTimeoutUs, const std::atomic<bool>* cancelFlag)
    : fd(fd), openedBy(current_process()), path(path) {
    setInterruptHandler(std::move(onInterrupt));
    setCancelFlag(cancelFlag);
    try {
        setLockTimeout(lockTimeoutUs);
        configure(baudrate);
    } catch (...) {
        ::close(fd);  // the exception already holds the failing call's error text
        throw;
    }
}

void RS485TTYImpl::configure(int baudrate) {
    if (::fcntl(fd, F_SETFL, 0) < 0) fail_with_errno();
    struct stat status;
    if (::fstat(fd, &status) < 0) fail_with_errno();
    device = status.st_rdev;
    speed_t speed = line_speed(baudrate);
    if (speed == B0) throw ErrFatal("Unsupported exchange rate");
    bitsPerSecond = line_bits_per_second(baudrate);

    auto& table = device_sharing::DeviceTable::instance();
    {
        // Opening a device that this thread's own exchange holds, from a signal handler, say.
        std::lock_guard<std::mutex> guard(table.lock);
        auto entry = table.byNumber.find(device);
        if (entry != table.byNumber.end() && entry->second.holder.load() == std::this_thread::get_id())
            throw std::runtime_error("reentrant call: this thread's own exchange holds the device");
    }
    // Changing the line is a turn on it like an exchange: never in the middle of another user's.
    DeviceLock turn(*this);
    std::lock_guard<std::mutex> guard(table.lock);
    auto entry = table.byNumber.find(device);
    bool first = entry == table.byNumber.end();
    if (first) {
        struct termios found;
        if (::tcgetattr(fd, &found) < 0) fail_with_errno();
        entry = table.byNumber.emplace(std::piecewise_construct, std::forward_as_tuple(device),
                                       std::forward_as_tuple(found))
                    .first;
        // Drivers without the mode (USB adapters, a pseudo-terminal) answer ENOTTY.
        entry->second.rs485Known = ::ioctl(fd, TIOCGRS485, &entry->second.rs485Found) == 0;
    }
    try {
        savedTermios = entry->second.found;
        // Start from what was found, so settings not named here (stop bits, parity) stay.
        struct termios raw = savedTermios;
        ::cfmakeraw(&raw);
        if (::cfsetspeed(&raw, speed) < 0) throw ErrFatal("Unsupported exchange rate");
        raw.c_cflag |= CLOCAL | CREAD;
        // The bus knows no flow control. Hardware flow control found on the line would hold every
        // request until a converter raised CTS, which RS-485 converters do not drive; software flow
        // control would put XOFF bytes on the bus or stop at 0x13 in a frame.
        raw.c_cflag &= ~CRTSCTS;
        raw.c_iflag &= ~(IXON | IXOFF | IXANY);
        // read() never waits: answers are awaited with poll, and passive reception must not block.
        raw.c_cc[VTIME] = 0;
        raw.c_cc[VMIN] = 0;
        if (::tcsetattr(fd, TCSANOW, &raw) < 0) fail_with_errno();
        // Kept as the driver reports them back, so that comparing with the line finds no change
        // where the driver adjusted a setting of its own accord.
        if (::tcgetattr(fd, &lineSettings) < 0) lineSettings = raw;
    } catch (...) {
        if (first) table.byNumber.erase(entry);
        throw;
    }
    ++entry->second.users;
    if (first) entry->second.lowLatencySet = set_low_latency(fd);
    shared = &entry->second;
    discardsSeen = shared->discards;
}

bool RS485TTYImpl::close() {
    if (fd < 0) return restored;
    // In a forked child the line, the lock and the table's entry are the parent's, which still
    // uses them: only the child's own descriptor goes.
    if (current_process() == openedBy) {
        DeviceLock turn(fd, shared, kClosePatience);
        auto& table = device_sharing::DeviceTable::instance();
        std::lock_guard<std::mutex> guard(table.lock);
        if (--shared->users == 0) {
            if (turn.held) {
                if (shared->lowLatencySet) clear_low_latency(fd);
                if (shared->rs485Changed && shared->rs485Known) set_rs485(fd, shared->rs485Found);
                ::tcsetattr(fd, TCSANOW, &shared->found);
            }
            restored = turn.held;
            table.byNumber.erase(device);
        }
        shared = nullptr;
    }
    ::close(fd);
    fd = -1;
    return restored;
}

RS485TTYImpl::~RS485TTYImpl() { close(); }

void RS485TTYImpl::checkUsable() const {
    if (fd < 0) throw ErrFatal(kClosedText);
    if (current_process() != openedBy) throw ErrFatal(kForkedText);
}

// The whole lock timeout passed while another user kept the device.
void RS485TTYImpl::failBusy() const {
    std::string holder = device_sharing::lock_holder(fd);
    throw ErrFatal("Device busy: " + (path.empty() ? std::string("the device") : path) + " held by " +
                       (holder.empty() ? std::string("another program") : holder),
                   EBUSY);
}

std::string RS485TTYImpl::protocol() { return "SLIP/TTY"; }

// Another user of the device (an object opened at another rate, or one that put back what it had
// found when it closed) may have changed the line since this transport's last exchange.
void RS485TTYImpl::applyLineSettings() {
    struct termios now;
    if (::tcgetattr(fd, &now) < 0) fail_with_errno();
    if (!same_settings(now, lineSettings) && ::tcsetattr(fd, TCSANOW, &lineSettings) < 0)
        fail_with_errno();
    applyRS485Mode();
}

// Only a transport that set the mode looks, at one ioctl a turn; the others leave it as they find it.
void RS485TTYImpl::applyRS485Mode() {
    if (!rs485Applied) return;
    struct serial_rs485 now;
    if (::ioctl(fd, TIOCGRS485, &now) < 0) failNoRS485Mode(errno);
    if (same_rs485(now, *rs485Applied)) return;
    if (set_rs485(fd, *rs485Applied) < 0) failNoRS485Mode(errno);
    shared->rs485Changed = true;
    if (!rs485Pending) return;
    // Kept as the driver applied it, as a script's setting is.
    if (::ioctl(fd, TIOCGRS485, &now) < 0) fail_with_errno();
    rs485Applied = now;
    rs485Pending = false;
}

// A device opened again after it went away gets the mode the earlier transport had set.
void RS485TTYImpl::keepRS485Mode(const RS485Mode& mode) {
    struct serial_rs485 found {};
    if (shared->rs485Known) found = shared->rs485Found;
    rs485Applied = rs485_settings(mode, found);
    rs485Pending = true;
}

std::optional<RS485Mode> RS485TTYImpl::rs485Mode() const {
    if (!rs485Applied) return std::nullopt;
    return rs485_mode_of(*rs485Applied);
}

void RS485TTYImpl::setRS485Mode(const std::optional<RS485Mode>& mode, long waitUs) {
    checkUsable();
    DeviceLock turn(*this, device_sharing::Clock::now() + std::chrono::microseconds(waitUs));
    if (!turn.held) failBusy();
    if (!mode) {
        if (rs485Applied && shared->rs485Known && set_rs485(fd, shared->rs485Found) < 0) fail_with_errno();
        rs485Applied.reset();
        return;
    }
    struct serial_rs485 before;
    if (::ioctl(fd, TIOCGRS485, &before) < 0) failNoRS485Mode(errno);
    if (!shared->rs485Known) {  // the driver could not say at open
        shared->rs485Found = before;
        shared->rs485Known = true;
    }
    if (set_rs485(fd, rs485_settings(*mode, shared->rs485Found)) < 0) failNoRS485Mode(errno);
    shared->rs485Changed = true;
    struct serial_rs485 applied;
    if (::ioctl(fd, TIOCGRS485, &applied) < 0) {
        int error = errno;
        set_rs485(fd, before);  // nothing half-applied
        errno = error;
        fail_with_errno();
    }
    rs485Applied = applied;
}

// ENOTTY: the driver has no rs485_config (USB serial drivers, a pseudo-terminal); EINVAL: it
// refuses the request.
void RS485TTYImpl::failNoRS485Mode(int error) const {
    if (error != ENOTTY && error != EINVAL) {
        errno = error;
        fail_with_errno();
    }
    throw ErrFatal("no RS-485 mode in the driver of " + (path.empty() ? std::string("the device") : path) +
                       ": USB adapters turn the line themselves (leave rs485 unset)",
                   error);
}

bool RS485TTYImpl::takeTurn(bool wait) {
    if (wait) {
        DeviceLock lock(*this);
        applyLineSettings();
        lock.held = false;  // kept until releaseTurn
        return true;
    }
    // Held by this thread through another transport (another object of the same event loop): busy,
    // as for any other user, rather than a reentrant call.
    if (shared->holder.load() == std::this_thread::get_id()) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return false;
        fail_with_errno();
    }
    shared->holder = std::this_thread::get_id();
    try {
        applyLineSettings();
    } catch (...) {
        releaseTurn();
        throw;
    }
    return true;
}

void RS485TTYImpl::passTurn(std::thread::id thread) { shared->holder = thread; }

void RS485TTYImpl::releaseTurn() {
    if (fd < 0) return;  // closed meanwhile (a device that went away): the lock went with it
    shared->holder = std::thread::id();
    ::flock(fd, LOCK_UN);
}

void RS485TTYImpl::discardInput() {
    if (::tcflush(fd, TCIFLUSH) < 0) fail_with_errno();
    ++shared->discards;
    dropStaleFrame();
}

void RS485TTYImpl::expectLateAnswer(const unsigned char* request, std::size_t length, long microseconds) {
    shared->late.expect(request, length, ExchangeEngine::now(), microseconds);
}

long long RS485TTYImpl::quietUntil() const { return shared->late.quietUntil(); }

const LateAnswers* RS485TTYImpl::lateAnswers() const { return shared != nullptr ? &shared->late : nullptr; }

ssize_t RS485TTYImpl::write(const unsigned char* bytes, std::size_t length) {
    return ::write(fd, bytes, length);
}

int RS485TTYImpl::drain() { return ::tcdrain(fd); }

int RS485TTYImpl::queuedOutput() {
    int queued = 0;
    return ::ioctl(fd, TIOCOUTQ, &queued) < 0 ? -1 : queued;
}

// Ten bits a byte: start bit, eight data bits, stop bit.
long RS485TTYImpl::wireMicroseconds(std::size_t bytes) const {
    return wire_microseconds(bytes, bitsPerSecond);
}

int RS485TTYImpl::waitInput(long timeoutUs) {
    struct pollfd ready = {fd, POLLIN, 0};
    struct timespec left = to_timespec(timeoutUs);
    return ::ppoll(&ready, 1, &left, nullptr);
}

ssize_t RS485TTYImpl::read(unsigned char* into, std::size_t room) { return ::read(fd, into, room); }

int RS485TTYImpl::transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                              std::size_t rxLen) {
    return carry(*this, tx, txLen, rx, rxLen);
}

// ---------------------------------------------------------------------------------------------
// Passive reception

void RS485TTYImpl::dropStaleFrame() {
    std::uint32_t discards = shared->discards;
    if (discards == discardsSeen) return;
    rdFill = 0;
    discardsSeen = discards;
}

int RS485TTYImpl::readData(unsigned int& address, unsigned int& count, unsigned short* data,
                           std::size_t capacity) {
    // Never the parent's line from a forked child, nor a closed one.
    if (fd < 0 || current_process() != openedBy) return 0;
    dropStaleFrame();
    // Take in what has arrived without waiting; stop once more than a short frame's worth is held.
    for (;;) {
        ssize_t k = ::read(fd, rdBuf + rdFill, kBufferSize - rdFill);
        if (k <= 0) break;
        rdFill += static_cast<std::size_t>(k);
        if (rdFill > 32) break;
    }
    return nextFrame(address, count, data, capacity);
}


int RS485TTYImpl::waitData(unsigned int& address, unsigned int& count, unsigned short* data,
                           std::size_t capacity, long timeoutUs) {
    checkUsable();
    const auto deadline = device_sharing::Clock::now() + std::chrono::microseconds(timeoutUs);
    for (;;) {
        {
            // The wait for the device counts against the timeout too: 0 looks only if it is free.
            DeviceLock turn(*this, deadline);
            if (turn.held) {
                // Received at this transport's rate, whatever another user of the device set.
                applyLineSettings();
                int n = takeArrived(address, count, data, capacity);
                if (n > 0) return n;
            }
        }
        auto left = deadline - device_sharing::Clock::now();
        if (left <= device_sharing::Clock::duration::zero()) return 0;
        // Only waits for input; the bytes are read above, with the device held. In slices, so
        // that a close can end a long wait.
        auto slice = std::min<device_sharing::Clock::duration>(left, kWaitSlice);
        struct timespec span = to_timespec(
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(slice).count()));
        struct pollfd ready = {fd, POLLIN, 0};
        int polled = ::ppoll(&ready, 1, &span, nullptr);
        if (polled < 0) {
            if (errno != EINTR) fail_with_errno();
            interrupted();
        }
        checkCancelled();
    }
}

