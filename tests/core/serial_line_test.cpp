// Opening and configuring the serial line, on a real pseudo-terminal.
#include "exchange.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "pty_fixture.h"

namespace {

bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

class SerialLine : public PtyTest {
protected:
    struct termios lineSettings() {
        struct termios settings;
        EXPECT_EQ(::tcgetattr(slave, &settings), 0);
        return settings;
    }
};

// Rates in kbit/s round to the nearest multiple of 115.2 kbit/s, halves to even; only four of those
// are line rates.
TEST_F(SerialLine, RateTableAtEveryBoundary) {
    struct Case {
        int kbps;
        speed_t speed;  // B0: refused
    };
    const Case cases[] = {
        {115, B115200}, {230, B230400}, {460, B460800}, {921, B921600},
        {57, B0},       {58, B115200},  {172, B115200}, {173, B230400},
        {288, B230400}, {289, B0},      {403, B0},      {404, B460800},
        {518, B460800}, {519, B0},      {863, B0},      {864, B921600},
        {979, B921600}, {980, B0},      {0, B0},        {-1, B0},
        {-115, B0},     {345, B0},      {691, B0},      {INT_MAX, B0},
        {INT_MIN, B0},
    };
    const struct termios found = lineSettings();
    const int descriptors = open_descriptor_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kbps);
        if (c.speed != B0) {
            auto transport = openTransport(c.kbps);
            struct termios live = lineSettings();
            EXPECT_EQ(cfgetospeed(&live), c.speed);
            EXPECT_EQ(cfgetispeed(&live), c.speed);
        } else {
            try {
                openTransport(c.kbps);
                ADD_FAILURE() << "rate accepted";
            } catch (const BaseRS485::ErrFatal& e) {
                EXPECT_STREQ(e.what(), "Unsupported exchange rate");
                EXPECT_EQ(e.errorNumber(), 0);  // a fixed text carries no error number
            }
        }
        EXPECT_TRUE(same_settings(lineSettings(), found));
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST_F(SerialLine, RawModeThatNeverWaitsKeepingUnnamedSettings) {
    // Two stop bits are no business of the transport's; flow control is: the bus has none, and a
    // converter that never raises CTS would hold every request for ever.
    struct termios found = lineSettings();
    found.c_cflag |= CSTOPB | CRTSCTS;
    found.c_iflag |= IXOFF;
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &found), 0);

    auto transport = openTransport(460);
    struct termios live = lineSettings();
    EXPECT_EQ(live.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(live.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT | PARMRK), 0u);
    EXPECT_EQ(live.c_oflag & OPOST, 0u);
    EXPECT_EQ(live.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(live.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(live.c_cc[VMIN], 0);
    EXPECT_EQ(live.c_cc[VTIME], 0);
    EXPECT_EQ(live.c_cflag & (CSTOPB | CRTSCTS), static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(live.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(transport->protocol(), "SLIP/TTY");

    // With nothing arriving, a read on the line returns 0 at once instead of waiting.
    int reader = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(reader, 0);
    unsigned char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
}

// The low-latency request is not supported by a pseudo-terminal; the line must come back exactly
// as it was found all the same.
TEST_F(SerialLine, SettingsFoundAreRestoredAfterDestruction) {
    struct termios found = lineSettings();
    found.c_cflag |= CSTOPB;
    found.c_cc[VMIN] = 5;
    found.c_cc[VTIME] = 3;
    ASSERT_EQ(::cfsetspeed(&found, B9600), 0);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &found), 0);
    found = lineSettings();
    const int descriptors = open_descriptor_count();

    for (int kbps : {115, 921}) {
        auto transport = openTransport(kbps);
        ASSERT_FALSE(same_settings(lineSettings(), found));
        transport.reset();
        EXPECT_TRUE(same_settings(lineSettings(), found));
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST_F(SerialLine, ConstructorClearsNonBlockingModeAndOwnsTheDescriptor) {
    int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // A second descriptor of the same open file shows its status flags.
    int watch = ::dup(fd);
    ASSERT_GE(watch, 0);
    {
        RS485TTYImpl transport(fd, 115);
        EXPECT_EQ(::fcntl(watch, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the destructor left the descriptor open";
    ::close(watch);
}

TEST(SerialLineFailures, RefusedFilesRaiseTheRightErrorAndLeakNothing) {
    char regular[] = "/tmp/pyvarn-serial-line-XXXXXX";
    int made = ::mkstemp(regular);
    ASSERT_GE(made, 0);
    ::close(made);

    const char* notTty = "Device file is neither tty nor legacy rs485 device";
    struct Case {
        std::string path;
        bool fatal;  // ErrFatal, else a plain std::runtime_error
        std::string text;
        int error;  // ErrFatal's error number
    };
    const Case cases[] = {
        {"/nonexistent/pyvarn/ttyUSB0", true, std::strerror(ENOENT), ENOENT},
        {"/tmp", true, std::strerror(EISDIR), EISDIR},
        {regular, false, notTty, 0},
        {"/dev/null", false, notTty, 0},
    };
    const int descriptors = open_descriptor_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            delete RS485ImplFactory(c.path, 115).create();
            ADD_FAILURE() << "opened";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_TRUE(c.fatal) << "ErrFatal instead of a plain runtime_error";
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.errorNumber(), c.error);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.fatal) << "a plain runtime_error instead of ErrFatal";
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
    ::unlink(regular);
}

// Handed a descriptor that is no terminal, the constructor fails on reading the settings, with the
// system's text, and closes the descriptor it was given.
TEST(SerialLineFailures, ConstructorClosesTheDescriptorItCannotUse) {
    const int descriptors = open_descriptor_count();
    int fd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    try {
        RS485TTYImpl transport(fd, 115);
        ADD_FAILURE() << "constructed on the null device";
    } catch (const BaseRS485::ErrFatal& e) {
        EXPECT_STREQ(e.what(), std::strerror(ENOTTY));
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

}  // namespace
