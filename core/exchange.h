// The exchange core of pyvarn: the signal catalogue, the error types, the abstract transport with
// its command operations, and the serial-line transport that speaks the bus protocol.
//
// One exchange is one request frame from the master and one answer from a module: a data frame
// (address, command id, data, CRC-8) or a single signal byte above 0x80. Frames travel SLIP-escaped
// and closed by the end byte 0xC0; multi-byte values travel low byte first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "operations.h"
#include "signals.h"

#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>

namespace device_sharing {
struct SharedDevice;
}

// Command ids, one type per operation (A: ask, S: send): -128..255, a negative id sent as its
// unsigned byte (-1 as 0xFF). For SData the value is the number of data bytes, sent in the
// command-id position.
enum class AByte : int {};
enum class AWord : int {};
enum class ALong : int {};
enum class AData : int {};
enum class SComm : int {};
enum class SByte : int {};
enum class SWord : int {};
enum class SData : int {};

class Carrier;
class ModulePolicy;
class LateAnswers;

// The abstract transport: request and reply buffers, counters, the trace of the last exchange, and
// the nine command operations, each exactly one call of transaction(). One transport serves one
// operation at a time.
class BaseRS485 {
public:
    using ErrSignal = exchange_errors::ErrSignal;
    using ErrFatal = exchange_errors::ErrFatal;
    using Offline = exchange_errors::Offline;
    using ErrDriver = exchange_errors::ErrDriver;
    class RS485log;

    // Request, reply and passive-reception buffers, and the longest frame on the line in wire form.
    static constexpr std::size_t kBufferSize = kRequestCapacity;
    // How long a module may take to start its answer, and between two pieces of it.
    static constexpr long kAnswerWindowMicroseconds = 10000;
    // The longest answer window an owner may set.
    static constexpr long kLongestAnswerWindowMicroseconds = 10000000;
    // How long a call waits for a device that another user holds: a little longer than the longest
    // exchange (the longest window, plus a whole request's time on the line at the lowest rate).
    static constexpr long kLockTimeoutMicroseconds = 10500000;
    // The longest lock timeout an owner may set: an hour.
    static constexpr long kLongestLockTimeoutMicroseconds = 3600L * 1000000;
    // What every call of a closed transport raises, and of one a forked child inherited.
    static constexpr const char* kClosedText = "Device is closed";
    static constexpr const char* kForkedText = "Device was opened in the parent process";

    BaseRS485();
    BaseRS485(const BaseRS485&) = delete;
    BaseRS485& operator=(const BaseRS485&) = delete;

