// The frame codec alone: encoding a request, decoding an answer's wire form in place, and the CRC
// test a receiver makes, over raw frames of 2, 31 and 124 bytes (before their CRC). No system calls
// and no contender to compare with, so Google Benchmark's own repetitions serve.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "alloc_count.h"
#include "exchange.cpp"  // the codec is private to the exchange source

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

}  // namespace

BENCHMARK(BM_encode)->Arg(2)->Arg(31)->Arg(124);
BENCHMARK(BM_decode)->Arg(2)->Arg(31)->Arg(124);
BENCHMARK(BM_crc_check)->Arg(2)->Arg(31)->Arg(124);

BENCHMARK_MAIN();
