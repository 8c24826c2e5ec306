// Passive reception over several calls: any bytes, arriving in any pieces between calls, and any
// destination size. Every call must give what the documented reception steps give.
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>

#include <termios.h>

#include "answer_model.h"
#include "pty_line.h"

namespace {

constexpr std::size_t kQueueLimit = 2048;  // well inside the terminal's input buffer

// Passive reception worked out step by step on plain containers.
class Reception {
public:
    std::deque<std::uint8_t> line;  // arrived, not yet read

    // A result of 0 is ambiguous: no complete frame yet, or a good frame with less than one word
    // of data. The good flag tells them apart.
    struct Frame {
        int result;
        bool good = false;
        unsigned int address = 0, count = 0;
        std::vector<std::uint8_t> data;
    };
    static Frame nothing(int result) { return {result, false, 0, 0, {}}; }

    // Gives at most one frame per call. Whatever stands behind it, or a frame still without its
    // end byte, stays in held for the next call.
    Frame read(std::size_t capacity) {
        for (;;) {
            std::size_t k = std::min(model::kFrameMax - held.size(), line.size());
            if (k == 0) break;
            held.insert(held.end(), line.begin(), line.begin() + static_cast<long>(k));
            line.erase(line.begin(), line.begin() + static_cast<long>(k));
            // What is left on the line matters, since wait_for_queue compares it with the real
            // queue. With 40 bytes held and 200 queued, one round takes 88 and leaves 112.
            if (held.size() > 32) break;
        }
        // End bytes before a frame close empty frames, which are skipped.
        auto first = std::find_if(held.begin(), held.end(), [](std::uint8_t b) { return b != model::kEnd; });
        held.erase(held.begin(), first);
        auto end = std::find(held.begin(), held.end(), model::kEnd);
        if (end == held.end()) return nothing(0);
        std::vector<std::uint8_t> raw = model::unslip(held.data(), static_cast<std::size_t>(end - held.begin()) + 1);
        // Removed before the checks, so that a bad frame is used up too and the next call starts
        // behind it.
        held.erase(held.begin(), end + 1);

        if (raw.size() < 3 || model::crc8(raw.data(), raw.size() - 1) != raw.back()) return nothing(model::kEER);
        unsigned int seq = (raw[0] >> 5) & 3;
        // Adds the forward distance of the two-bit sequence number, modulo 4: from 3 to 1 adds 2,
        // a repeated number adds 0. Bad frames have returned above and leave the count alone.
        total += seq >= lastSeq ? seq - lastSeq : seq + 4 - lastSeq;
        lastSeq = seq;
        std::size_t bytes = raw.size() - 3;
        // The result counts whole words received, whatever the capacity: five data bytes with a
        // capacity of 3 give 2, while three bytes are copied.
        Frame frame{static_cast<int>(bytes / 2), true, raw[0] & 0x1Fu, total, {}};
        frame.data.assign(raw.begin() + 2, raw.begin() + 2 + static_cast<long>(std::min(capacity, bytes)));
        return frame;
    }

private:
    std::vector<std::uint8_t> held;
    unsigned int lastSeq = 0;
    unsigned int total = 0;
};

// Bytes may reach the terminal end some time after the write, and reading early would give the
// transport fewer than the model has. An exact match also shows that earlier calls took as many
// bytes as the model did.
void wait_for_queue(int terminal, std::size_t expected) {
    for (int tries = 0; queued(terminal) != expected; ++tries) {
        if (tries == 100000) std::abort();  // bytes written to the bus end never arrived
        ::usleep(10);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PtyLine& pty = pty_line();
    // The pair is kept between inputs, while the model starts empty for each one.
    pty.transport->resetData();
    ::tcflush(pty.terminal, TCIFLUSH);
    Reception expected;

    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        // Covers zero, odd sizes and more than the 124 data bytes that a frame can carry at most.
        auto capacity = in.ConsumeIntegralInRange<std::size_t>(0, 130);
        std::vector<std::uint8_t> piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 96));
        if (expected.line.size() + piece.size() > kQueueLimit) piece.clear();
        send_all(pty.bus, piece.data(), piece.size());
        expected.line.insert(expected.line.end(), piece.begin(), piece.end());
        wait_for_queue(pty.terminal, expected.line.size());

        // Marker values that show whether readData wrote to address or count without delivering a
        // good frame.
        constexpr unsigned int kUntouched = 0xDEADBEEF;
        unsigned int address = kUntouched, count = kUntouched;
        auto destination = std::make_unique<unsigned char[]>(capacity);  // exactly capacity bytes
        int result = pty.transport->readData(address, count, reinterpret_cast<unsigned short*>(destination.get()),
                                             capacity);

        Reception::Frame frame = expected.read(capacity);
        if (result != frame.result) std::abort();
        if (!frame.good && (address != kUntouched || count != kUntouched)) std::abort();
        if (frame.good && (address != frame.address || count != frame.count ||
                           !std::equal(frame.data.begin(), frame.data.end(), destination.get())))
            std::abort();
    }
    return 0;
}
