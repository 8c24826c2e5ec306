// A loop of askWord exchanges on a device, through the core or as the floor's bare system calls
// (floor-turn: with the device turn that the transport takes around every exchange), for the script
// benchmark to run beside its own loops against the same simulator process.
//
//   exchange_loop core|floor|floor-turn DEVICE COUNT ADDRESS COMMAND EXPECTED
//
// Prints the loop's wall and CPU nanoseconds and the exchanges that got no answer within the window:
// "WALL CPU MISSED". Exits 1 on a wrong answer or a failure.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange.h"
#include "floor.h"
#include "varnsim.h"

namespace {

std::int64_t nanoseconds(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Times count calls of exchange(), which returns true for the expected answer, false for none
// within the window (on a busy machine the simulator now and then misses it) and raises otherwise.
template <class Exchange>
void timeLoop(long count, Exchange exchange) {
    long missed = 0;
    std::int64_t wall = nanoseconds(CLOCK_MONOTONIC);
    std::int64_t cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    for (long i = 0; i < count; ++i) missed += !exchange();
    cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    wall = nanoseconds(CLOCK_MONOTONIC) - wall;
    std::printf("%lld %lld %ld\n", static_cast<long long>(wall), static_cast<long long>(cpu), missed);
}

int run(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: exchange_loop core|floor|floor-turn DEVICE COUNT ADDRESS COMMAND EXPECTED\n");
        return 2;
    }
    const std::string contender = argv[1], device = argv[2];
    const long count = std::stol(argv[3]);
    const unsigned address = static_cast<unsigned>(std::stoul(argv[4], nullptr, 0));
    const int command = std::stoi(argv[5], nullptr, 0);
    const int expected = std::stoi(argv[6], nullptr, 0);

    if (contender == "core") {
        std::unique_ptr<BaseRS485> line(RS485ImplFactory(device, 115).create());
        timeLoop(count, [&] {
            try {
                if (line->askWord(address, static_cast<AWord>(command)) != expected)
                    throw std::runtime_error("wrong answer");
                return true;
            } catch (const BaseRS485::ErrSignal& e) {
                if (std::string(e.what()) != "DSC") throw;
                return false;
            }
        });
    } else if (contender == "floor" || contender == "floor-turn") {
        bench::FloorLine line(device);
        std::vector<std::uint8_t> request = {static_cast<std::uint8_t>(address),
                                             static_cast<std::uint8_t>(command)};
        const std::vector<std::uint8_t> wire = varnsim::frameWire(request);
        const bool turn = contender == "floor-turn";
        // A word answer in wire form: address, command id, two data bytes, CRC, end byte.
        timeLoop(count, [&] {
            std::size_t answer = turn ? line.sharedExchange(wire.data(), wire.size())
                                      : line.exchange(wire.data(), wire.size());
            if (answer != 0 && answer != 6) throw std::runtime_error("wrong answer");
            return answer != 0;
        });
    } else {
        std::fprintf(stderr, "exchange_loop: unknown contender %s\n", contender.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exchange_loop: %s\n", e.what());
        return 1;
    }
}
