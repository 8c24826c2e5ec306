// The simulator's handling of request frames: any wire bytes, many with a correct CRC so that they
// reach the modules, against a bus that answers in every way it can, with random faults drawn at
// any rate. Every plan must be well formed, and its answer must read on the line as what the module
// meant unless a fault was applied that damages it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "answer_model.h"
#include "varnsim.h"

namespace {

// Every kind of answer, register use and static fault the descriptions offer.
const char kDescription[] = R"({
  "modules": [
    {"address": 5, "registers": {"w": {"word": 2150}},
     "commands": {"0x10": {"byte": 42}, "0x11": {"word": 4660}, "0x12": {"long": -123456},
                  "0x13": {"int": -2, "width": 8}, "0x14": {"text": "CLIMATE-1"}, "0x15": "NOD",
                  "0x16": {"hex": "c0 db dc dd c0"}, "0x17": [192, 219, 0, 255],
                  "0x20": {"request": "word", "store": "w"}, "0x21": {"load": "w", "width": 2},
                  "0x22": {"load": "w", "width": 124, "signed": true},
                  "0x23": {"cycle": ["ACW", {"byte": 7}, "silent", {"wire": "87 c0"}]},
                  "0x24": {"request": 3, "signal": "ACY"}, "0x25": {"request": "data", "store": "d"},
                  "0x26": {"load": "d"}, "0x27": {"wire": "db c0 c0 80"}, "0x28": {"data": []}},
     "unknown": "NAK"},
    {"address": 9, "send_data": {"store": "text"},
     "commands": {"0x30": {"load": "text"}, "0x31": {"byte": 1, "delay_ms": 3, "split": [1, 2], "gap_ms": 1},
                  "0x32": {"word": 513, "leading_end": 2, "garbage": "55 c0 aa"},
                  "0x33": {"byte": 2, "bad_crc": true}, "0x34": {"signal": "ACK", "bad_crc": true},
                  "0x35": {"data": [1, 2, 3, 4], "truncate": 3}, "0x36": {"word": 9, "no_end": true},
                  "0x37": {"silent": true}, "0x38": {"byte": 192, "split": 3}}}
  ]
})";

const varnsim::Bus& base_bus() {
    static const varnsim::Bus bus = varnsim::Bus::fromJson(kDescription, "fuzz bus");
    return bus;
}

void check_plan(const varnsim::Plan& plan) {
    using varnsim::Plan;
    auto check = [&plan](bool holds, const char* what) {
        if (holds) return;
        std::fprintf(stderr, "plan for %02x %02x: %s; faults %#x, wire", plan.address, plan.command, what,
                     plan.faults);
        for (std::size_t i = 0; i < std::min(plan.wireLen, sizeof plan.wire); ++i) std::fprintf(stderr, " %02x", plan.wire[i]);
        std::fprintf(stderr, "\n");
        std::abort();
    };
    check(plan.wireLen <= sizeof plan.wire && plan.frameEnd <= plan.wireLen, "lengths");
    check(plan.dataLen <= varnsim::kMaxData && plan.pieces <= 16, "sizes");
    for (int i = 1; i < plan.pieces; ++i) check(plan.cut[i - 1] <= plan.cut[i], "pieces out of order");
    if (plan.pieces > 0) check(plan.cut[plan.pieces - 1] == plan.wireLen, "pieces short of the answer");
    if (plan.verdict != Plan::Verdict::Answered) {
        check(plan.wireLen == 0, "bytes for no answer");
        return;
    }
    if (plan.kind == Plan::Kind::Wire || plan.kind == Plan::Kind::None) return;

    model::Outcome meant = plan.kind == Plan::Kind::Data
                               ? model::Outcome{static_cast<int>(plan.dataLen), {plan.data, plan.data + plan.dataLen}}
                               : model::Outcome{plan.signal, {}};
    model::Outcome read = model::outcome(model::collect(plan.wire, plan.wireLen));
    bool same = read.code == meant.code && read.data == meant.data;

    // Only these faults change what the line carries; the others move it in time or add end bytes
    // in front and bytes behind, which a reader drops.
    constexpr std::uint16_t kDamage = Plan::kBadCrc | Plan::kTruncate | Plan::kNoEnd;
    std::size_t leading = 0;
    while (leading < plan.wireLen && plan.wire[leading] == model::kEnd) ++leading;
    bool fits = plan.frameEnd - leading <= model::kFrameMax;  // a frame a real module could send
    if (!(plan.faults & kDamage) && fits) check(same, "the answer reads as another");
    if ((plan.faults & kDamage) == Plan::kBadCrc)
        check(read.code == model::kEER, "a bad CRC reads as an answer");
    // A damaged answer that reads as data at all: only a cut frame whose last kept byte happens to
    // be the CRC of the rest (one in 256), and then never with the data meant.
    if (!same && read.code <= 124 && plan.faults & kDamage) check(plan.faults & Plan::kTruncate, "damage reads as data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    varnsim::Bus bus = base_bus();
    double rate = in.ConsumeProbability<double>();
    bus.setRandomFaults(in.ConsumeBool() ? rate : 0.0, in.ConsumeIntegral<std::uint64_t>());
    auto plan = std::make_unique<varnsim::Plan>();

    while (in.remaining_bytes() > 0) {
        bool goodCrc = in.ConsumeBool();
        std::vector<std::uint8_t> raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 140));
        std::vector<std::uint8_t> wire;
        if (goodCrc) {
            wire = varnsim::frameWire(raw);
            wire.pop_back();  // the simulator hands frames over without their end byte
        } else {
            wire.assign(raw.begin(), std::find(raw.begin(), raw.end(), model::kEnd));
        }
        auto copy = std::make_unique<std::uint8_t[]>(wire.size());  // exactly the frame's bytes
        std::copy(wire.begin(), wire.end(), copy.get());
        bus.serve(copy.get(), wire.size(), *plan);
        check_plan(*plan);
    }
    return 0;
}
