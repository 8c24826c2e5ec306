// The serving path allocates nothing per frame: with operator new counted process-wide, a run of
// exchanges between the core's transport and the simulator (trace, record and read-back on)
// makes no allocation at all once both sides are warm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>

#include "exchange.h"
#include "varnsim.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(SimAllocation, NoAllocationPerExchange) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    varnsim::SimOptions opts;
    opts.traceFd = devnull;
    opts.recordFd = devnull;
    std::unique_ptr<varnsim::Simulator> sim;
    try {
        sim = std::make_unique<varnsim::Simulator>(varnsim::Bus::fromJson(R"({"modules": [{"address": 5,
            "commands": {"1": {"word": 4660}, "2": {"request": "word", "store": "r"}, "3": {"load": "r"},
                         "4": {"signal": "ACW", "split": 2, "gap_ms": 0.1}}}],
            "faults": {"rate": 0.2, "seed": 1, "kinds": ["bad_crc", "garbage", "leading_end"]}})"),
                                                   opts);
    } catch (const std::system_error& e) {
        GTEST_SKIP() << e.what();
    }
    sim->start();
    std::unique_ptr<BaseRS485> rs(RS485ImplFactory(sim->path(), 115).create());
    // transaction() itself, so that no exception (whose text is a string) takes part. Each broken
    // answer holds the next request back for one window (its late answer could still come): the
    // rounds are sized for that.
    constexpr int kRounds = 60;
    auto round = [&] {
        unsigned char rx[128];
        for (int i = 0; i < kRounds; ++i) {
            const unsigned char requests[][4] = {
                {5, 1}, {5, 2, static_cast<unsigned char>(i), 1}, {5, 3}, {5, 4}, {5, 9}};
            const std::size_t sizes[] = {2, 4, 2, 2, 2};
            for (int k = 0; k < 5; ++k) rs->transaction(requests[k], sizes[k], rx, sizeof rx);
        }
    };
    rs->setAnswerWindow(100000);  // wide: a busy machine must not cut a split answer short
    round();                      // warm: the transport's trace string has grown to its size
    const long before = allocations.load();
    round();
    EXPECT_EQ(allocations.load() - before, 0);
    // The simulator counts an answer once its last byte is out, which may be after the client has
    // read it: stop serving before the counters are compared.
    sim->stop();
    EXPECT_GT(sim->counters().randomFaults, 0u);
    const varnsim::Counters c = sim->counters();
    EXPECT_EQ(c.answered + c.unanswered, 2u * 5 * kRounds) << c.frames << " frames, " << c.abandoned << " abandoned, "
                                                << c.badCrc << " bad CRC, " << c.overlong << " overlong";
    EXPECT_EQ(sim->counters().writeDrops, 0u);
    rs.reset();
    sim.reset();
    ::close(devnull);
}

}  // namespace
