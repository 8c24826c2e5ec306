// A stand-in for a serial driver with the kernel's RS-485 mode, on a pseudo-terminal (which has
// none), for the tests only: preloaded (LD_PRELOAD), it answers TIOCSRS485 and TIOCGRS485 on a
// pseudo-terminal's slave as the kernel's serial core does for a UART driver, and passes every
// other ioctl, and every other file, to the C library. Configured by the environment, read at
// each call:
//
//   PYVARN_RS485_STANDIN_DIR    the folder of the drivers' state (a file per device, so that every
//                               process sees the same driver) and of the record "log"; unset, the
//                               stand-in passes everything through (a plain pseudo-terminal).
//   PYVARN_RS485_STANDIN_LACKS  what the driver lacks, comma-separated: rtsOnSend, rtsAfterSend,
//                               rxDuringTx (flags it clears), delayBeforeSend, delayAfterSend
//                               (delays it zeroes).
//
// The record gets a line per TIOCSRS485: "set MAJOR:MINOR given FLAGS BEFORE AFTER applied FLAGS
// BEFORE AFTER", flags in hex, delays in ms. A device that the kernel made anew (a pseudo-terminal
// of the same number opened again after its last close, as after an unplug) starts with the mode
// off, as a fresh driver does.
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

enum { kUnix98PtySlaveFirstMajor = 136, kUnix98PtySlaveLastMajor = 143, kLongestDelayMs = 100 };

// What is kept for a device: its mode, and when the kernel made the device node.
struct driver_state {
    struct serial_rs485 mode;
    long long made_sec, made_nsec;
};

using Ioctl = int (*)(int, unsigned long, ...);

// The C library's ioctl, looked up once.
Ioctl real_ioctl() {
    static const Ioctl real = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

const char* state_folder() {
    const char* folder = getenv("PYVARN_RS485_STANDIN_DIR");
    return folder != nullptr && *folder ? folder : nullptr;
}

int lacks(const char* feature) {
    const char* list = getenv("PYVARN_RS485_STANDIN_LACKS");
    size_t length = strlen(feature);
    while (list != nullptr && *list) {
        const char* end = strchr(list, ',');
        size_t item = end ? static_cast<size_t>(end - list) : strlen(list);
        if (item == length && strncmp(list, feature, length) == 0) return 1;
        list = end ? end + 1 : nullptr;
    }
    return 0;
}

// What the kernel's serial core does with the settings it is given, for this driver.
void sanitize(struct serial_rs485* mode) {
    if (!(mode->flags & SER_RS485_ENABLED)) {
        memset(mode, 0, sizeof *mode);
        return;
    }
    std::uint32_t supported = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                         SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
    if (lacks("rtsOnSend")) supported &= ~SER_RS485_RTS_ON_SEND;
    if (lacks("rtsAfterSend")) supported &= ~SER_RS485_RTS_AFTER_SEND;
    if (lacks("rxDuringTx")) supported &= ~SER_RS485_RX_DURING_TX;
    mode->flags &= supported;
    // Both RTS flags or neither: the kernel picks RTS on send where the driver has it.
    if (!(mode->flags & SER_RS485_RTS_ON_SEND) == !(mode->flags & SER_RS485_RTS_AFTER_SEND)) {
        if (supported & SER_RS485_RTS_ON_SEND) {
            mode->flags |= SER_RS485_RTS_ON_SEND;
            mode->flags &= ~SER_RS485_RTS_AFTER_SEND;
        } else {
            mode->flags |= SER_RS485_RTS_AFTER_SEND;
        }
    }
    if (lacks("delayBeforeSend")) mode->delay_rts_before_send = 0;
    if (lacks("delayAfterSend")) mode->delay_rts_after_send = 0;
    if (mode->delay_rts_before_send > kLongestDelayMs) mode->delay_rts_before_send = kLongestDelayMs;
    if (mode->delay_rts_after_send > kLongestDelayMs) mode->delay_rts_after_send = kLongestDelayMs;
    memset(mode->padding, 0, sizeof mode->padding);
}

void state_path(char* path, size_t room, const char* folder, dev_t device) {
    snprintf(path, room, "%s/state-%u-%u", folder, major(device), minor(device));
}

void load(const char* folder, const struct stat* node, struct serial_rs485* mode) {
    char path[4096];
    struct driver_state state;
    memset(mode, 0, sizeof *mode);
    state_path(path, sizeof path, folder, node->st_rdev);
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return;
    size_t got = fread(&state, sizeof state, 1, file);
    fclose(file);
    if (got == 1 && state.made_sec == node->st_ctim.tv_sec && state.made_nsec == node->st_ctim.tv_nsec)
        *mode = state.mode;
}

int save(const char* folder, const struct stat* node, const struct serial_rs485* mode) {
    char path[4096];
    struct driver_state state = {*mode, node->st_ctim.tv_sec, node->st_ctim.tv_nsec};
    state_path(path, sizeof path, folder, node->st_rdev);
    FILE* file = fopen(path, "wb");
    if (file == nullptr) return -1;
    size_t put = fwrite(&state, sizeof state, 1, file);
    return fclose(file) == 0 && put == 1 ? 0 : -1;
}

void record(const char* folder, const struct stat* node, const struct serial_rs485* given,
                   const struct serial_rs485* applied) {
    char path[4096];
    snprintf(path, sizeof path, "%s/log", folder);
    FILE* file = fopen(path, "a");
    if (file == nullptr) return;
    fprintf(file, "set %u:%u given 0x%x %u %u applied 0x%x %u %u\n", major(node->st_rdev), minor(node->st_rdev),
            given->flags, given->delay_rts_before_send, given->delay_rts_after_send, applied->flags,
            applied->delay_rts_before_send, applied->delay_rts_after_send);
    fclose(file);
}

int answer(const char* folder, const struct stat* node, unsigned long request, struct serial_rs485* arg) {
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (request == TIOCGRS485) {
        load(folder, node, arg);
        return 0;
    }
    struct serial_rs485 given = *arg;
    sanitize(arg);  // the kernel copies the applied settings back
    if (save(folder, node, arg) < 0) {
        errno = EIO;
        return -1;
    }
    record(folder, node, &given, arg);
    return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCSRS485 || request == TIOCGRS485) {
        const char* folder = state_folder();
        struct stat node;
        int saved = errno;
        if (folder != nullptr && fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) &&
            major(node.st_rdev) >= kUnix98PtySlaveFirstMajor && major(node.st_rdev) <= kUnix98PtySlaveLastMajor) {
            // Where the pseudo-terminal answers otherwise than ENOTTY (EIO once it hung up, as
            // after an unplug), that answer stands.
            int result = real_ioctl()(fd, request, arg);
            if (result == 0 || errno != ENOTTY) return result;
            errno = saved;
            return answer(folder, &node, request, static_cast<struct serial_rs485*>(arg));
        }
        errno = saved;
    }
    return real_ioctl()(fd, request, arg);
}
