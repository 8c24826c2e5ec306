// varnsim: a bus simulator that plays the modules on the other end of a pyvarn line. It serves a
// pseudo-terminal: a client (the core's RS485TTYImpl, a script) opens the slave path and talks to
// it as to a serial line with bus modules behind it.
//
// The simulator has its own peer-side codec (CRC-8/SMBUS and SLIP), independent of the core's, so
// that the tests cross-check two implementations. Frames follow the line protocol: a request is
// address, command id, payload, CRC-8, SLIP-escaped and closed by one end byte 0xC0; an answer is a
// data frame (address, command id, data, CRC-8) or one signal byte above 0x80; multi-byte values
// travel low byte first; no frame is longer than 128 bytes in wire form.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnsim {

// ---- Peer-side codec -------------------------------------------------------------------------

constexpr std::uint8_t kEnd = 0xC0;
constexpr std::uint8_t kEsc = 0xDB;
constexpr std::uint8_t kEscEnd = 0xDC;
constexpr std::uint8_t kEscEsc = 0xDD;
// Longest frame on the line in wire form, end byte included.
constexpr std::size_t kMaxFrame = 128;
// Most data bytes an answer can carry: 127 raw bytes less address, command id and CRC.
constexpr std::size_t kMaxData = 124;

// CRC-8/SMBUS (polynomial 0x07, initial value 0, no reflection, no final XOR): 0xF4 over
// "123456789"; a range followed by its own CRC gives 0.
std::uint8_t crc8(const std::uint8_t* data, std::size_t len) noexcept;
// Writes the escaped bytes of raw and one end byte to out, which must hold 2 * len + 1 bytes;
// returns the number of wire bytes written.
std::size_t slipEncode(const std::uint8_t* raw, std::size_t len, std::uint8_t* out) noexcept;
// Decodes wire bytes up to the first end byte (or len) into out, which may be wire itself; returns
// the number of raw bytes. A dangling escape byte is dropped, as the core's decoder does.
std::size_t slipDecode(const std::uint8_t* wire, std::size_t len, std::uint8_t* out) noexcept;
// Wire form of a whole frame: raw bytes, their CRC, end byte. For requests and data frames alike.
std::vector<std::uint8_t> frameWire(const std::vector<std::uint8_t>& raw);
// Wire form of a data frame: address, command id, data, CRC, end byte.
std::vector<std::uint8_t> dataFrameWire(std::uint8_t address, std::uint8_t command,
                                        const std::vector<std::uint8_t>& data);

// Signal codes by abbreviation: ACK 135, NOD 165, ACN 180, ACY 195, ACW 210, DSC 132, NAK 150,
// COL 134, UND 144, EER 131. signalCode also takes a plain code "129".."255" and returns -1 for
// anything else; signalName returns "" for a code without abbreviation.
int signalCode(std::string_view text) noexcept;
const char* signalName(int code) noexcept;

// ---- Bus description -------------------------------------------------------------------------

// A bad description: the text names the origin and the place, e.g.
// `examples/x.json: modules[0].commands["16"]: unknown signal "ACX"`.
class DescriptionError : public std::runtime_error {
public:
    explicit DescriptionError(const std::string& what) : std::runtime_error(what) {}
};

// What the simulator does with one request frame. Filled by Bus::serve into fixed buffers.
struct Plan {
    enum class Verdict : std::uint8_t {
        Answered,  // an answer goes out (possibly damaged by a fault)
        Silent,    // the module stays silent (described so, or a silence fault)
        NoModule,  // no module at the address: silent
        BadCrc,    // the request failed the CRC test: silent
        Short,     // fewer than two raw bytes besides the CRC (no command id): silent
    };
    enum class Kind : std::uint8_t { None, Data, Signal, Wire };
    // Fault bits, as applied to this answer.
    enum : std::uint16_t {
        kDelay = 1,
        kSplit = 2,
        kLeadingEnd = 4,
        kBadCrc = 8,
        kTruncate = 16,
        kNoEnd = 32,
        kGarbage = 64,
        kSilence = 128,
        kBadRequest = 256,  // payload size not what the command takes: answered NAK
        kRandom = 0x8000,   // the fault was drawn at random
    };

    Verdict verdict = Verdict::Silent;
    Kind kind = Kind::None;
    std::uint16_t faults = 0;
    std::uint8_t signal = 0;     // Kind::Signal: the code
    std::uint8_t address = 0;    // of the request
    std::uint8_t command = 0;    // of the request
    std::uint32_t delayUs = 0;   // before the first piece
    std::uint32_t gapUs = 0;     // between pieces
    std::uint8_t pieces = 0;     // number of entries in cut
    std::uint16_t cut[16] = {};  // end offsets in wire of the pieces; the last equals wireLen
    std::size_t wireLen = 0;     // bytes to send
    std::size_t frameEnd = 0;    // bytes up to the answer's end byte: what follows is garbage
    std::size_t dataLen = 0;     // Kind::Data: number of data bytes (at data)
    std::uint8_t data[kMaxData] = {};
    std::uint8_t wire[512] = {};  // everything that goes out, faults applied
};