    // One exchange: sends the txLen request bytes (without CRC or framing) and returns 0..127, the
    // number of data bytes of a data answer (the first min(result, rxLen) of them are put in rx),
    // or 129..255, a signal code: a module's one-byte answer, 131 for a broken or overlong answer,
    // 132 for no answer. A failed system call raises ErrFatal.
    virtual int transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                            std::size_t rxLen) = 0;
    virtual ~BaseRS485() = 0;
    // How this transport's bytes leave and arrive, for a driver that runs exchanges itself (an
    // event loop's); null for a transport with no carrier. Owned by the transport.
    virtual Carrier* carrier() { return nullptr; }
    virtual std::string protocol() = 0;
    // Puts the line back as it was found and closes the device now, rather than when the transport
    // is deleted; later calls raise ErrFatal "Device is closed". False when the line could not be
    // put back because another user kept the device for all the time closing waits (2 s): the line
    // is then left as it is, never changed under another user's turn. Closed either way; again,
    // returns what the first call returned.
    virtual bool close() { return true; }
    // Passive reception of one frame that a module sent on its own; never blocks, raises nothing.
    // Returns 0 (no frame, or one with under two data bytes), 131 (a broken frame was dropped) or
    // the number of whole 16-bit values in the frame. capacity counts bytes.
    virtual int readData(unsigned int& address, unsigned int& count, unsigned short* data,
                         std::size_t capacity) = 0;
    virtual void resetData();
    // Waits up to timeoutUs microseconds (0: not at all) for one good frame that a module sent on
    // its own and returns the number of its whole 16-bit values, as readData does; 0 when none came
    // in time. Broken frames, and frames without a whole value, are skipped. This default only
    // looks again every millisecond; a transport that can wait for input does better.
    virtual int waitData(unsigned int& address, unsigned int& count, unsigned short* data,
                         std::size_t capacity, long timeoutUs);

    // An address outside 0..255 or a command id outside -128..255 raises std::invalid_argument
    // (check_field) before anything is sent.
    int askByte(unsigned int address, AByte command);                 // 0..255
    int askWord(unsigned int address, AWord command);                 // 0..65535, low byte first
    int askLong(unsigned int address, ALong command);                 // signed 24 bits, low byte first
    std::vector<unsigned char> askData(unsigned int address, AData command);  // up to 31 bytes
    std::vector<unsigned char> askRaw(const std::vector<unsigned char>& raw);  // raw: address, command, payload
    // The send operations return 0 when the command was done, 1 when the module is busy.
    int sendSimpleCommand(unsigned int address, SComm command);
    int sendByteCommand(unsigned int address, SByte command, char argument);
    int sendWordCommand(unsigned int address, SWord command, short argument);
    int sendData(unsigned int address, SData count, const std::vector<unsigned char>& data);

    // The answer window in microseconds: how long each wait for an answer, or for the next piece of
    // one, may last. 10 ms unless the owner sets another: more than 0 and at most 10 s, else
    // ErrFatal "Unsupported answer window" and the window in force stays.
    long answerWindow() const { return answerWindowUs; }
    void setAnswerWindow(long microseconds);

    // How long, in microseconds, a call waits for the device while another user holds it: 10.5 s
    // unless the owner sets another, from 0 (no waiting) to an hour, else ErrFatal "Unsupported
    // lock timeout". When it passes, the call raises ErrFatal with errno EBUSY, naming the device
    // and its holder.
    long lockTimeout() const { return lockTimeoutUs; }
    void setLockTimeout(long microseconds);

    // What an exchange does when a signal interrupts one of its waits (for the device, for the
    // request to leave, for the answer). Without a handler the exchange ends in ErrFatal with the
    // system's text, "Interrupted system call". A handler either returns, and the wait goes on for
    // what is left of it as if no signal had come, or throws, and the exchange ends with that
    // exception once the device is free again. While an exchange waits for the device, the handler
    // is also called about every 50 ms, signal or not, so that a signal that landed between two tries of
    // the lock is not missed; a handler that only acts on what it finds pending is unaffected.
    using InterruptHandler = std::function<void()>;
    void setInterruptHandler(InterruptHandler handler) { onInterrupt = std::move(handler); }

    // A flag of the owner's, which must outlive the transport, that ends the long waits (for the
    // device, for frames a module sends on its own) within about 50 ms once it is set: they raise ErrFatal
    // "Device is closed". For closing the transport while another thread waits on it. The answer
    // window of an exchange whose request went out is not cut short.
    void setCancelFlag(const std::atomic<bool>* flag) { cancelFlag = flag; }

    // The owner's policy for silent modules, which must outlive the transport; none by default.
    // With one, each command operation asks it before its request and may try again (see
    // ModulePolicy); the trace then holds every try, one after the other.
    void setPolicy(ModulePolicy* owners) { policy = owners; }

    // Takes over what an earlier transport of the same owner had: counters, trace, answer window,
    // lock timeout, cancel flag and policy; for a device opened again after it went away.
    void continueFrom(const BaseRS485& earlier);

    // Called by a transport whose wait a signal interrupted (errno EINTR): runs the handler, or
    // raises ErrFatal when there is none.
    void interrupted();
    // Called by a transport every so often during a long wait: raises ErrFatal "Device is closed"
    // once the owner's cancel flag is set.
    void checkCancelled() const;
    // Called by a transport at each periodic wake-up of a wait for the device: runs the handler,
    // if there is one.
    void wokenUp();

    // With the device held: takes in every frame that has arrived and returns the first good one's
    // number of whole 16-bit values, as readData does, or 0 when none is whole yet. Broken frames,
    // and frames without a whole value, are skipped; a full buffer without an end byte is dropped.
    virtual int takeArrived(unsigned int& address, unsigned int& count, unsigned short* data,
                            std::size_t capacity);

    // Kept for the transport's owner; the system never reads them back. Both counters wrap at 2^32.
    std::uint32_t txCount;   // requests written and drained
    std::uint32_t errCount;  // exchanges the transport ended with 131 or 132 itself
    // Good data frames that were not the answer of the request they came after (another module's
    // address or another command id), passed over by exchanges, and late answers that reception
    // dropped.
    std::uint32_t strayCount;
    std::string logstr;      // trace of the most recent exchange, e.g. "-> 05 10 <- 2a "

