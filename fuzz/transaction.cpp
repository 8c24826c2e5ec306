// The transaction on a real terminal: a bus module answers the request with any bytes, written in
// any pieces, and the caller offers any reply capacity. The outcome, the copied data, the counters
// and the trace must be what the whole answer at once gives; a wait that the scheduler stretched
// past the answer window may turn any of them into "no answer".
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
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

// The module: waits for the request's end byte, then writes the answer piece by piece; no request
// comes when the transaction ended before it wrote one (`over` then). It blocks every signal, so
// that libFuzzer's timer signal can only reach the waiting transaction.
void answer(int bus, const std::vector<std::uint8_t>& stream, const std::vector<std::size_t>& pieces,
            const std::atomic<bool>& over) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    unsigned char byte = 0;
    struct pollfd ready = {bus, POLLIN, 0};
    for (int waited = 0; byte != model::kEnd; ++waited) {
        int polled = ::poll(&ready, 1, 10);
        if (polled == 0 && over) return;
        if (polled < 0 || waited > 100 || (polled == 1 && ::read(bus, &byte, 1) != 1)) std::abort();
    }
    std::size_t sent = 0;
    for (std::size_t piece : pieces) {
        std::size_t n = std::min(piece, stream.size() - sent);
        send_all(bus, stream.data() + sent, n);
        sent += n;
    }
    send_all(bus, stream.data() + sent, stream.size() - sent);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream text;
    for (std::uint8_t b : bytes) text << std::hex << std::setw(2) << std::setfill('0') << int(b) << ' ';
    return text.str();
}

// The trace with the first `passed` frames passed over; as long as the trace's fixed buffer holds.
std::string trace_of(const model::Exchange& exchange, std::size_t passed) {
    std::string text = "-> 05 10 <- ";
    for (std::size_t i = 0; i < passed; ++i) {
        std::string bytes = hex(exchange.passedOver[i]);
        if (!bytes.empty()) bytes.pop_back();
        text += "(" + bytes + ") ";
    }
    const model::Outcome& outcome = exchange.outcome;
    text += outcome.code > 124 ? Signal::abbrev(outcome.code) + " " : hex(outcome.data);
    return text.substr(0, 3 + 3 * 128 + 3 + 3 * 128);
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
    std::uint32_t strayBefore = transport.strayCount;
    auto rx = std::make_unique<unsigned char[]>(rxLen);  // exactly rxLen bytes

    std::atomic<bool> over{false};
    std::thread module(answer, pty.bus, std::cref(stream), std::cref(pieces), std::cref(over));
    std::string traceBefore = transport.logstr;
    int result = 0;
    try {
        result = transport.transaction(kRequest, sizeof kRequest, rx.get(), rxLen);
    } catch (const BaseRS485::ErrFatal& e) {
        // libFuzzer's timer signal landed during a wait: the documented end of such an exchange.
        // Before the request (the wait after an exchange without answer) the trace stays as it was.
        over = true;
        module.join();
        check(std::string(e.what()) == "Interrupted system call" &&
                  (transport.logstr == "-> 05 10 <- " || (transport.txCount == txBefore && transport.logstr == traceBefore)),
              "failed");
        return 0;
    }
    over = true;
    module.join();

    model::Exchange whole = model::exchange(stream.data(), stream.size(), kRequest[0], kRequest[1]);
    model::Outcome& expected = whole.outcome;
    bool signal = whole.signal;  // errors the module reported itself
    // Frames passed over before a stretched wait ended the exchange: the first `passed` of them.
    std::size_t passed = transport.strayCount - strayBefore;
    check(passed <= whole.passedOver.size(), "frames passed over");
    if (result == model::kDSC && (expected.code != model::kDSC || passed < whole.passedOver.size())) {
        expected = {model::kDSC, {}};
        signal = false;
    }
    check(passed == whole.passedOver.size() || expected.code == model::kDSC, "frames passed over");
    check(result == expected.code, "outcome");
    check(transport.txCount == txBefore + 1, "requests counted");
    bool failed = (result == model::kEER || result == model::kDSC) && !signal;
    // A module's own "no answer" signal reads like a stretched wait, which the transport counts.
    bool eitherWay = signal && result == model::kDSC && transport.errCount == errBefore + 1;
    check(transport.errCount == errBefore + failed || eitherWay, "errors counted");
    std::size_t copied = std::min(rxLen, expected.data.size());
    check(std::equal(expected.data.begin(), expected.data.begin() + static_cast<long>(copied), rx.get()), "data");
    check(transport.logstr == trace_of(whole, passed), "trace");
    return 0;
}
