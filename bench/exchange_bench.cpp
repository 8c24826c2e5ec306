// The core's exchange against the bus simulator on a pseudo-terminal, beside the floor: the bare
// system calls of the same exchange. On a pseudo-terminal the wire time is zero, so what the core
// adds to those calls shows plainly.
//
// Google Benchmark runs each contender for a fixed number of exchanges and measures wall time and
// the CPU time of this thread (the simulator serves on a thread of its own and is not counted).
// Its own repetitions would run all rounds of one contender before the next, so this main runs the
// rounds itself, interleaved (core, floor; then floor, core; ...), and takes medians over them: a
// slow spell of the machine then hits both contenders alike. Each ratio is the median of the
// ratios within the rounds, so that it compares runs made side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "exchange.h"
#include "floor.h"
#include "varnsim.h"

namespace {

// One kind of exchange, as the bench bus answers it.
struct Case {
    std::string name;
    std::vector<std::uint8_t> request;    // address, command id
    int outcome;                          // what the core's transaction returns
    std::size_t answerWire;               // answer bytes the floor reads; 0 for no answer
    benchmark::IterationCount exchanges;  // per contender and round
    std::vector<std::uint8_t> wire = varnsim::frameWire(request);  // prepared for the floor
};

struct Sample {
    double wallUs;
    double cpuUs;
    double allocations;  // per exchange
    double missed;       // exchanges without the expected answer
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Collects the figures of every run instead of printing them.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) throw std::runtime_error(run.benchmark_name() + ": " + run.error_message);
            samples[run.run_name.function_name].push_back(
                {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), run.counters.at("allocations").value,
                 run.counters.at("missed").value});
        }
    }

    // The median of one figure over the rounds of one contender.
    double median(const std::string& name, double Sample::*figure) const {
        std::vector<double> values;
        for (const Sample& s : samples.at(name)) values.push_back(s.*figure);
        return ::median(values);
    }
    double worst(const std::string& name, double Sample::*figure) const {
        double w = 0;
        for (const Sample& s : samples.at(name)) w = std::max(w, s.*figure);
        return w;
    }
    // The median over the rounds of one contender's figure divided by another's in the same round.
    double medianRatio(const std::string& name, const std::string& base, double Sample::*figure) const {
        const std::vector<Sample>& a = samples.at(name);
        const std::vector<Sample>& b = samples.at(base);
        std::vector<double> ratios;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            ratios.push_back(a[i].*figure / b[i].*figure);
        return ::median(ratios);
    }
    double total(const std::string& name, double Sample::*figure) const {
        double t = 0;
        for (const Sample& s : samples.at(name)) t += s.*figure;
        return t;
    }

private:
    std::map<std::string, std::vector<Sample>> samples;
};

