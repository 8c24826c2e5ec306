// The nine command operations as data: each is a request builder and an answer reader.
//
// A builder checks its arguments and writes the request (address, command id, payload; no CRC or
// framing) into a buffer of kRequestCapacity bytes, returning its length, or refuses before
// anything is sent. A reader turns the outcome of the request's exchange (0..127 data bytes, or a
// signal code: see BaseRS485::transaction) and the answer's data bytes into the operation's value,
// or raises ErrSignal with the outcome's abbreviation. A blocking operation is
// reader(transaction(builder)); an event loop's driver runs the same pair around its own exchange.
// Multi-byte values travel low byte first.
#pragma once

#include <cstddef>
#include <string>

// The longest request a builder writes.
constexpr std::size_t kRequestCapacity = 128;

// The ranges of the numbers a request carries. Each field keeps its signed and its unsigned
// reading, so that -1 sends 0xFF; anything wider does not fit its byte (or word) and is refused.
struct FieldRange {
    const char* name;
    long long lowest;
    long long highest;
};
constexpr FieldRange kAddressRange{"address", 0, 255};
constexpr FieldRange kCommandRange{"command", -128, 255};
constexpr FieldRange kByteArgumentRange{"argument", -128, 255};
constexpr FieldRange kWordArgumentRange{"argument", -32768, 65535};
// Raises std::invalid_argument naming the field, the value and its range ("address 261 is
// outside 0..255") when the value does not fit; nothing has been sent then.
void check_field(const FieldRange& range, long long value);
// The same for a value too wide to be held at all, given as its decimal text.
[[noreturn]] void refuse_field(const FieldRange& range, const std::string& value);

// Builders. Numbers outside their fields raise std::invalid_argument (check_field); a request that
// cannot fit raises ErrFatal "Request too long".

// address, command: askByte, askWord, askLong, askData, sendSimpleCommand.
std::size_t build_addressed(unsigned char* tx, long long address, long long command);
// address, command, argument byte: sendByteCommand.
std::size_t build_byte_command(unsigned char* tx, long long address, long long command, long long argument);
// address, command, argument word: sendWordCommand.
std::size_t build_word_command(unsigned char* tx, long long address, long long command, long long argument);
// address, count, the first count bytes of data (count travels in the command id's place):
// sendData. A count beyond the data held, or beyond what fits, is refused rather than cut.
std::size_t build_data_command(unsigned char* tx, long long address, std::size_t count, const unsigned char* data,
                               std::size_t size);
// The bytes as given: askRaw.
std::size_t build_raw(unsigned char* tx, const unsigned char* raw, std::size_t size);

// How an operation reads its answer.
enum class AnswerKind : unsigned char {
    Byte,    // askByte: exactly 1 data byte, 0..255
    Word,    // askWord: exactly 2 data bytes, 0..65535
    Long,    // askLong: exactly 3 data bytes, signed 24 bits
    Data,    // askData: up to 31 data bytes; NOD ("not ready") is none
    Raw,     // askRaw: up to 31 data bytes
    Result,  // the send operations: 0 done (ACK, ACY), 1 busy (ACW)
};

// The reader: the value for Byte, Word, Long and Result; for Data and Raw, how many of the
// answer's data bytes (from the start of rx) are the value. rx holds at least the outcome's number
// of data bytes.
long read_answer(AnswerKind kind, int outcome, const unsigned char* rx);
