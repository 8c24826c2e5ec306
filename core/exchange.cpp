#include "exchange.h"

#include "device_sharing.h"
#include "module_policy.h"
#include "network.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using outcome::DSC;
using outcome::EER;

constexpr unsigned char END = 0xC0;
constexpr unsigned char ESC = 0xDB;
constexpr unsigned char ESC_END = 0xDC;
constexpr unsigned char ESC_ESC = 0xDD;

constexpr std::size_t kFrameMax = BaseRS485::kBufferSize;  // wire form, end byte included

// CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR, computed bit by bit.
// With no final XOR, a range followed by its own CRC gives 0: receivers test frames that way.
unsigned char crc(const unsigned char* data, std::size_t len) {
    unsigned int r = 0;
    for (std::size_t i = 0; i < len; ++i) {
        r ^= data[i];
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80) ? ((r << 1) ^ 0x07) & 0xFF : (r << 1) & 0xFF;
    }
    return static_cast<unsigned char>(r);
}

// Decodes at most len wire bytes up to and without the first end byte; in and out may be the same
// buffer, since the output never runs ahead of the input. Never fails: damage shows in the CRC.
int slip_unesc(unsigned char* in, unsigned char* out, int len) {
    int stored = 0;
    bool escaped = false;
    for (int i = 0; i < len; ++i) {
        unsigned char b = in[i];
        if (b == END) break;
        if (b == ESC) {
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

// Copies count bytes into a caller's buffer, which may be null when count is 0: a caller that wants
// only the outcome passes no buffer, and memcpy must not see a null pointer even for no bytes.
void copy_some(void* to, const void* from, std::size_t count) {
    if (count > 0) std::memcpy(to, from, count);
}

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

// Writes the wire form of request + CRC + end byte into frame and returns its length, or 0 when it
// would not fit the kFrameMax bytes a frame may take on the line (nothing is written then).
std::size_t encode_frame(const unsigned char* request, std::size_t len, unsigned char* frame) {
    unsigned char check = crc(request, len);
    std::size_t wire = wire_size(check) + 1;
    for (std::size_t i = 0; i < len && wire <= kFrameMax; ++i) wire += wire_size(request[i]);
    if (wire > kFrameMax) return 0;

    unsigned char* out = frame;
    for (std::size_t i = 0; i < len; ++i) out = put_escaped(out, request[i]);
    out = put_escaped(out, check);
    *out++ = END;
    return static_cast<std::size_t>(out - frame);
}

// The system's text for an error number; safe from any thread.
std::string error_text(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

[[noreturn]] void fail_with_errno() {
    int err = errno;
    throw BaseRS485::ErrFatal(error_text(err), err);
}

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

struct timespec to_timespec(long microseconds) {
    return {microseconds / 1000000, (microseconds % 1000000) * 1000};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transport interface and command operations

BaseRS485::BaseRS485() : txCount(0), errCount(0), strayCount(0), rdTotal(0), rdSeq(0), rdFill(0) {}

BaseRS485::~BaseRS485() = default;

void BaseRS485::interrupted() {
    if (!onInterrupt) throw ErrFatal(error_text(EINTR), EINTR);
    onInterrupt();
}

void BaseRS485::wokenUp() {
    if (onInterrupt) onInterrupt();
}

void BaseRS485::checkCancelled() const {
    if (cancelFlag != nullptr && cancelFlag->load()) throw ErrFatal(kClosedText);
}

void BaseRS485::setLockTimeout(long microseconds) {
    if (microseconds < 0 || microseconds > kLongestLockTimeoutMicroseconds)
        throw ErrFatal("Unsupported lock timeout");
    lockTimeoutUs = microseconds;
}

void BaseRS485::setAnswerWindow(long microseconds) {
    // The same range a script may set; a window of 0 or less would end every exchange before an
    // answer could start, so it is refused here rather than found out after a request went out.
    if (microseconds <= 0 || microseconds > kLongestAnswerWindowMicroseconds)
        throw ErrFatal("Unsupported answer window");
    answerWindowUs = microseconds;
}

void BaseRS485::resetData() {
    rdTotal = 0;
    rdSeq = 0;
    rdFill = 0;
}

int BaseRS485::waitData(unsigned int& address, unsigned int& count, unsigned short* data,
                        std::size_t capacity, long timeoutUs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
    for (;;) {
        int n = readData(address, count, data, capacity);
        if (n > 0 && n != EER) return n;
        if (n == EER) continue;
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BaseRS485::continueFrom(const BaseRS485& earlier) {
    txCount = earlier.txCount;
    errCount = earlier.errCount;
    logstr = earlier.logstr;
    answerWindowUs = earlier.answerWindowUs;
    lockTimeoutUs = earlier.lockTimeoutUs;
    cancelFlag = earlier.cancelFlag;
    policy = earlier.policy;
}

int BaseRS485::attempt(const unsigned char* tx, std::size_t txLen, unsigned char* rx, std::size_t rxLen) {
    if (policy == nullptr || txLen == 0) return transaction(tx, txLen, rx, rxLen);
    const unsigned address = tx[0];
    const ModulePolicy::Admission admission = policy->admit(address, ExchangeEngine::now());
    if (admission == ModulePolicy::Admission::Refuse) throw Offline(*policy->offlineSince(address));
    std::string earlier;  // the traces of the tries before the last; only a retry allocates
    int outcome;
    for (int tries = 1;; ++tries) {
        outcome = transaction(tx, txLen, rx, rxLen);
        if (!policy->tryAgain(outcome, tries, admission)) break;
        earlier += logstr;
    }
    if (!earlier.empty()) logstr.insert(0, earlier);
    policy->settle(address, outcome);
    return outcome;
}

int BaseRS485::askByte(unsigned int address, AByte command) {
    const std::size_t length = build_addressed(txBuf, address, static_cast<int>(command));
    return static_cast<int>(read_answer(AnswerKind::Byte, exchange(length), rxBuf));
}

int BaseRS485::askWord(unsigned int address, AWord command) {
    const std::size_t length = build_addressed(txBuf, address, static_cast<int>(command));
    return static_cast<int>(read_answer(AnswerKind::Word, exchange(length), rxBuf));
}

int BaseRS485::askLong(unsigned int address, ALong command) {
    const std::size_t length = build_addressed(txBuf, address, static_cast<int>(command));
    return static_cast<int>(read_answer(AnswerKind::Long, exchange(length), rxBuf));
}

std::vector<unsigned char> BaseRS485::askData(unsigned int address, AData command) {
    const std::size_t length = build_addressed(txBuf, address, static_cast<int>(command));
    const long count = read_answer(AnswerKind::Data, exchange(length), rxBuf);
    return std::vector<unsigned char>(rxBuf, rxBuf + count);
}

std::vector<unsigned char> BaseRS485::askRaw(const std::vector<unsigned char>& raw) {
    const std::size_t length = build_raw(txBuf, raw.data(), raw.size());
    const long count = read_answer(AnswerKind::Raw, exchange(length), rxBuf);
    return std::vector<unsigned char>(rxBuf, rxBuf + count);
}

int BaseRS485::sendSimpleCommand(unsigned int address, SComm command) {
    const std::size_t length = build_addressed(txBuf, address, static_cast<int>(command));
    return static_cast<int>(read_answer(AnswerKind::Result, exchange(length), rxBuf));
}

int BaseRS485::sendByteCommand(unsigned int address, SByte command, char argument) {
    const std::size_t length = build_byte_command(txBuf, address, static_cast<int>(command), argument);
    return static_cast<int>(read_answer(AnswerKind::Result, exchange(length), rxBuf));
}

int BaseRS485::sendWordCommand(unsigned int address, SWord command, short argument) {
    const std::size_t length = build_word_command(txBuf, address, static_cast<int>(command), argument);
    return static_cast<int>(read_answer(AnswerKind::Result, exchange(length), rxBuf));
}

int BaseRS485::sendData(unsigned int address, SData count, const std::vector<unsigned char>& data) {
    const std::size_t length =
        build_data_command(txBuf, address, static_cast<unsigned int>(count), data.data(), data.size());
    return static_cast<int>(read_answer(AnswerKind::Result, exchange(length), rxBuf));
}

// ---------------------------------------------------------------------------------------------
// Exchange trace

// Inline, so that it is built into the callers below even where the library is compiled as
// position-independent code, which otherwise keeps every exported call a real call.
inline void BaseRS485::RS485log::put(char c) {
    if (length < sizeof text) text[length++] = c;
}

BaseRS485::RS485log::RS485log(const unsigned char* request, int count, BaseRS485* owner)
    : owner(owner) {
    put('-');
    put('>');
    put(' ');
    log(request, count);
    log("<-");
}

BaseRS485::RS485log::~RS485log() { set_logstr(owner, std::string_view(text, length)); }

void BaseRS485::RS485log::log(const std::string& word) {
    for (char c : word) put(c);
    put(' ');
}

void BaseRS485::RS485log::log(const unsigned char* bytes, int count) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        put(digits[bytes[i] >> 4]);
        put(digits[bytes[i] & 0x0F]);
        put(' ');
    }
}

void BaseRS485::RS485log::logPassedOver(const unsigned char* bytes, int count) {
    put('(');
    log(bytes, count);
    if (count > 0) --length;  // the blank after the last byte
    put(')');
    put(' ');
}

void BaseRS485::RS485log::set_logstr(BaseRS485* owner, std::string_view text) {
    owner->logstr.assign(text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// Exchange engine

int AnswerCollector::take(std::size_t k) {
    unsigned char* fresh = buf + held;
    if (held == 0) {
        std::size_t lead = 0;
        while (lead < k && fresh[lead] == END) ++lead;
        if (lead == k) return ++endOnlyReads == kFrameMax ? kOverflow : kMore;
        if (lead > 0) {
            std::memmove(fresh, fresh + lead, k - lead);
            k -= lead;
        }
    }
    auto* end = static_cast<unsigned char*>(std::memchr(fresh, END, k));
    held += k;
    if (end != nullptr) {
        closedAt = static_cast<std::size_t>(end - buf) + 1;
        // Decoding writes no further than the end byte: the bytes behind it stay as they came.
        return slip_unesc(buf, buf, static_cast<int>(closedAt));
    }
    return held == kFrameMax ? kOverflow : kMore;
}

int AnswerCollector::next() {
    std::size_t rest = held - closedAt;
    std::memmove(buf, buf + closedAt, rest);
    held = 0;
    closedAt = 0;
    return rest == 0 ? kMore : take(rest);
}

void LateAnswers::expect(const unsigned char* request, std::size_t length, long long endedAt,
                         long microseconds) {
    std::lock_guard<std::mutex> guard(lock);
    quiet = std::max(quiet, endedAt + microseconds);
    if (length < 2) return;  // names no command: only its signal can be told, by the quiet time
    const Entry fresh{{request[0], request[1]}, endedAt};
    // The same request again (one its answer would answer) takes its old place; else the place of
    // the one that ended first.
    std::size_t place = used;
    for (std::size_t i = 0; i < used; ++i) {
        if (ExchangeEngine::answers(entries[i].request, 2, fresh.request, 2)) {
            place = i;
            break;
        }
    }
    if (place == kCapacity) {
        place = 0;
        for (std::size_t i = 1; i < used; ++i)
            if (entries[i].endedAt < entries[place].endedAt) place = i;
    }
    if (place == used) ++used;
    entries[place] = fresh;
}

long long LateAnswers::quietUntil() const {
    std::lock_guard<std::mutex> guard(lock);
    return quiet;
}

bool LateAnswers::answered(const unsigned char* frame, std::size_t length, long long at) const {
    if (length < 3) return false;
    std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = 0; i < used; ++i) {
        const Entry& e = entries[i];
        if (at - e.endedAt < kReceptionMicroseconds && ExchangeEngine::answers(e.request, 2, frame, length))
            return true;
    }
    return false;
}

ExchangeEngine::ExchangeEngine(BaseRS485& owner, const unsigned char* tx, std::size_t txLen,
                               unsigned char* rx, std::size_t rxLen)
    : owner(owner), rx(rx), rxLen(rxLen), requestLength(txLen), wireLength(encode_frame(tx, txLen, wire)) {
    if (wireLength == 0) throw BaseRS485::ErrFatal("Request too long");  // before line or trace
    // Kept for the trace, which begins only once the request goes out; a driver of an event loop
    // need not keep the caller's bytes until then.
    copy_some(request, tx, txLen);
}

long long ExchangeEngine::now() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

void ExchangeEngine::begin() { trace.emplace(request, static_cast<int>(requestLength), &owner); }

void ExchangeEngine::sent(long long at) {
    ++owner.txCount;
    due = at + owner.answerWindow();
}

bool ExchangeEngine::answers(const unsigned char* request, std::size_t requestLength,
                             const unsigned char* frame, std::size_t frameLength) {
    if (requestLength < 2) return true;
    return frameLength >= 2 && (frame[0] & 0x1F) == (request[0] & 0x1F) && frame[1] == request[1];
}

void ExchangeEngine::received(std::size_t count, long long at) {
    due = at + owner.answerWindow();
    // A frame that is not this request's answer is passed over; the bytes behind it in the same
    // read may hold the answer.
    for (int length = answer.take(count); length != AnswerCollector::kMore && !done(); length = answer.next())
        conclude(length);
}

// Ends the exchange on the frame the collector closed, or passes it over.
void ExchangeEngine::conclude(int length) {
    if (length == AnswerCollector::kOverflow) return giveUp(EER);
    if (length == 1 && wire[0] > 0x80) {  // a signal carries no CRC
        trace->log(Signal::abbrev(wire[0]));
        return finish(wire[0]);
    }
    if (length < 3 || crc(wire, static_cast<std::size_t>(length)) != 0) return giveUp(EER);
    if (!answers(request, requestLength, wire, static_cast<std::size_t>(length))) {
        // Another module's answer, or the late answer of an earlier request: never this caller's.
        trace->logPassedOver(wire, length - 1);
        ++owner.strayCount;
        if (++passedOver > kMostPassedOver) giveUp(DSC);
        return;
    }
    int data = length - 3;
    copy_some(rx, wire + 2, std::min(rxLen, static_cast<std::size_t>(data)));
    trace->log(wire + 2, data);
    finish(data);
}

// Also when part of an answer has arrived.
void ExchangeEngine::expired() { giveUp(DSC); }

void ExchangeEngine::cut() {
    if (done() || !trace) return;
    trace->log("closed");
    ++owner.errCount;
    gaveUpOn = true;
    finish(DSC);  // the driver reports the close, never this outcome
}

void ExchangeEngine::giveUp(int outcome) {
    trace->log(Signal::abbrev(outcome));
    ++owner.errCount;
    gaveUpOn = true;
    finish(outcome);
}

void ExchangeEngine::finish(int outcome) {
    result = outcome;
    trace.reset();  // stored in the owner's logstr
}

// ---------------------------------------------------------------------------------------------
// Blocking driver

int BaseRS485::carry(Carrier& line, const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                     std::size_t rxLen) {
    line.checkUsable();
    ExchangeEngine exchange(*this, tx, txLen, rx, rxLen);

    // The device is this exchange's from before the request until its answer is in; the time
    // spent waiting for it is no part of the answer window.
    Carrier::Turn turn(line);
    // After an exchange of this process that had no answer, its late signal may still come: not
    // before it could have come, so that the discard below takes it.
    if (long long until = line.quietUntil(); until > ExchangeEngine::now()) {
        const struct timespec quiet = {static_cast<time_t>(until / 1000000), static_cast<long>(until % 1000000) * 1000};
        int slept;
        while ((slept = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &quiet, nullptr)) != 0) {
            if (slept != EINTR) throw ErrFatal(error_text(slept), slept);
            interrupted();
        }
    }
    line.discardInput();
    // The trace tells of requests that went to the line, not of those that never had the device.
    exchange.begin();
    // One write in practice; a signal may cut it short, and the rest must still follow.
    const unsigned char* frame = exchange.frame();
    std::size_t length = exchange.frameLength();
    while (length > 0) {
        ssize_t written = line.write(frame, length);
        if (written < 0) {
            if (errno != EINTR) fail_with_errno();
            interrupted();
            continue;
        }
        frame += written;
        length -= static_cast<std::size_t>(written);
    }
    // The answer window counts from the moment the request has left the line.
    while (line.drain() < 0) {
        if (errno != EINTR) fail_with_errno();
        interrupted();
    }
    exchange.sent(ExchangeEngine::now() + line.answerDelay(exchange.frameLength()));

    while (!exchange.done()) {
        // A handled signal neither shortens nor stretches the wait: it goes on to the deadline.
        int ready;
        while ((ready = line.waitInput(std::max(0LL, exchange.deadline() - ExchangeEngine::now()))) < 0) {
            if (errno != EINTR) fail_with_errno();
            interrupted();
        }
        if (ready == 0) {
            exchange.expired();
            break;
        }
        ssize_t k = line.read(exchange.space(), exchange.room());
        if (k < 0 && errno == EAGAIN) continue;
        if (k < 0) fail_with_errno();
        if (k == 0) throw ErrFatal("Unexpected end of file");
        exchange.received(static_cast<std::size_t>(k), ExchangeEngine::now());
    }
    if (exchange.unanswered()) line.expectLateAnswer(exchange.requestBytes(), exchange.requestSize(), answerWindow());
    return exchange.outcome();
}

// ---------------------------------------------------------------------------------------------
// Serial line

long line_bits_per_second(int kbps) {
    double bits = std::rint(kbps / 115.2) * 115200.0;
    for (long rate : {115200L, 230400L, 460800L, 921600L})
        if (bits == static_cast<double>(rate)) return rate;
    return 0;
}

long wire_microseconds(std::size_t bytes, long bitsPerSecond) {
    return static_cast<long>((static_cast<long long>(bytes) * 10 * 1000000 + bitsPerSecond - 1) / bitsPerSecond);
}

RS485ImplFactory::RS485ImplFactory(const std::string& filename, int baudrate,
                                   BaseRS485::InterruptHandler onInterrupt)
    : filename(filename), baudrate(baudrate), onInterrupt(std::move(onInterrupt)) {}

bool RS485ImplFactory::is_tty(int fd) {
    struct termios scratch;
    return ::tcgetattr(fd, &scratch) == 0;
}

BaseRS485* RS485ImplFactory::create(long lockTimeoutUs) const {
    if (is_bus_url(filename)) {
        // Kept for the owner to read back, as on a terminal; a connection waits for no lock.
        std::unique_ptr<BaseRS485> transport(new RS485NetImpl(parse_bus_url(filename), baudrate, onInterrupt));
        transport->setLockTimeout(lockTimeoutUs);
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
    auto* transport = new (std::nothrow) RS485TTYImpl(fd, baudrate, onInterrupt, filename, lockTimeoutUs);
    if (transport == nullptr) {
        ::close(fd);
        throw std::bad_alloc();
    }
    return transport;
}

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
                           long lockTimeoutUs)
    : fd(fd), openedBy(::getpid()), path(path) {
    setInterruptHandler(std::move(onInterrupt));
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
    if (::getpid() == openedBy) {
        DeviceLock turn(fd, shared, kClosePatience);
        auto& table = device_sharing::DeviceTable::instance();
        std::lock_guard<std::mutex> guard(table.lock);
        if (--shared->users == 0) {
            if (turn.held) {
                if (shared->lowLatencySet) clear_low_latency(fd);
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
    if (::getpid() != openedBy) throw ErrFatal(kForkedText);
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
    if (fd < 0 || ::getpid() != openedBy) return 0;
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

int BaseRS485::nextFrame(unsigned int& address, unsigned int& count, unsigned short* data,
                         std::size_t capacity) {
    // End bytes before a frame close empty frames (a sender may open each frame with one): skipped.
    std::size_t empty = 0;
    while (empty < rdFill && rdBuf[empty] == END) ++empty;
    if (empty > 0) {
        rdFill -= empty;
        std::memmove(rdBuf, rdBuf + empty, rdFill);
    }
    if (rdFill == 0) return 0;

    auto* end = static_cast<unsigned char*>(std::memchr(rdBuf, END, rdFill));
    if (end == nullptr) return 0;

    std::size_t frameLen = static_cast<std::size_t>(end - rdBuf) + 1;
    int n = slip_unesc(rdBuf, rxBuf, static_cast<int>(frameLen));
    // Consumed before it is tested, so a broken frame is dropped too.
    rdFill -= frameLen;
    std::memmove(rdBuf, rdBuf + frameLen, rdFill);

    if (n < 3 || crc(rxBuf, static_cast<std::size_t>(n)) != 0) return EER;
    // The late answer of an exchange that had none in its window: no frame sent on its own.
    const LateAnswers* late = lateAnswers();
    if (late != nullptr && late->answered(rxBuf, static_cast<std::size_t>(n), ExchangeEngine::now())) {
        ++strayCount;
        return 0;
    }

    address = rxBuf[0] & 0x1F;
    unsigned int seq = (rxBuf[0] >> 5) & 3;
    rdTotal += (seq - rdSeq) & 3;  // frames since the last good one, modulo 4
    rdSeq = seq;
    count = rdTotal;

    std::size_t bytes = static_cast<std::size_t>(n - 3);
    copy_some(data, rxBuf + 2, std::min(capacity, bytes));  // host byte order, low byte first here
    return static_cast<int>(bytes / 2);
}

int BaseRS485::takeArrived(unsigned int& address, unsigned int& count, unsigned short* data,
                           std::size_t capacity) {
    // Every frame held or waiting is taken in now: once its bytes are in rdBuf, poll no longer
    // sees them. Each round consumes a frame or ends, and the line delivers at most a few frames
    // per round, so this ends too.
    for (int frames = 0; frames < static_cast<int>(kBufferSize); ++frames) {
        int n = readData(address, count, data, capacity);
        if (n > 0 && n != EER) return n;
        if (n == EER) continue;
        if (rdFill > 0 && std::memchr(rdBuf, END, rdFill) != nullptr) continue;
        // A full buffer without an end byte is no frame (a frame is shorter) and would leave
        // reception deaf, with input pending for ever: dropped like a broken one.
        if (rdFill == kBufferSize) rdFill = 0;
        break;
    }
    return 0;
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

// ---------------------------------------------------------------------------------------------
// Alarm timer

std::atomic<bool> RSTimer::expired{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the alarm flag is written from a signal handler");

void RSTimer::catch_alarm(int) { expired = true; }

RSTimer::RSTimer(double seconds) {
    timer.it_interval = {0, 0};
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 4294967296.0)
        throw BaseRS485::ErrFatal("RS timer wasn't set");
    double whole = std::floor(seconds);
    double micros = std::rint((seconds - whole) * 1000000.0);
    if (micros >= 1000000.0) {  // a fraction that rounds up to a whole second
        whole += 1;
        micros -= 1000000.0;
    }
    if (whole >= 4294967296.0) throw BaseRS485::ErrFatal("RS timer wasn't set");
    timer.it_value.tv_sec = static_cast<time_t>(static_cast<std::uint32_t>(whole));
    timer.it_value.tv_usec = static_cast<suseconds_t>(static_cast<std::uint32_t>(micros));

    // The handler goes in first: an alarm that met the default action would end the process. No
    // SA_RESTART: the alarm must end a wait for the device (flock) as it ends every other wait.
    struct sigaction alarm = {};
    alarm.sa_handler = catch_alarm;
    sigemptyset(&alarm.sa_mask);
    if (::sigaction(SIGALRM, &alarm, nullptr) < 0) throw BaseRS485::ErrFatal("Handler wasn't set");
    // An earlier timer's alarm may still be due. Disarming first and clearing the flag after means
    // such an alarm has been handled, or can no longer come, by the time the flag is cleared: a
    // fresh timer never starts out expired.
    const struct itimerval disarmed = {};
    if (::setitimer(ITIMER_REAL, &disarmed, &savedTimer) < 0)
        throw BaseRS485::ErrFatal("RS timer wasn't set");
    expired = false;
    if (::setitimer(ITIMER_REAL, &timer, nullptr) < 0) throw BaseRS485::ErrFatal("RS timer wasn't set");
}

// Disarmed before the flag is cleared, for the same reason: an alarm that lands while the timer is
// being disarmed must not leave the flag set behind it.
RSTimer::~RSTimer() {
    timer = {};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    expired = false;
}
