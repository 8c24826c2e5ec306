// The transport interface: what every transport of the bus offers, whatever carries its bytes.
// Request and reply buffers, counters, settings, the trace of the last exchange, the nine command
// operations (each a request builder, one exchange and an answer reader: see operations.h), and
// the helpers of passive reception. The exchange engine is in exchange_engine.h; it and the
// blocking driver (carry, declared here) are defined in exchange.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations.h"
#include "signals.h"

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

// The kernel's RS-485 mode of a serial driver (struct serial_rs485): the UART itself drives the
// transceiver's direction from RTS. The defaults are the kernel's usual ones: RTS raised while
// sending, no delays, the receiver off while sending.
struct RS485Mode {
    bool rtsOnSend = true;           // RTS raised while a frame is sent
    bool rtsAfterSend = false;       // RTS raised after it
    bool rxDuringTx = false;         // the receiver stays on while sending
    unsigned delayBeforeSend = 0;    // ms between raising RTS and the first byte
    unsigned delayAfterSend = 0;     // ms between the last byte and lowering RTS

    bool operator==(const RS485Mode& other) const {
        return rtsOnSend == other.rtsOnSend && rtsAfterSend == other.rtsAfterSend &&
               rxDuringTx == other.rxDuringTx && delayBeforeSend == other.delayBeforeSend &&
               delayAfterSend == other.delayAfterSend;
    }
};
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
    // What an exchange raises when, with echo off, a copy of its request was followed by an answer.
    static constexpr const char* kEchoedText = "The adapter echoes requests: set echo";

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

    // Whether the adapter hears its own requests (local echo): each request's exact wire form comes
    // back before the answer, and the exchange takes it off the line first. Off unless the owner
    // sets it; with it off, a copy followed by an answer raises ErrFatal kEchoedText (see
    // ExchangeEngine).
    bool echo() const { return echoOn; }
    void setEcho(bool on) { echoOn = on; }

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
    const std::atomic<bool>* cancelFlagSet() const { return cancelFlag; }

    // The owner's policy for silent modules, which must outlive the transport; none by default.
    // With one, each command operation asks it before its request and may try again (see
    // ModulePolicy); the trace then holds every try, one after the other.
    void setPolicy(ModulePolicy* owners) { policy = owners; }

    // Takes over what an earlier transport of the same owner had: counters, trace, answer window,
    // lock timeout, echo, cancel flag and policy, and the RS-485 mode it had set, which the line
    // gets at the next turn; for a device opened again after it went away. Touches no device, so
    // an owner may call it under a lock its readers take.
    void continueFrom(const BaseRS485& earlier);

    // The RS-485 mode this transport switched the driver to, as the driver applied it; none while
    // it has not switched it (or has put it back).
    virtual std::optional<RS485Mode> rs485Mode() const { return std::nullopt; }
    // Switches the driver to RS-485 mode with these settings, or with none puts back the mode
    // found when the device was opened; waits at most waitUs for the device turn (ErrFatal
    // "Device busy" after it). A driver without the mode raises ErrFatal with its errno (ENOTTY,
    // EINVAL) and the line keeps the mode it had. Only a serial line has one: this default
    // refuses, for a line that a serial server owns.
    virtual void setRS485Mode(const std::optional<RS485Mode>& mode, long waitUs);
    // The RS-485 mode to switch the driver to at the next turn, without touching the device now.
    virtual void keepRS485Mode(const RS485Mode&) {}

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
    bool echoOn = false;
    InterruptHandler onInterrupt;
    const std::atomic<bool>* cancelFlag = nullptr;
    ModulePolicy* policy = nullptr;
};
