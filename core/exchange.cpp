#include "exchange_engine.h"

#include "clock.h"
#include "codec.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <time.h>

namespace {

using outcome::COL;
using outcome::DSC;
using outcome::EER;

// The answer is collected in a buffer of kBufferSize bytes and may fill it: as long as a frame.
static_assert(kFrameMax == BaseRS485::kBufferSize, "the exchange buffers hold one frame in wire form");

}  // namespace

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
    answerStart = length;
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

void BaseRS485::RS485log::logEcho(const char* verdict, const unsigned char* frame, int count) {
    if (length == answerStart) length -= 3;  // the "<- " goes behind the copy
    log("<=");
    for (; *verdict != '\0'; ++verdict) put(*verdict);
    put(' ');
    if (count > 0) logPassedOver(frame, count);
    log("<-");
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
    : owner(owner), rx(rx), rxLen(rxLen), requestLength(txLen), wireLength(encode_frame(tx, txLen, wire)),
      copyAwaited(owner.echo()) {
    if (wireLength == 0) throw BaseRS485::ErrFatal("Request too long");  // before line or trace
    // Kept for the trace, which begins only once the request goes out; a driver of an event loop
    // need not keep the caller's bytes until then.
    copy_some(request, tx, txLen);
}

long long ExchangeEngine::now() { return monotonic_microseconds(); }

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
    if (copyAwaited) return takeCopy(length);
    const bool signal = length == 1 && wire[0] > 0x80;  // a signal carries no CRC
    const bool good = !signal && length >= 3 && crc(wire, static_cast<std::size_t>(length)) == 0;
    if (good && !answers(request, requestLength, wire, static_cast<std::size_t>(length))) {
        // Another module's answer, or the late answer of an earlier request: never this caller's.
        trace->logPassedOver(wire, length - 1);
        ++owner.strayCount;
        if (++passedOver > kMostPassedOver) return copyHeld ? takeHeldCopy() : giveUp(DSC);
        return;
    }
    if (copyHeld) {
        // A second frame identical to the request is the answer, whatever the first was (a copy,
        // or the late answer of the same request): the data are the same. Any other answer, or a
        // broken one, behind the copy shows the adapter's echo.
        if (good && isCopy(length)) return takeHeldCopy();
        echoed(length);
    }
    if (length == AnswerCollector::kOverflow || !(signal || good)) return giveUp(EER);
    if (signal) {
        trace->log(Signal::abbrev(wire[0]));
        return finish(wire[0]);
    }
    // Only an adapter's echo would answer with the request itself, unless echo is on and its copy
    // is already off the line.
    if (!owner.echo() && isCopy(length)) {
        copyHeld = true;
        return;
    }
    int data = length - 3;
    copy_some(rx, wire + 2, std::min(rxLen, static_cast<std::size_t>(data)));
    trace->log(wire + 2, data);
    finish(data);
}

bool ExchangeEngine::isCopy(int length) const {
    // The same decoded bytes in as many wire bytes: the same wire bytes, as an escape can be
    // written only one way in that length.
    return length == static_cast<int>(requestLength) + 1 && answer.closedLength() == wireLength &&
           std::memcmp(wire, request, requestLength) == 0 && wire[requestLength] == crc(request, requestLength);
}

// Echo on: the first frame is the request's copy, or the exchange has failed.
void ExchangeEngine::takeCopy(int length) {
    copyAwaited = false;
    if (length != AnswerCollector::kOverflow && isCopy(length)) return trace->logEcho("echo");
    trace->logEcho("bad echo", wire, length);  // shown whole, CRC included: what differs
    giveUp(COL);
}

// Echo off: the answer identical to the request, with nothing behind it, is the answer.
void ExchangeEngine::takeHeldCopy() {
    int data = static_cast<int>(requestLength) - 2;
    copy_some(rx, request + 2, std::min(rxLen, static_cast<std::size_t>(data)));
    trace->log(request + 2, data);
    finish(data);
}

// Echo off, and what came behind an answer identical to the request shows it to be the adapter's
// echo: never hand the copy over as the answer.
void ExchangeEngine::echoed(int length) {
    trace->logEcho("echo");
    if (length == 0)
        trace->logPassedOver(wire, static_cast<int>(answer.partLength()));  // the part that came
    else if (length == 1 && wire[0] > 0x80)
        trace->log(Signal::abbrev(wire[0]));
    else if (length >= 3 && crc(wire, static_cast<std::size_t>(length)) == 0)
        trace->log(wire + 2, length - 3);
    else if (length != 0)
        trace->log(Signal::abbrev(EER));
    throw BaseRS485::ErrFatal(BaseRS485::kEchoedText);
}

void ExchangeEngine::expired() {
    if (copyAwaited) {
        copyAwaited = false;
        // Part of a frame that never ended is no copy; nothing at all is an adapter that does not echo.
        if (answer.partLength() > 0) {
            trace->logEcho("bad echo", wire, static_cast<int>(answer.partLength()));
            return giveUp(COL);
        }
        trace->logEcho("no echo");
        return giveUp(DSC);
    }
    if (copyHeld) {
        if (answer.partLength() > 0) echoed(0);  // an answer had begun behind the copy
        return takeHeldCopy();
    }
    giveUp(DSC);  // also when part of an answer has arrived
}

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