// The modules on a bus and how each answers; holds their state (registers, answer cycles, the
// random-fault generator). Copying a Bus copies its state.
//
// The JSON format, in short (README "The bus simulator" has it all):
//   {"modules": [{"address": 5, "commands": {"0x10": {"byte": 42}, "0x11": {"signal": "ACW"},
//                 "0x20": {"request": "word", "store": "t"}, "0x21": {"load": "t"}}}],
//    "faults": {"rate": 0.05, "seed": 1}}
class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&);
    Bus& operator=(const Bus&);
    Bus(Bus&&) noexcept;
    Bus& operator=(Bus&&) noexcept;

    // Raise DescriptionError naming origin (or the file path) and the place of the fault.
    // The text may hold // and /* */ comments.
    static Bus fromJson(std::string_view text, const std::string& origin = "<description>");
    static Bus fromFile(const std::string& path);

    // Handles one request frame given in wire form without its end byte: decodes it, checks the
    // CRC, finds the answer, applies state and faults, and fills plan. Allocates nothing.
    void serve(const std::uint8_t* wire, std::size_t len, Plan& plan);

    // The unsolicited frames due at now (microseconds on any steady clock, the same on every call):
    // writes the wire form of at most one frame to out (at least 256 bytes) and returns its length,
    // 0 when none is due. nextUnsolicitedUs gives the time the next one is due, or -1 for none.
    std::size_t unsolicited(std::int64_t nowUs, std::uint8_t* out);
    std::int64_t nextUnsolicitedUs() const;
    // Restarts the schedule of unsolicited frames at nowUs (their start_ms counts from there); the
    // frames' count, sequence numbers and values go on from where they were.
    void startClock(std::int64_t nowUs);
    // Request bytes came in at nowUs: modules with "quiet_ms" hold their unsolicited frames back.
    void heard(std::int64_t nowUs);
    bool hasUnsolicited() const;

    // Overrides the random-fault settings of the description (rate 0 turns them off).
    void setRandomFaults(double rate, std::uint64_t seed);
    double randomFaultRate() const;
    std::uint64_t randomFaultSeed() const;

    // State read-back and setting for tests; nullopt when the module or register does not exist,
    // or the register holds no value yet.
    std::optional<std::vector<std::uint8_t>> reg(unsigned address, const std::string& name) const;
    bool setReg(unsigned address, const std::string& name, const std::vector<std::uint8_t>& value);

    // Switches the module at address silent (it answers nothing, as if switched off) or back;
    // false when there is no module there.
    bool setSilenced(unsigned address, bool silenced);

    // One line per module: address, name, number of commands.
    std::string summary() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// ---- Simulator -------------------------------------------------------------------------------

struct SimOptions {
    int traceFd = -1;                 // readable trace of every exchange; -1 for none. Not owned.
    int recordFd = -1;                // received wire frames as hex, one line per frame. Not owned.
    std::size_t keepBytes = 1 << 20;  // received bytes kept for receivedBytes(); 0 keeps none
    bool unsolicited = true;          // send the description's unsolicited frames
    // An adapter that hears itself: each request frame's exact wire bytes, end byte included, go
    // back before anything else is done with it. With echoDamageEvery N > 0, every Nth copy (the
    // Nth, 2Nth, ...) comes back with the lowest bit of its first byte flipped (05 10 31 c0 as
    // 04 10 31 c0), as a copy damaged on the line or mixed with another talker.
    bool echo = false;
    unsigned echoDamageEvery = 0;
};

struct Counters {
    std::uint64_t bytesReceived = 0;
    std::uint64_t frames = 0;      // closed request frames, bad ones included
    std::uint64_t answered = 0;    // frames an answer went out for
    std::uint64_t unanswered = 0;  // good frames left silent (no module, silent answer, short)
    std::uint64_t badCrc = 0;      // frames that failed the CRC test (never answered)
    std::uint64_t overlong = 0;    // over 128 wire bytes without end byte: dropped
    std::uint64_t abandoned = 0;   // delayed answers given up because the master sent again
    std::uint64_t randomFaults = 0;
    std::uint64_t unsolicitedSent = 0;
    std::uint64_t writeDrops = 0;  // writes the pty refused (nobody reading)
    std::uint64_t closedDrops = 0;  // unsolicited frames dropped while no client had the device open
    std::uint64_t echoes = 0;       // request copies sent back (SimOptions::echo), damaged ones included
    std::uint64_t echoesDamaged = 0;
};

