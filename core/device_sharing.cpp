#include "device_sharing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace device_sharing {
namespace {

// How often a wait for the device wakes up to let its owner end it. Not a round number: a signal
// that lands together with a wake-up is taken for one, and the timers of people and tests tick at
// round numbers.
constexpr std::chrono::milliseconds kTick{47};

DeviceTable* current_table = nullptr;

// A fork copies the table's mutex as the forking moment left it: it is held across the fork, so
// that no other thread is inside the table then, and the child starts afresh. The parent's
// entries stay with the parent; the child's inherited transports never touch them.
void before_fork() { current_table->lock.lock(); }
void after_fork_in_parent() { current_table->lock.unlock(); }
void after_fork_in_child() { current_table = new DeviceTable; }

// The wake-up of a wait: a real-time signal that nobody else uses, sent by a per-wait timer to the
// waiting thread alone. Its handler only notes that it came, in the flag the timer points to, and
// is installed without SA_RESTART so that it ends the blocking flock. 0 when none is free; waits
// then try again every tick instead of blocking.
int wake_signal() {
    static const int chosen = [] {
        for (int candidate = SIGRTMAX; candidate >= SIGRTMIN; --candidate) {
            struct sigaction found;
            if (::sigaction(candidate, nullptr, &found) < 0 || found.sa_handler != SIG_DFL) continue;
            struct sigaction wake = {};
            wake.sa_flags = SA_SIGINFO;
            wake.sa_sigaction = [](int, siginfo_t* info, void*) {
                if (info->si_code == SI_TIMER && info->si_value.sival_ptr != nullptr)
                    *static_cast<volatile std::sig_atomic_t*>(info->si_value.sival_ptr) = 1;
            };
            sigemptyset(&wake.sa_mask);
            if (::sigaction(candidate, &wake, nullptr) == 0) return candidate;
        }
        return 0;
    }();
    return chosen;
}

// A POSIX timer that sends the wake signal to the calling thread every tick while it lives.
class WakeTimer {
public:
    WakeTimer(volatile std::sig_atomic_t* came, Clock::duration first) {
        int signal = wake_signal();
        if (signal == 0) return;
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal;
        event.sigev_value.sival_ptr = const_cast<std::sig_atomic_t*>(came);
        event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which this glibc does not name
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) < 0) return;
        armed = true;
        // Periodic: a wake-up that lands just before the flock call is missed, the next one is not.
        struct itimerspec setting = {to_timespec(kTick), to_timespec(std::max(first, Clock::duration(1)))};
        ::timer_settime(timer, 0, &setting, nullptr);
    }
    // Deleting the timer also drops a wake signal it left pending, which would write to a flag
    // that no longer exists.
    ~WakeTimer() {
        if (armed) ::timer_delete(timer);
    }
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;

    bool active() const { return armed; }

private:
    static struct timespec to_timespec(std::chrono::nanoseconds span) {
        return {static_cast<time_t>(span.count() / 1000000000), static_cast<long>(span.count() % 1000000000)};
    }

    timer_t timer{};
    bool armed = false;
};

}  // namespace

DeviceTable& DeviceTable::instance() {
    static std::once_flag created;
    std::call_once(created, [] {
        current_table = new DeviceTable;
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    });
    return *current_table;
}

LockWait wait_for_lock(int fd, Clock::time_point deadline, const std::function<void(Wake)>& woken) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockWait::Held;
    if (errno != EWOULDBLOCK && errno != EINTR) return LockWait::Failed;
    volatile std::sig_atomic_t tick = 0;
    WakeTimer timer(&tick, std::min<Clock::duration>(kTick, deadline - Clock::now()));
    for (;;) {
        if (Clock::now() >= deadline) return LockWait::TimedOut;
        tick = 0;
        int locked = timer.active() ? ::flock(fd, LOCK_EX) : ::flock(fd, LOCK_EX | LOCK_NB);
        if (locked == 0) return LockWait::Held;
        if (!timer.active() && errno == EWOULDBLOCK) {
            std::this_thread::sleep_for(kTick / 5);
            tick = 1;
        } else if (errno != EINTR) {
            return LockWait::Failed;
        }
        woken(tick ? Wake::Tick : Wake::Signal);
    }
}

std::string lock_holder(int fd) {
    struct stat device;
    if (::fstat(fd, &device) < 0) return "";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:5 0 EOF"; a waiter's line has "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, advisory, access, inode;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> advisory >> access >> pid >> inode)) continue;
        unsigned int major = 0, minor = 0;
        unsigned long long node = 0;
        if (std::sscanf(inode.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3) continue;
        if (major != ::major(device.st_dev) || minor != ::minor(device.st_dev) || node != device.st_ino)
            continue;
        std::string command;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, command);
        return "pid " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
    }
    return "";
}

}  // namespace device_sharing
