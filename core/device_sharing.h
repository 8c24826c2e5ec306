// Taking turns on a device that several transports, threads and processes share: the process's
// table of the devices its transports have open, the bounded wait for a device's flock(2), and who
// holds it. Internal to the core.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <linux/serial.h>
#include <sys/types.h>
#include <termios.h>

#include "exchange_engine.h"

namespace device_sharing {

using Clock = std::chrono::steady_clock;

// What this process knows of one device that its transports have open. Lives while at least one
// transport of this process has the device open, so a transport may keep a pointer to it.
struct SharedDevice {
    explicit SharedDevice(const struct termios& found) : found(found) {}

    struct termios found;       // before the first transport of this process opened it
    bool lowLatencySet = false;  // the first transport switched the driver to low-latency mode
    // The driver's RS-485 mode before the first transport of this process opened it, where the
    // driver has one; put back at the last close once a transport of this process changed it.
    bool rs485Known = false;
    struct serial_rs485 rs485Found {};
    bool rs485Changed = false;
    int users = 0;
    // The thread whose transport holds the device's flock now: another transport of the same
    // thread would wait for itself.
    std::atomic<std::thread::id> holder{};
    // Counts the discards of input before a request: a frame partly taken in by passive reception
    // before a discard can never be completed by the bytes that follow it.
    std::atomic<std::uint32_t> discards{0};
    // The exchanges of this process on the device that ended without an answer, whose answers
    // may still come.
    LateAnswers late;
};

// The devices this process has open, by device number. Its mutex is taken after a device's flock,
// never before it, and held only briefly. A forked child starts with an empty table and a fresh
// mutex: what it inherited belongs to its parent's transports.
class DeviceTable {
public:
    static DeviceTable& instance();

    std::mutex lock;
    std::map<dev_t, SharedDevice> byNumber;
};

// Why a wait for the device wakes between its tries: a signal interrupted it (the system call saw
// EINTR), or the wait's own wake-up came, about every 50 ms, which gives the owner its chance to end the
// wait (a close from another thread) and the wait its chance to see its deadline.
enum class Wake { Signal, Tick };

enum class LockWait { Held, TimedOut, Failed };

// Waits for an exclusive flock(2) on fd until `deadline`. Calls `woken` at every wake-up; it may
// throw to end the wait. A deadline that has passed already tries once without waiting. Failed
// leaves errno as the failing flock set it.
LockWait wait_for_lock(int fd, Clock::time_point deadline, const std::function<void(Wake)>& woken);

// Who holds the flock on the device that fd is open on: "pid 4242 (socat)" as /proc/locks names
// it, while that process is alive and still has the device open; otherwise the other processes
// that have it open ("one of pid 11 (a), pid 12 (b)"), never the calling one; "" when it cannot be
// told.
std::string lock_holder(int fd);

}  // namespace device_sharing
