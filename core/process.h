// The calling process, for the checks that refuse a transport in a forked child.
#pragma once

#include <sys/types.h>

// This process's id, without a system call after the first: every exchange asks, and getpid(2)
// costs a microsecond on a virtual machine. A fork handler has the child ask the system again.
pid_t current_process();