struct RunLimits {
    double timeLimitSeconds = 0;  // 0: none
    int watchFd = -1;             // stop when this descriptor reaches end of file (standard input)
};

enum class StopReason { Requested, InputEnd, TimeLimit };

// Owns one pseudo-terminal pair: the master, which it serves, and one descriptor of the slave,
// held open so that a client may close and reopen the slave path without hanging the line up.
// Both sides are in raw mode. The destructor stops serving and closes both. Like a real port,
// whose driver drops what arrives while it is closed, the line is closed while no client has the
// slave open: the description's unsolicited frames are dropped then, and what a client left unread
// goes when the last client closes (as soon as the serving loop hears of it).
class Simulator {
public:
    // Opens the pty; raises std::system_error when none can be had.
    explicit Simulator(Bus bus, SimOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The slave device path a client opens, e.g. "/dev/pts/3".
    const std::string& path() const { return slavePath; }

    // Serves on a thread of its own until stop(); start() on a running simulator does nothing.
    void start();
    void stop();
    bool running() const { return thread.joinable(); }
    // Serves in the calling thread until requestStop(), the time limit or the end of watchFd.
    StopReason run(const RunLimits& limits = {});
    // Asks the serving loop to end; async-signal-safe (a signal handler may call it).
    void requestStop() noexcept;

    // Replaces the description (and its state); restarts serving if it was running.
    void setBus(Bus bus);
    // Calls f with the bus under the simulator's lock, e.g. to read or set registers.
    template <class F>
    auto withBus(F f) {
        std::lock_guard<std::mutex> lock(busMutex);
        return f(bus);
    }

    // Every byte received from the client, in order (the last SimOptions::keepBytes of them).
    std::vector<std::uint8_t> receivedBytes() const;
    // The same bytes cut after each end byte; a frame not yet closed comes last, without end byte.
    std::vector<std::vector<std::uint8_t>> receivedFrames() const;
    void clearReceived();
    Counters counters() const;

    // Puts bytes on the line as they are, now (an unsolicited frame, garbage). Thread-safe.
    void inject(const std::vector<std::uint8_t>& wire);
    // Sends one unsolicited data frame: address bits 0..4, sequence number in bits 5..6, values
    // low byte first.
    void sendUnsolicited(unsigned address, unsigned seq, std::uint8_t command,
                         const std::vector<std::uint16_t>& values, bool badCrc = false);

private:
    void serveLoop(const RunLimits& limits, StopReason& reason);
    void handleFrame(const std::uint8_t* wire, std::size_t len, bool moreInput);
    enum class Echo : std::uint8_t { None, Sent, Damaged };
    Echo echoFrame(const std::uint8_t* wire, std::size_t len);
    bool waitQuiet(std::uint32_t us);
    void writeOut(const std::uint8_t* data, std::size_t len);
    void keep(const std::uint8_t* data, std::size_t len);
    void record(const std::uint8_t* data, std::size_t len);
    void traceFrame(const std::uint8_t* wire, std::size_t len, const Plan& plan, bool abandoned, Echo echo);
    void traceText(const char* text, std::size_t len);
    void noteOpensAndCloses();
    bool portOpen() const { return openWatchFd < 0 || clients > 0; }

    Bus bus;
    SimOptions options;
    std::string slavePath;
    int masterFd = -1;
    int slaveFd = -1;
    int wakeFd = -1;
    int openWatchFd = -1;  // inotify on the slave: clients opening and closing it; -1 if none
    std::thread thread;
    std::atomic<bool> stopFlag{false};
    std::int64_t epochUs = 0;

    mutable std::mutex busMutex;     // the bus and its state
    std::mutex writeMutex;           // writes to the master
    mutable std::mutex keptMutex;    // the kept received bytes
    std::vector<std::uint8_t> kept;  // ring of keepBytes
    std::size_t keptStart = 0, keptSize = 0;

    // Serving-path state, touched by the serving thread only.
    std::uint8_t acc[kMaxFrame] = {};
    std::size_t accLen = 0;
    bool discarding = false;
    int clients = 0;  // open file descriptions of the slave besides the simulator's own
    char recordLine[1024] = {};
    std::size_t recordLen = 0;
    std::unique_ptr<Plan> plan;

    struct AtomicCounters {
        std::atomic<std::uint64_t> bytesReceived{0}, frames{0}, answered{0}, unanswered{0}, badCrc{0},
            overlong{0}, abandoned{0}, randomFaults{0}, unsolicitedSent{0}, writeDrops{0}, closedDrops{0},
            echoes{0}, echoesDamaged{0};
    } count;
};

}  // namespace varnsim
