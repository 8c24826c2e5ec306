/*
 * Caches the process id in an atomic that a fork handler zeroes in the child, so the child's first
 * call asks the kernel again.
 */
#include "process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<pid_t> known{0};  // 0: not known in this process yet

void forget_in_child() { known.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t current_process() {
    pid_t pid = known.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // Registered before the id is stored, so a cached id is not left without its handler.
    static const int handler = ::pthread_atfork(nullptr, nullptr, forget_in_child);
    (void)handler;
    pid = ::getpid();
    known.store(pid, std::memory_order_relaxed);
    return pid;
}