protected:
    // The blocking driver: one exchange run by the exchange engine over `line`, waiting in the
    // calling thread for the device, for the request to leave and for the answer.
    int carry(Carrier& line, const unsigned char* tx, std::size_t txLen, unsigned char* rx,
              std::size_t rxLen);
    // The late answers that passive reception must not take for frames sent on their own; none
    // where the transport keeps no record.
    virtual const LateAnswers* lateAnswers() const { return nullptr; }
    // Takes the first frame out of what passive reception holds in rdBuf, and returns as readData
    // does; a late answer (lateAnswers()) counts as no frame.
    int nextFrame(unsigned int& address, unsigned int& count, unsigned short* data, std::size_t capacity);

    unsigned char txBuf[kBufferSize];
    unsigned char rxBuf[kBufferSize];
    unsigned char rdBuf[kBufferSize];
    std::uint32_t rdTotal;  // running frame count of passive reception
    std::uint32_t rdSeq;    // sequence number (0..3) of the last good passive frame
    std::size_t rdFill;     // bytes held in rdBuf

private:
    // The operation's request, built into txBuf, exchanged: the outcome, its data in rxBuf.
    int exchange(std::size_t length) { return attempt(txBuf, length, rxBuf, kBufferSize); }
    // One call's exchange: transaction(), under the owner's policy when there is one.
    int attempt(const unsigned char* tx, std::size_t txLen, unsigned char* rx, std::size_t rxLen);
    long answerWindowUs = kAnswerWindowMicroseconds;
    long lockTimeoutUs = kLockTimeoutMicroseconds;
    InterruptHandler onInterrupt;
    const std::atomic<bool>* cancelFlag = nullptr;
    ModulePolicy* policy = nullptr;
};

// Builds the one-line trace of an exchange and stores it in the owner's logstr when it goes out of
// scope, however the exchange ends. Works in a fixed buffer: the only allocation is logstr growing.
class BaseRS485::RS485log {
public:
    RS485log(const unsigned char* request, int count, BaseRS485* owner);
    ~RS485log();
    RS485log(const RS485log&) = delete;
    RS485log& operator=(const RS485log&) = delete;

    void log(const std::string& word);               // the word and a blank
    void log(const unsigned char* bytes, int count);  // each byte as two lowercase hex digits and a blank
    void logPassedOver(const unsigned char* bytes, int count);  // the same in parentheses: "(05 10 2a) "
    static void set_logstr(BaseRS485* owner, std::string_view text);

private:
    void put(char c);

    // "-> ", 128 request bytes, "<- ", and at most 128 answer bytes, three characters each.
    char text[3 + 3 * kBufferSize + 3 + 3 * kBufferSize];
    std::size_t length = 0;
    BaseRS485* owner;
};

// How bytes leave and arrive on one line: the only part of an exchange that differs between a
// terminal and a socket. The exchange engine never calls it; the drivers do. The turn and the
// discard raise ErrFatal; the byte calls are thin and report failure as the system does (-1 and
// errno, EINTR included), so that each driver decides how to wait and what a signal means. A carrier without a device lock or line settings
// (a socket) takes its turn at once; "discard stale input" then means draining what is queued.
class Carrier {
public:
    virtual ~Carrier() = default;

