// The exchange engine and what it runs with: the trace of an exchange, the Carrier seam (how bytes
// leave and arrive on one line), answer collection, the record of late answers, and the engine
// itself. The blocking driver that runs the engine over a carrier is BaseRS485::carry
// (exchange.cpp); an event loop's driver runs the same engine.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "transport.h"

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
    // What became of the request's own copy, an adapter's echo: "-> 05 10 <= echo <- 2a ". Before
    // anything else of the answer is logged it takes the place of the "<- " that opens it.
    // A frame that came instead of the copy is shown in parentheses before the "<- ".
    void logEcho(const char* verdict, const unsigned char* frame = nullptr, int count = 0);
    static void set_logstr(BaseRS485* owner, std::string_view text);

private:
    void put(char c);

    // "-> ", 128 request bytes, "<- ", and at most 128 answer bytes, three characters each.
    char text[3 + 3 * kBufferSize + 3 + 3 * kBufferSize];
    std::size_t length = 0;
    std::size_t answerStart = 0;  // just behind the "<- " that opens the answer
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
    // The wire bytes of the frame an end byte just closed, its end byte included (end bytes before
    // it not counted): with its decoded bytes, it tells an exact copy of a frame apart from one
    // that only decodes the same.
    std::size_t closedLength() const { return closedAt; }
    // Bytes held of a frame that no end byte has closed yet: at the start of the buffer, as they came.
    std::size_t partLength() const { return held - closedAt; }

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
//
// An adapter that hears itself (local echo) hands back each request's wire form before the answer.
// With the owner's echo on, the first frame must be that exact copy and is taken off the line; a
// first frame that differs (a damaged copy, or two talkers at once) ends the exchange in COL, and
// nothing at all within the window in DSC, traced "<= no echo". With echo off, a copy is also a
// well-formed answer (no data, or a raw request's own bytes): an answer identical to the request
// is held for one more window, and another answer behind it (or a broken one) raises ErrFatal
// kEchoedText rather than hand the copy over as data; alone, or followed by a second identical
// frame (the same data either way), it is the answer.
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
    // Whether a whole frame is the exact copy of the request's wire form.
    bool isCopy(int length) const;
    // The request as given, without CRC or framing.
    const unsigned char* requestBytes() const { return request; }
    std::size_t requestSize() const { return requestLength; }

private:
    void conclude(int length);
    void takeCopy(int length);
    void takeHeldCopy();
    // `length` as the collector gave it for the frame behind the copy; 0 for part of one.
    [[noreturn]] void echoed(int length);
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
    // With echo on, the copy of the request must come first and is taken off the line.
    bool copyAwaited;
    // With echo off, an answer identical to the request is held for one window: another answer
    // behind it shows that it was the adapter's echo.
    bool copyHeld = false;
    std::optional<BaseRS485::RS485log> trace;
};
