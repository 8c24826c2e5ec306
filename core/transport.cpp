#include "transport.h"

#include "codec.h"
#include "exchange_engine.h"
#include "module_policy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using outcome::EER;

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
    echoOn = earlier.echoOn;
    cancelFlag = earlier.cancelFlag;
    policy = earlier.policy;
    if (auto mode = earlier.rs485Mode()) keepRS485Mode(*mode);
}

void BaseRS485::setRS485Mode(const std::optional<RS485Mode>&, long) {
    throw ErrFatal("no RS-485 mode over a network: the serial server's side owns the line (set the mode there)");
}

int BaseRS485::attempt(const unsigned char* tx, std::size_t txLen, unsigned char* rx, std::size_t rxLen) {
    if (policy == nullptr || txLen == 0) return transaction(tx, txLen, rx, rxLen);
    const unsigned address = tx[0];
    const int command = ModulePolicy::commandOf(tx, txLen);
    const ModulePolicy::Admission admission = policy->admit(address, command, ExchangeEngine::now());
    if (admission == ModulePolicy::Admission::Refuse) throw Offline(*policy->offlineSince(address));
    std::string earlier;  // the traces of the tries before the last; only a retry allocates
    int outcome;
    for (int tries = 1;; ++tries) {
        outcome = transaction(tx, txLen, rx, rxLen);
        if (!policy->tryAgain(outcome, tries, admission)) break;
        earlier += logstr;
    }
    if (!earlier.empty()) logstr.insert(0, earlier);
    policy->settle(address, command, outcome);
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
// Passive reception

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

