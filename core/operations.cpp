/*
 * Turns the arguments of an operation into request bytes, and the outcome code of an exchange into
 * a value or an exception. The builders write into the caller's buffer, which must hold
 * kRequestCapacity bytes, and return the length used. Fields are checked as long long before they
 * are narrowed, so an out-of-range value raises std::invalid_argument instead of being cut to a
 * byte. On the way back, read_answer compares the outcome with what the expected kind of answer
 * allows and raises ErrSignal for a mismatch.
 */
#include "operations.h"

#include "signals.h"

#include <cstring>
#include <stdexcept>

namespace {

// Data answers to the ask operations carry at most this many bytes; more are an error.
constexpr int kMostAskData = 31;

[[noreturn]] void refuse_outcome(int code) { throw exchange_errors::ErrSignal(Signal::abbrev(code)); }

// The request's first two bytes: address and command id, each as its byte.
std::size_t put_address(unsigned char* tx, long long address, long long command) {
    check_field(kAddressRange, address);
    check_field(kCommandRange, command);
    tx[0] = static_cast<unsigned char>(address);
    tx[1] = static_cast<unsigned char>(command);
    return 2;
}

}  // namespace

// Both bounds are inclusive.
void check_field(const FieldRange& range, long long value) {
    if (value < range.lowest || value > range.highest) refuse_field(range, std::to_string(value));
}

void refuse_field(const FieldRange& range, const std::string& value) {
    throw std::invalid_argument(std::string(range.name) + " " + value + " is outside " +
                                std::to_string(range.lowest) + ".." + std::to_string(range.highest));
}

std::size_t build_addressed(unsigned char* tx, long long address, long long command) {
    return put_address(tx, address, command);
}

// A refused argument raises after the first two bytes are written, so tx holds no usable request
// then.
std::size_t build_byte_command(unsigned char* tx, long long address, long long command, long long argument) {
    put_address(tx, address, command);
    check_field(kByteArgumentRange, argument);
    tx[2] = static_cast<unsigned char>(argument);
    return 3;
}

std::size_t build_word_command(unsigned char* tx, long long address, long long command, long long argument) {
    put_address(tx, address, command);
    check_field(kWordArgumentRange, argument);
    const auto word = static_cast<unsigned short>(argument);
    // Low byte first: 0x1234 goes out as 34 12.
    tx[2] = static_cast<unsigned char>(word & 0xFF);
    tx[3] = static_cast<unsigned char>(word >> 8);
    return 4;
}

std::size_t build_data_command(unsigned char* tx, long long address, std::size_t count, const unsigned char* data,
                               std::size_t size) {
    check_field(kAddressRange, address);
    // Two bytes of the capacity are kept for the address and the count, which takes the command's
    // place.
    if (count > kRequestCapacity - 2 || count > size) throw exchange_errors::ErrFatal("Request too long");
    tx[0] = static_cast<unsigned char>(address);
    tx[1] = static_cast<unsigned char>(count);
    if (count > 0) std::memcpy(tx + 2, data, count);
    return count + 2;
}

std::size_t build_raw(unsigned char* tx, const unsigned char* raw, std::size_t size) {
    if (size > kRequestCapacity) throw exchange_errors::ErrFatal("Request too long");
    // An empty request may come with a null pointer, which memcpy must not be given.
    if (size > 0) std::memcpy(tx, raw, size);
    return size;
}

long read_answer(AnswerKind kind, int outcome, const unsigned char* rx) {
    switch (kind) {
    case AnswerKind::Byte:
        if (outcome != 1) refuse_outcome(outcome);
        return rx[0];
    case AnswerKind::Word:
        if (outcome != 2) refuse_outcome(outcome);
        return rx[0] | rx[1] << 8;
    case AnswerKind::Long: {
        if (outcome != 3) refuse_outcome(outcome);
        const long value = rx[0] | rx[1] << 8 | rx[2] << 16;
        // Bit 23 is the sign: FF FF FF reads as 0xFFFFFF, less 0x1000000 gives -1.
        return (value & 0x800000) ? value - 0x1000000 : value;
    }
    case AnswerKind::Data:
        // Tested ahead of the limit, so NOD means zero bytes here; Raw has no such case.
        if (outcome == outcome::NOD) return 0;
        if (outcome > kMostAskData) refuse_outcome(outcome);
        return outcome;
    case AnswerKind::Raw:
        if (outcome > kMostAskData) refuse_outcome(outcome);
        return outcome;
    case AnswerKind::Result:
        if (outcome == outcome::ACK || outcome == outcome::ACY) return 0;
        if (outcome == outcome::ACW) return 1;
        refuse_outcome(outcome);
    }
    refuse_outcome(outcome);
}
