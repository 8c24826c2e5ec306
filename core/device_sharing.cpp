#include "device_sharing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <dirent.h>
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

// The wake-up of a blocking wait: a real-time signal, sent by a per-wait timer to the waiting thread
// alone. Its handler only notes that it came, in the flag the timer points to, and is installed
// without SA_RESTART so that it ends the blocking flock.
void note_wake(int, siginfo_t* info, void*) {
    if (info->si_code == SI_TIMER && info->si_value.sival_ptr != nullptr)
        *static_cast<volatile std::sig_atomic_t*>(info->si_value.sival_ptr) = 1;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == note_wake;
}

// Puts pyvarn's handler on a signal that has none (SIG_DFL): never over a handler, or SIG_IGN,
// that someone else set.
bool take_if_free(int signal) {
    struct sigaction found;
    if (::sigaction(signal, nullptr, &found) < 0) return false;
    if (is_ours(found)) return true;
    if ((found.sa_flags & SA_SIGINFO) || found.sa_handler != SIG_DFL) return false;
    struct sigaction wake = {};
    wake.sa_flags = SA_SIGINFO;
    wake.sa_sigaction = note_wake;
    sigemptyset(&wake.sa_mask);
    return ::sigaction(signal, &wake, nullptr) == 0;
}

// The signal pyvarn chose, the highest real-time one that had no handler the first time a wait
// needed one; 0 when none had.
int chosen_signal() {
    static const int chosen = [] {
        for (int candidate = SIGRTMAX; candidate >= SIGRTMIN; --candidate)
            if (take_if_free(candidate)) return candidate;
        return 0;
    }();
    return chosen;
}

// The wake signal when it can end this thread's blocking wait now, else 0 (the wait then tries
// again every few milliseconds instead of blocking). Looked at before every blocking try, since
// the script may change the signal at any time: pyvarn's handler must be in place (put back where
// the signal has none again, as after a script saved and restored its own), and the signal must
// not be blocked in this thread (it would never arrive).
int usable_wake_signal() {
    int signal = chosen_signal();
    if (signal == 0 || !take_if_free(signal)) return 0;
    sigset_t blocked;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, signal)) return 0;
    return signal;
}

// A POSIX timer that sends the wake signal to the calling thread once, when armed.
class WakeTimer {
public:
    explicit WakeTimer(volatile std::sig_atomic_t* came) : came(came) {}
    ~WakeTimer() {
        // Deleting the timer also drops a wake signal it left pending, which would write to a
        // flag that no longer exists.
        if (created) ::timer_delete(timer);
    }
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;

    // Arms the timer to send `signal` in `after`; false when it cannot.
    bool arm(int signal, Clock::duration after) {
        if (!created) {
            struct sigevent event = {};
            event.sigev_notify = SIGEV_THREAD_ID;
            event.sigev_signo = signal;
            event.sigev_value.sival_ptr = const_cast<std::sig_atomic_t*>(came);
            event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which this glibc does not name
            if (::timer_create(CLOCK_MONOTONIC, &event, &timer) < 0) return false;
            created = true;
        }
        struct itimerspec setting = {{0, 0}, to_timespec(std::max(after, Clock::duration(1)))};
        return ::timer_settime(timer, 0, &setting, nullptr) == 0;
    }
    void disarm() {
        if (!created) return;
        struct itimerspec off = {};
        ::timer_settime(timer, 0, &off, nullptr);
    }

private:
    static struct timespec to_timespec(std::chrono::nanoseconds span) {
        return {static_cast<time_t>(span.count() / 1000000000), static_cast<long>(span.count() % 1000000000)};
    }

    volatile std::sig_atomic_t* came;
    timer_t timer{};
    bool created = false;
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
    WakeTimer timer(&tick);
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) return LockWait::TimedOut;
        tick = 0;
        // One wake-up per blocking try, armed only once the signal is known to be pyvarn's; a
        // wake-up that lands just before the flock call is missed, and the timer of the next try
        // comes after the wait's owner has had its turn.
        int signal = usable_wake_signal();
        bool armed = signal != 0 && timer.arm(signal, std::min<Clock::duration>(kTick, deadline - now));
        if (!armed) timer.disarm();
        int locked = armed ? ::flock(fd, LOCK_EX) : ::flock(fd, LOCK_EX | LOCK_NB);
        if (locked == 0) return LockWait::Held;
        if (!armed && errno == EWOULDBLOCK) {
            std::this_thread::sleep_for(std::min<Clock::duration>(kTick / 5, deadline - now));
            tick = 1;
        } else if (errno != EINTR) {
            return LockWait::Failed;
        }
        woken(tick ? Wake::Tick : Wake::Signal);
    }
}

namespace {

enum class Opens { Yes, No, Unknown };

// Whether process `pid` has the device open, from its descriptors in /proc: Unknown where they
// cannot be read (another user's process).
Opens has_open(long pid, const struct stat& device) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) return errno == ENOENT ? Opens::No : Opens::Unknown;
    Opens found = Opens::No;
    while (struct dirent* entry = ::readdir(fds)) {
        struct stat file;
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(fds), entry->d_name, &file, 0) == 0 &&
            file.st_dev == device.st_dev && file.st_ino == device.st_ino) {
            found = Opens::Yes;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

std::string named(long pid) {
    std::string command;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, command);
    return "pid " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

// The pid that /proc/locks gives for the flock on the device, or 0.
long locker(const struct stat& device) {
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
        if (major == ::major(device.st_dev) && minor == ::minor(device.st_dev) && node == device.st_ino)
            return pid;
    }
    return 0;
}

}  // namespace

std::string lock_holder(int fd) {
    struct stat device;
    if (::fstat(fd, &device) < 0) return "";
    // The kernel keeps the pid of the process that took the lock, which may have handed the
    // descriptor on and exited (a daemon, a wrapper), and whose number may be another's by now.
    long pid = locker(device);
    if (pid > 0 && has_open(pid, device) != Opens::No) return named(pid);
    // Then it is one of the others that have the device open.
    std::vector<std::string> others;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return "";
    const long self = ::getpid();
    while (struct dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        long other = std::strtol(entry->d_name, &end, 10);
        if (other <= 0 || *end != '\0' || other == self) continue;
        if (has_open(other, device) == Opens::Yes) others.push_back(named(other));
    }
    ::closedir(processes);
    if (others.empty()) return "";
    std::string text = others.size() > 1 ? "one of " : "";
    for (std::size_t i = 0; i < others.size(); ++i) text += (i > 0 ? ", " : "") + others[i];
    return text;
}

}  // namespace device_sharing
