// The frame codec alone: encoding a request, decoding an answer's wire form, and the CRC test a
// receiver makes, over raw frames of 2, 31 and 124 bytes (before their CRC); and the trace of an
// exchange whose answer carries 2, 31 or 124 data bytes. No system calls and no contender to
// compare with, so Google Benchmark's own repetitions serve.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "alloc_count.h"
#include "codec.h"
#include "exchange.h"

namespace {

// A frame of n bytes with one end byte and one escape byte among them when it is long enough, so
// that escapes are part of the work, followed by its CRC.
std::vector<unsigned char> frameWithCrc(std::size_t n) {
    std::vector<unsigned char> raw(n);
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<unsigned char>(0x20 + i % 64);
    if (n >= 31) {
        raw[n / 3] = END;
        raw[2 * n / 3] = ESC;
    }
    raw.push_back(crc(raw.data(), raw.size()));
    return raw;
}

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    if (state.iterations() == 0) return;  // skipped with an error
    double made = static_cast<double>(bench::allocationsOnThisThread() - before);
    state.counters["allocs"] = made / static_cast<double>(state.iterations());
}

void BM_encode(benchmark::State& state) {
    std::vector<unsigned char> raw = frameWithCrc(static_cast<std::size_t>(state.range(0)));
    unsigned char frame[kFrameMax];
    if (encode_frame(raw.data(), raw.size() - 1, frame) == 0) state.SkipWithError("frame does not fit");
    std::uint64_t before = bench::allocationsOnThisThread();
    for (auto _ : state) {
        benchmark::DoNotOptimize(raw.data());
        std::size_t wire = encode_frame(raw.data(), raw.size() - 1, frame);
        benchmark::DoNotOptimize(wire);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}

void BM_decode(benchmark::State& state) {
    std::vector<unsigned char> raw = frameWithCrc(static_cast<std::size_t>(state.range(0)));
    unsigned char wire[kFrameMax];
    std::size_t wireLen = encode_frame(raw.data(), raw.size() - 1, wire);
    unsigned char out[kFrameMax];
    if (wireLen == 0 || slip_unesc(wire, out, static_cast<int>(wireLen)) != static_cast<int>(raw.size()))
        state.SkipWithError("frame does not survive encoding and decoding");
    std::uint64_t before = bench::allocationsOnThisThread();
    for (auto _ : state) {
        benchmark::DoNotOptimize(wire);
        int n = slip_unesc(wire, out, static_cast<int>(wireLen));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}

void BM_crc_check(benchmark::State& state) {
    std::vector<unsigned char> raw = frameWithCrc(static_cast<std::size_t>(state.range(0)));
    if (crc(raw.data(), raw.size()) != 0) state.SkipWithError("frame fails its own CRC");
    std::uint64_t before = bench::allocationsOnThisThread();
    for (auto _ : state) {
        benchmark::DoNotOptimize(raw.data());
        unsigned char check = crc(raw.data(), raw.size());
        benchmark::DoNotOptimize(check);
    }
    reportAllocations(state, before);
}

// Holds the trace text, as every transport does; the trace benchmark never exchanges.
class TraceOwner : public BaseRS485 {
public:
    int transaction(const unsigned char*, std::size_t, unsigned char*, std::size_t) override { return outcome::DSC; }
    std::string protocol() override { return "trace only"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, std::size_t) override { return 0; }
};

void BM_trace(benchmark::State& state) {
    const unsigned char request[] = {0x05, 0x14};
    std::vector<unsigned char> data = frameWithCrc(static_cast<std::size_t>(state.range(0)));
    TraceOwner owner;
    // The first trace gives logstr its capacity; an exchange in steady state finds it there.
    BaseRS485::RS485log(request, 2, &owner).log(data.data(), static_cast<int>(state.range(0)));
    std::uint64_t before = bench::allocationsOnThisThread();
    for (auto _ : state) {
        BaseRS485::RS485log trace(request, 2, &owner);
        trace.log(data.data(), static_cast<int>(state.range(0)));
    }
    reportAllocations(state, before);
    benchmark::DoNotOptimize(owner.logstr.data());
}

}  // namespace

BENCHMARK(BM_encode)->Arg(2)->Arg(31)->Arg(124);
BENCHMARK(BM_decode)->Arg(2)->Arg(31)->Arg(124);
BENCHMARK(BM_crc_check)->Arg(2)->Arg(31)->Arg(124);
BENCHMARK(BM_trace)->Arg(2)->Arg(31)->Arg(124);

BENCHMARK_MAIN();