// Allocations per exchange, and the exchanges that did not get the answer the bus gives: on a busy
// machine the simulator now and then misses the 10 ms window. Those are counted, not hidden; a
// contender that never gets its answer is an error.
void finish(benchmark::State& state, std::uint64_t allocationsBefore, std::int64_t missed) {
    if (state.iterations() == 0) return;  // skipped with an error
    if (missed == static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("no expected answer at all");
    double made = static_cast<double>(bench::allocationsOnThisThread() - allocationsBefore);
    state.counters["allocations"] = made / static_cast<double>(state.iterations());
    state.counters["missed"] = static_cast<double>(missed);
}

void runCore(benchmark::State& state, BaseRS485& line, const Case& c) {
    unsigned char rx[BaseRS485::kBufferSize];
    std::int64_t missed = 0;
    std::uint64_t before = bench::allocationsOnThisThread();
    for (auto _ : state) {
        try {
            missed += line.transaction(c.request.data(), c.request.size(), rx, sizeof rx) != c.outcome;
        } catch (const BaseRS485::ErrFatal& e) {
            std::fprintf(stderr, "%s: %s: %s\n", c.name.c_str(), e.what(), line.logstr.c_str());
            throw;
        }
    }
    finish(state, before, missed);
}

void runFloor(benchmark::State& state, bench::FloorLine& line, const Case& c) {
    std::int64_t missed = 0;
    std::uint64_t before = bench::allocationsOnThisThread();
    for (auto _ : state) missed += line.exchange(c.wire.data(), c.wire.size()) != c.answerWire;
    finish(state, before, missed);
}

void runSharedFloor(benchmark::State& state, bench::FloorLine& line, const Case& c) {
    std::int64_t missed = 0;
    std::uint64_t before = bench::allocationsOnThisThread();
    for (auto _ : state) missed += line.sharedExchange(c.wire.data(), c.wire.size()) != c.answerWire;
    finish(state, before, missed);
}

// What sharing adds to every exchange, alone, in nanoseconds of this thread's CPU time.
void runTurn(benchmark::State& state, bench::FloorLine& line) {
    for (auto _ : state) line.turn();
    state.counters["allocations"] = 0;
    state.counters["missed"] = 0;
}

void runOne(Collector& collector, const std::string& name) {
    // Google Benchmark appends "/iterations:N" to the name it matches.
    if (benchmark::RunSpecifiedBenchmarks(&collector, "^" + name + "/") != 1)
        throw std::runtime_error("no benchmark " + name);
}

std::string option(int argc, char** argv, const char* name, const char* fallback) {
    std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    return fallback;
}

int run(int argc, char** argv) {
    const int rounds = std::stoi(option(argc, argv, "rounds", "15"));
    const std::string busPath = option(argc, argv, "bus", PYVARN_BENCH_BUS);

    varnsim::SimOptions quiet;
    quiet.keepBytes = 0;
    quiet.unsolicited = false;
    varnsim::Simulator sim(varnsim::Bus::fromFile(busPath), quiet);
    sim.start();
    std::unique_ptr<BaseRS485> core(RS485ImplFactory(sim.path(), 115).create());
    bench::FloorLine floor(sim.path());
    // The same bus behind an adapter that hears itself, and the core with echo on.
    varnsim::SimOptions hearing = quiet;
    hearing.echo = true;
    varnsim::Simulator echoSim(varnsim::Bus::fromFile(busPath), hearing);
    echoSim.start();
    std::unique_ptr<BaseRS485> echo(RS485ImplFactory(echoSim.path(), 115).create());
    echo->setEcho(true);

    // Answers in wire form: address, command id, data, CRC, end byte; a signal and its end byte.
    const std::vector<Case> cases = {
        {"word", {5, 0x11}, 2, 2 + 2 + 2, 2000},
        {"data31", {5, 0x14}, 31, 2 + 31 + 2, 2000},
        {"signal", {5, 0x24}, 135, 2, 2000},
        {"none", {3, 0x11}, 132, 0, 25},
        // An answer identical to its request: with echo off, held one window for a second answer.
        {"same", {5, 0x22}, 0, 2 + 2, 25},
    };

    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(("core/" + c.name).c_str(), runCore, std::ref(*core), std::cref(c))
            ->Iterations(c.exchanges)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("floor/" + c.name).c_str(), runFloor, std::ref(floor), std::cref(c))
            ->Iterations(c.exchanges)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("echo/" + c.name).c_str(), runCore, std::ref(*echo), std::cref(c))
            ->Iterations(c.exchanges)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("shared/" + c.name).c_str(), runSharedFloor, std::ref(floor),
                                     std::cref(c))
            ->Iterations(c.exchanges)
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::RegisterBenchmark("turn/alone", runTurn, std::ref(floor))->Iterations(20000);

    // One exchange of each kind first: the trace text takes its capacity once, and steady state is
    // what the rounds measure.
    // Twice, a moment apart: the simulators' threads may start late, and their answers, then late,
    // must not meet the rounds.
    unsigned char rx[BaseRS485::kBufferSize];
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            try {
                core->transaction(c.request.data(), c.request.size(), rx, sizeof rx);
                echo->transaction(c.request.data(), c.request.size(), rx, sizeof rx);
            } catch (const BaseRS485::ErrFatal&) {  // a late answer read as an echo's sign
            }
            floor.exchange(c.wire.data(), c.wire.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    Collector collector;
    for (int round = 0; round < rounds; ++round) {
        for (const Case& c : cases) {
            bool coreFirst = round % 2 == 0;
            runOne(collector, (coreFirst ? "core/" : "floor/") + c.name);
            runOne(collector, "shared/" + c.name);
            runOne(collector, "echo/" + c.name);
            runOne(collector, (coreFirst ? "floor/" : "core/") + c.name);
        }
        runOne(collector, "turn/alone");
    }

    // The core takes the device's turn around every exchange: its floor is the one that takes it too.
    std::printf(
        "exchange on a pseudo-terminal, medians of %d interleaved rounds, microseconds per exchange;\n"
        "the floor takes the device's turn as the core does (the shared floor below)\n",
        rounds);
    std::printf("%-8s %10s %10s %6s %10s %10s %6s %12s %7s\n", "answer", "core wall", "floor wall", "ratio",
                "core cpu", "floor cpu", "ratio", "core allocs", "missed");
    for (const Case& c : cases) {
        std::string coreName = "core/" + c.name, floorName = "shared/" + c.name;
        double coreWall = collector.median(coreName, &Sample::wallUs);
        double floorWall = collector.median(floorName, &Sample::wallUs);
        double coreCpu = collector.median(coreName, &Sample::cpuUs);
        double floorCpu = collector.median(floorName, &Sample::cpuUs);
        std::printf("%-8s %10.2f %10.2f %6.3f %10.2f %10.2f %6.3f %12.4f %3.0f/%-3.0f\n", c.name.c_str(),
                    coreWall, floorWall, collector.medianRatio(coreName, floorName, &Sample::wallUs), coreCpu,
                    floorCpu, collector.medianRatio(coreName, floorName, &Sample::cpuUs),
                    collector.worst(coreName, &Sample::allocations),
                    collector.total(coreName, &Sample::missed), collector.total(floorName, &Sample::missed));
    }
    std::printf(
        "taking turns on a shared device (exclusive flock around the exchange, line settings read and\n"
        "compared) on top of the floor, medians of the same rounds, microseconds per exchange\n");
    std::printf("%-8s %12s %12s %10s\n", "answer", "shared cpu", "floor cpu", "added cpu");
    for (const Case& c : cases) {
        double sharedCpu = collector.median("shared/" + c.name, &Sample::cpuUs);
        double floorCpu = collector.median("floor/" + c.name, &Sample::cpuUs);
        std::printf("%-8s %12.2f %12.2f %10.2f\n", c.name.c_str(), sharedCpu, floorCpu, sharedCpu - floorCpu);
    }
    std::printf("the turn alone (flock, tcgetattr, compare, unlock): %.3f us cpu, %.3f us wall (median)\n",
                collector.median("turn/alone", &Sample::cpuUs) / 1000,
                collector.median("turn/alone", &Sample::wallUs) / 1000);  // measured in ns
    std::printf(
        "echo on, against the same bus behind an adapter that echoes, beside the core with echo off\n"
        "against one that does not; medians of the same rounds, microseconds per exchange\n");
    std::printf("%-8s %10s %10s %6s %10s %10s %6s %7s\n", "answer", "echo wall", "off wall", "ratio", "echo cpu",
                "off cpu", "ratio", "missed");
    for (const Case& c : cases) {
        std::string echoName = "echo/" + c.name, coreName = "core/" + c.name;
        std::printf("%-8s %10.2f %10.2f %6.3f %10.2f %10.2f %6.3f %7.0f\n", c.name.c_str(),
                    collector.median(echoName, &Sample::wallUs), collector.median(coreName, &Sample::wallUs),
                    collector.medianRatio(echoName, coreName, &Sample::wallUs),
                    collector.median(echoName, &Sample::cpuUs), collector.median(coreName, &Sample::cpuUs),
                    collector.medianRatio(echoName, coreName, &Sample::cpuUs),
                    collector.total(echoName, &Sample::missed));
    }
    std::printf(
        "no answer: the core's exchange ends %.3f ms after it began (median; slowest round %.3f ms)\n",
        collector.median("core/none", &Sample::wallUs) / 1000,
        collector.worst("core/none", &Sample::wallUs) / 1000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exchange_bench: %s\n", e.what());
        return 1;
    }
}
