// A pseudo-terminal pair for the serial-line tests: the slave side plays the device file a script
// opens, the master side plays the bus with its modules.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "exchange.h"

// Open descriptors of this process; a failure path that leaks one shows up as a difference.
inline int open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    return count;
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
            GTEST_SKIP() << "no pseudo-terminal available: " << std::strerror(errno);
        struct termios raw;
        ASSERT_EQ(::tcgetattr(master, &raw), 0);
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);
        char name[128];
        ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
        slavePath = name;
    }

    void TearDown() override {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }

    // A transport on the slave side, opened by path as a script opens its device. The fixture keeps
    // its own slave descriptor, so the line stays up between transports.
    std::unique_ptr<BaseRS485> openTransport(int kbps = 115) {
        return std::unique_ptr<BaseRS485>(RS485ImplFactory(slavePath, kbps).create());
    }

    // Puts bytes on the line as a module would.
    void feed(const std::vector<unsigned char>& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Bytes written to the master reach the slave's input queue through the kernel's buffer work,
    // not at once: waits, within a generous bound, until at least `count` of them are queued.
    bool waitForInput(int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            int queued = 0;
            if (::ioctl(slave, FIONREAD, &queued) == 0 && queued >= count) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int master = -1;
    int slave = -1;
    std::string slavePath;
};
