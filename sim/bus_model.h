// The simulator's model of a described bus, shared by the description reader (description.cpp),
// which builds it, and the answering logic (answering.cpp), which serves requests from it. Not part
// of the library's interface: varnsim.h is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "varnsim.h"

namespace varnsim {
namespace detail {

enum FaultKind : int {
    kfSilence,
    kfDelay,
    kfSplit,
    kfLeadingEnd,
    kfBadCrc,
    kfTruncate,
    kfNoEnd,
    kfGarbage,
    kfCount
};
inline constexpr const char* kFaultNames[kfCount] = {"silence", "delay",    "split",  "leading_end",
                                                     "bad_crc", "truncate", "no_end", "garbage"};

struct Faults {
    std::uint32_t delayUs = 0;
    std::uint32_t gapUs = 2000;
    int splitEqual = 0;                // N equal pieces, or 0
    std::vector<std::uint16_t> split;  // piece sizes in wire bytes; the rest goes last
    int leadingEnds = 0;
    bool badCrc = false;
    int truncate = -1;  // wire bytes of the frame kept before its end byte
    bool noEnd = false;
    std::vector<std::uint8_t> garbage;
};

struct Answer {
    enum class Kind { Data, Signal, Silent, Load, Wire } kind = Kind::Signal;
    std::uint8_t signal = 135;
    std::vector<std::uint8_t> bytes;  // Data: the data; Wire: verbatim wire bytes
    int reg = -1;                     // Load: register index
    int width = -1;                   // Load: answer width, -1 as stored
    bool isSigned = false;            // Load: sign-extend when widening
    int store = -1;                   // register the request payload is stored into
    int expect = -1;                  // payload bytes the command takes, -1 any
    Faults faults;
};

struct Entry {
    std::vector<Answer> cycle;  // one answer, or several taken in turn
    std::size_t next = 0;
};

struct Register {
    std::string name;
    std::uint8_t value[kMaxData] = {};
    std::size_t len = 0;
    bool set = false;
    bool stored = false;  // some command stores into it
    bool declared = false;
};

struct Unsolicited {
    bool on = false;
    std::uint8_t command = 0;
    std::vector<int> values;
    std::vector<int> step;
    std::uint64_t count = 0;  // 0: no limit
    std::int64_t intervalUs = 0;
    std::int64_t startUs = -1;
    // A frame waits until no request has come for this long, as a module that speaks only while the
    // master is quiet: then it never lands in an exchange's answer window. 0: it goes when due.
    std::int64_t quietUs = 0;
    int seqStart = 1;
    int seqStep = 1;
    std::uint32_t badCrcEvery = 0;
    // Running state.
    std::uint64_t sent = 0;
    int seq = 0;
    std::int64_t due = -1;
    std::uint16_t current[62] = {};
};

struct Module {
    std::uint8_t address = 0;
    std::string name;
    std::vector<Entry> entries;
    std::int16_t table[256];
    int sendData = -1;  // entry for a request whose command id equals its payload size
    int unknown = -1;   // entry for command ids not described
    std::vector<Register> regs;
    Unsolicited unsol;
    std::size_t commandCount = 0;
    bool silenced = false;  // switched silent while serving: answers nothing, as if switched off
};

struct RandomFaults {
    double rate = 0;
    std::uint64_t seed = 0;
    std::uint64_t state = 0;
    std::vector<int> kinds;
    std::uint32_t delayUs = 20000;
    std::uint32_t gapUs = 3000;
    std::vector<std::uint8_t> garbage{0x55, 0xAA};

    std::uint64_t next() {  // splitmix64: small, fast, and the same sequence everywhere
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

}  // namespace detail

struct Bus::Impl {
    std::string origin;
    std::string name;
    std::vector<detail::Module> modules;
    std::int16_t byAddress[256];
    detail::RandomFaults rf;
    std::int64_t lastHeardUs = -1;  // when the last request bytes came in (Bus::heard)

    Impl() { std::fill(std::begin(byAddress), std::end(byAddress), -1); }
};

}  // namespace varnsim