    // The descriptor an event loop watches for input (and for room to write).
    virtual int descriptor() const = 0;
    // Takes the device turn: exclusive use of the line against every other user, in this process
    // or another, and this carrier's line settings applied again where another user changed them.
    // With wait, waits as long as the transport allows (a signal goes to its interrupt handler)
    // and returns true; without, returns false at once when another user holds the device.
    // Raises ErrFatal when the turn cannot be had.
    virtual bool takeTurn(bool wait) = 0;
    virtual void releaseTurn() = 0;
    // The turn that this thread took now belongs to `thread`, the one that runs the exchange (an
    // event loop's, after a helper thread waited for the device): a call of that thread on the same
    // device is then a reentrant call, refused at once, rather than a wait for itself.
    virtual void passTurn(std::thread::id thread) { (void)thread; }
    // Raises ErrFatal when the carrier cannot be used now: closed, or inherited through a fork.
    virtual void checkUsable() const = 0;
    // Drops input that arrived before the request: stale bytes of an earlier answer. Raises
    // ErrFatal when it fails.
    virtual void discardInput() = 0;
    // The exchange of `request` ended without a usable answer (no answer, or a broken one): its
    // answer may still come within `microseconds`. Kept for the line's later requests (see
    // LateAnswers) from every user of this process.
    virtual void expectLateAnswer(const unsigned char* request, std::size_t length, long microseconds) = 0;
    // Before when no request may be written: a signal that arrives until then is taken for the
    // late answer of an exchange that ended without one (a signal names no request) and is
    // discarded with the stale input.
    virtual long long quietUntil() const = 0;
    virtual ssize_t write(const unsigned char* bytes, std::size_t length) = 0;
    // Blocks until everything written has left the line.
    virtual int drain() = 0;
    // Bytes written that have not left yet (without blocking), or -1.
    virtual int queuedOutput() = 0;
    // How long `bytes` bytes take on the line at its rate, in microseconds (0 where unknown).
    virtual long wireMicroseconds(std::size_t bytes) const = 0;
    // How much later than the moment drain() returns the request leaves the line and its answer
    // can show here, in microseconds: 0 for a line of this machine; for one reached over a network,
    // the request's time on the far line and the round trip. The answer window counts from then.
    virtual long answerDelay(std::size_t frameBytes) const {
        (void)frameBytes;
        return 0;
    }
    // Blocks up to timeoutUs for input: > 0 when some is ready, 0 when none came in time, -1.
    virtual int waitInput(long timeoutUs) = 0;
    // Reads what has arrived, without waiting for more. -1 with errno EAGAIN when what arrived
    // carried nothing for the line (a network carrier's own commands): wait again.
    virtual ssize_t read(unsigned char* into, std::size_t room) = 0;

    // The turn for one scope, waited for.
    class Turn {
    public:
        explicit Turn(Carrier& line) : line(line) { line.takeTurn(true); }
        ~Turn() { line.releaseTurn(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Carrier& line;
    };
};

// Collects one answer in a buffer of kBufferSize bytes: leading end bytes dropped, up to that many
// bytes, until an end byte closes it. Every read adds at least one byte or drops end bytes only; at
// most kBufferSize reads of the second kind are taken, so a line that keeps sending end bytes
// cannot hold the exchange, while a whole frame behind a few end bytes still comes through a byte
// at a time.
class AnswerCollector {
public:
    explicit AnswerCollector(unsigned char* buffer) : buf(buffer) {}

    unsigned char* space() { return buf + held; }
    std::size_t room() const { return BaseRS485::kBufferSize - held; }

    static constexpr int kMore = -1;      // no end byte yet, room for more
    static constexpr int kOverflow = -2;  // the buffer is full without an end byte
    // Takes the k bytes just read into space(). Returns the decoded length of the answer once an
    // end byte closed it (bytes behind that end byte are kept for next()), or kMore, or kOverflow.
    int take(std::size_t k);
    // Drops the frame that an end byte closed and takes the bytes that came behind it as if they
    // had just been read; kMore when there are none.
    int next();

private:
    unsigned char* buf;
    std::size_t held = 0;
    std::size_t closedAt = 0;  // the closed frame's wire bytes, its end byte included
    std::size_t endOnlyReads = 0;
};

// The requests of this process on one line that ended without a usable answer, for as long as
// their answers may still come. The next request waits until one answer window after the last of
// them ended, so that a late signal, which names no request, arrives before it and goes with the
// stale input; reception drops a data frame that answers one of the last kCapacity of them within
// kReceptionMicroseconds of its end. Safe from any thread.
class LateAnswers {
public:
    static constexpr std::size_t kCapacity = 64;
    static constexpr long long kReceptionMicroseconds = 1000000;

