// The transaction on a real terminal: a bus module answers the request with any bytes, written in
// any pieces, and the caller offers any reply capacity. The outcome, the copied data, the counters
// and the trace must be what the whole answer at once gives; a wait that the scheduler stretched
// past the answer window may turn any of them into "no answer".
#include <fuzzer/FuzzedDataProvider.h>

#include <csignal>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <thread>

#include <poll.h>
#include <pthread.h>

#include "answer_model.h"
#include "pty_line.h"

namespace {

const unsigned char kRequest[] = {0x05, 0x10};
// Short enough to run many answers that never end, long enough for the module thread to wake up.
constexpr long kAnswerWindowMicroseconds = 1000;

// The module: waits for the request's end byte, then writes the answer piece by piece. It blocks
// every signal, so that libFuzzer's timer signal can only reach the waiting transaction.
void answer(int bus, const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& pieces) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    unsigned char byte = 0;
    struct pollfd ready = {bus, POLLIN, 0};
    while (byte != model::kEnd) {
        if (::poll(&ready, 1, 1000) != 1 || ::read(bus, &byte, 1) != 1) std::abort();
    }
    std::size_t sent = 0;
    for (std::size_t piece : pieces) {
        std::size_t n = std::min(piece, stream.size() - sent);
        send_all(bus, stream.data() + sent, n);
        sent += n;
    }
    send_all(bus, stream.data() + sent, stream.size() - sent);
}

std::string trace_of(const model::Outcome& outcome) {
    std::ostringstream text;
    text << "-> 05 10 <- ";
    if (outcome.code > 124) return text.str() + Signal::abbrev(outcome.code) + " ";
    for (std::uint8_t b : outcome.data) text << std::hex << std::setw(2) << std::setfill('0') << int(b) << ' ';
    return text.str();
}

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "transaction: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto rxLen = in.ConsumeIntegralInRange<std::size_t>(0, 128);
    std::vector<std::uint8_t> stream = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 300));
    std::vector<std::size_t> pieces;
    while (in.remaining_bytes() > 0) pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));

    PtyLine& pty = pty_line();
    BaseRS485& transport = *pty.transport;
    transport.setAnswerWindow(kAnswerWindowMicroseconds);
    std::uint32_t txBefore = transport.txCount;
    std::uint32_t errBefore = transport.errCount;
    auto rx = std::make_unique<unsigned char[]>(rxLen);  // exactly rxLen bytes

    std::thread module(answer, pty.bus, std::cref(stream), std::cref(pieces));
    int result = 0;
    try {
        result = transport.transaction(kRequest, sizeof kRequest, rx.get(), rxLen);
    } catch (const BaseRS485::ErrFatal& e) {
        // libFuzzer's timer signal landed during the wait: the documented end of such an exchange.
        module.join();
        check(std::string(e.what()) == "Interrupted system call" && transport.logstr == "-> 05 10 <- ", "failed");
        return 0;
    }
    module.join();

    model::Answer collected = model::collect(stream.data(), stream.size());
    model::Outcome expected = model::outcome(collected);
    bool signal = collected.raw.size() == 1 && collected.raw[0] > 0x80;  // errors the module reported itself
    if (result == model::kDSC && expected.code != model::kDSC) {
        expected = {model::kDSC, {}};
        signal = false;
    }
    check(result == expected.code, "outcome");
    check(transport.txCount == txBefore + 1, "requests counted");
    bool failed = (result == model::kEER || result == model::kDSC) && !signal;
    // A module's own "no answer" signal reads like a stretched wait, which the transport counts.
    bool eitherWay = signal && result == model::kDSC && transport.errCount == errBefore + 1;
    check(transport.errCount == errBefore + failed || eitherWay, "errors counted");
    std::size_t copied = std::min(rxLen, expected.data.size());
    check(std::equal(expected.data.begin(), expected.data.begin() + static_cast<long>(copied), rx.get()), "data");
    check(transport.logstr == trace_of(expected), "trace");
    return 0;
}