    // The exchange of `request` ended at endedAt; its answer may come until endedAt + microseconds.
    void expect(const unsigned char* request, std::size_t length, long long endedAt, long microseconds);
    long long quietUntil() const;
    // A good data frame (address, command id, data, CRC) that answers one of the requests, read at `at`.
    bool answered(const unsigned char* frame, std::size_t length, long long at) const;

private:
    struct Entry {
        unsigned char request[2];  // address and command id
        long long endedAt;
    };
    mutable std::mutex lock;
    Entry entries[kCapacity] = {};
    std::size_t used = 0;
    long long quiet = 0;
};

// One exchange's rules on the wire, without I/O (sans-I/O): it encodes the request, is fed the
// answer's bytes and the time, says how long to wait, and classifies the answer into the outcome
// transaction() returns. It counts the exchange, and traces it into the owner's logstr from
// begin() on; the trace is stored when the exchange ends or the engine goes, however it ends. A driver (the
// blocking one in BaseRS485::carry, an event loop's) moves the bytes; both run these same steps.
// Times are microseconds on CLOCK_MONOTONIC (ExchangeEngine::now()).
class ExchangeEngine {
public:
    // Encodes the request; raises ErrFatal "Request too long" before anything is touched.
    ExchangeEngine(BaseRS485& owner, const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                   std::size_t rxLen);
    ExchangeEngine(const ExchangeEngine&) = delete;
    ExchangeEngine& operator=(const ExchangeEngine&) = delete;

    static long long now();
    // Whether a good data frame (decoded, CRC included) answers the request: the same address in
    // bits 0-4 (the sequence bits 5-6 and bit 7 are not compared) and the same command id. A
    // request shorter than two bytes names no command: every frame answers it.
    static bool answers(const unsigned char* request, std::size_t requestLength, const unsigned char* frame,
                        std::size_t frameLength);
    // At most this many frames of others are passed over in one exchange; the next ends it in DSC,
    // so that a line that keeps talking cannot hold the exchange.
    static constexpr int kMostPassedOver = 16;

    // What to send: the request's wire form.
    const unsigned char* frame() const { return wire; }
    std::size_t frameLength() const { return wireLength; }
    // The exchange starts: traced from here on. Before this, it can still be dropped with nothing
    // sent; after it, it runs to its end.
    void begin();
    bool begun() const { return trace.has_value() || done(); }
    // The request has left the line at `at`: counted, and the answer window starts.
    void sent(long long at);
    // Until when to wait for input; each piece of the answer opens a new window.
    long long deadline() const { return due; }
    // Where the next read puts its bytes, and how many fit.
    unsigned char* space() { return answer.space(); }
    std::size_t room() const { return answer.room(); }
    // `count` bytes were read into space() at `at`. A driver that read 0 bytes where input was
    // reported ready has met the end of the line and ends the exchange itself.
    void received(std::size_t count, long long at);
    // The deadline passed without input: the module did not answer, or stopped.
    void expired();
    // The owner closed the device, or the driver that moved the bytes went away, before the
    // exchange ended: counted as failed and traced "closed", and whatever still comes is late.
    void cut();
    bool done() const { return result >= 0; }
    // Ended by the engine itself (DSC, EER) rather than by a whole answer: the rest may still come.
    bool unanswered() const { return gaveUpOn; }
    // 0..127 data bytes (copied to rx) or a signal code; see BaseRS485::transaction.
    int outcome() const { return result; }
    // The request as given, without CRC or framing.
    const unsigned char* requestBytes() const { return request; }
    std::size_t requestSize() const { return requestLength; }

private:
    void conclude(int length);
    void finish(int outcome);
    void giveUp(int outcome);

    BaseRS485& owner;
    unsigned char* rx;
    std::size_t rxLen;
    unsigned char request[BaseRS485::kBufferSize];  // as given, for the trace
    std::size_t requestLength;
    // The request's wire form first, then the answer as it is collected.
    unsigned char wire[BaseRS485::kBufferSize];
    std::size_t wireLength;
    AnswerCollector answer{wire};
    long long due = 0;
    int result = -1;
    int passedOver = 0;
    bool gaveUpOn = false;
    std::optional<BaseRS485::RS485log> trace;
};

// The serial-line transport. Owns the device descriptor.
//
// Every user of one device, in this process or another, takes turns on it: each exchange holds an
// exclusive flock(2) on the open device from the flush before its request to the end of its
// answer, and applies its own line settings again when another user changed them meanwhile.
// Opening and closing change the line too and take the same lock; nothing changes the line without
// it. Within one process the settings found before the first transport opened a device are put
// back when the last one closes it. A transport belongs to the process that opened it: in a forked
// child every call raises ErrFatal "Device was opened in the parent process", and closing it there
// only closes the child's descriptor, leaving the parent's line, lock and settings alone.
class RS485TTYImpl : public BaseRS485, private Carrier {
public:
    // Takes ownership of fd (closed on every failure) and puts the line in raw mode at the rate
    // chosen from baudrate, in kbit/s: 115200, 230400, 460800 or 921600 bit/s, 8 data bits, no
    // flow control. onInterrupt serves the wait for the device here already (see
    // setInterruptHandler); path names the device in errors; lockTimeoutUs bounds the wait for the
    // device here already (see setLockTimeout).
    RS485TTYImpl(int fd, int baudrate, InterruptHandler onInterrupt = {}, const std::string& path = "",
                 long lockTimeoutUs = kLockTimeoutMicroseconds);
    ~RS485TTYImpl() override;

    int transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                    std::size_t rxLen) override;
    std::string protocol() override;
    bool close() override;
    int readData(unsigned int& address, unsigned int& count, unsigned short* data,
                 std::size_t capacity) override;
    // Reads from the line only while it holds the device, so it never takes bytes of another
    // user's answer; waits for input without it.
    int waitData(unsigned int& address, unsigned int& count, unsigned short* data, std::size_t capacity,
                 long timeoutUs) override;
    Carrier* carrier() override { return this; }

private:
    class DeviceLock;
    void configure(int baudrate);
    void checkUsable() const override;
    [[noreturn]] void failBusy() const;
    void applyLineSettings();
    void dropStaleFrame();  // a partly taken frame whose bytes a discard cut off

    // The terminal carrier: flock(2) turns, termios settings, the kernel's queues.
    int descriptor() const override { return fd; }
    bool takeTurn(bool wait) override;
    void releaseTurn() override;
    void passTurn(std::thread::id thread) override;
    // Stale input, and a frame partly taken in, of every transport of this process on the device.
    void discardInput() override;
    void expectLateAnswer(const unsigned char* request, std::size_t length, long microseconds) override;
    long long quietUntil() const override;
    const LateAnswers* lateAnswers() const override;
    ssize_t write(const unsigned char* bytes, std::size_t length) override;
    int drain() override;
    int queuedOutput() override;
    long wireMicroseconds(std::size_t bytes) const override;
    int waitInput(long timeoutUs) override;
    ssize_t read(unsigned char* into, std::size_t room) override;

    // The settings found on the device before this process opened it.
    struct termios savedTermios;
    // This transport's own settings, as the driver reported them back once they were applied.
    struct termios lineSettings;
    int fd;
    pid_t openedBy;  // the process that opened the device; a forked child does not own it
    std::string path;
    dev_t device = 0;  // the device's number: transports on one device share its found settings
    device_sharing::SharedDevice* shared = nullptr;  // this process's entry for the device
    std::uint32_t discardsSeen = 0;  // the device's discard count when rdBuf was last filled
    bool restored = true;            // what close() returned
    long bitsPerSecond = 0;
};

// The line's rate in bit/s for a rate in kbit/s: the nearest multiple of 115.2 kbit/s (halves to
// even) among 115200, 230400, 460800 and 921600 bit/s; 0 for any other.
long line_bits_per_second(int kbps);
// How long `bytes` bytes take on a line at bitsPerSecond, ten bits a byte (start bit, eight data
// bits, stop bit), in microseconds, rounded up.
long wire_microseconds(std::size_t bytes, long bitsPerSecond);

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
    BaseRS485* create(long lockTimeoutUs = BaseRS485::kLockTimeoutMicroseconds) const;
    static bool is_tty(int fd);

private:
    std::string filename;
    int baudrate;  // kbit/s
    BaseRS485::InterruptHandler onInterrupt;
};

// A one-shot alarm on the process's real-time interval timer. While one lives it owns that timer
// and the SIGALRM handler of the whole process; destroying it disarms the alarm.
class RSTimer {
public:
    // Arms an alarm `seconds` from now, at microsecond resolution. A negative, non-finite or too
    // long duration (2^32 s or more) raises ErrFatal "RS timer wasn't set" and arms nothing.
    explicit RSTimer(double seconds);
    ~RSTimer();
    RSTimer(const RSTimer&) = delete;
    RSTimer& operator=(const RSTimer&) = delete;

    // This timer's setting as armed.
    const struct itimerval& setting() const { return timer; }

    // Set by the SIGALRM handler, cleared by construction and destruction.
    static std::atomic<bool> expired;
    static void catch_alarm(int);

private:
    struct itimerval savedTimer;
    struct itimerval timer;
};
