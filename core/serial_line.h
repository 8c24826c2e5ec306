// The terminal carrier: the serial-line transport that speaks the bus protocol over a terminal
// device, its turns on a device shared with other users (flock(2), see device_sharing.h), its
// termios settings, and passive reception from the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <linux/serial.h>
#include <sys/types.h>
#include <termios.h>

#include "exchange_engine.h"

namespace device_sharing {
struct SharedDevice;
}

// The serial-line transport. Owns the device descriptor.
//
// Every user of one device, in this process or another, takes turns on it: each exchange holds an
// exclusive flock(2) on the open device from the flush before its request to the end of its
// answer, and applies its own line settings again when another user changed them meanwhile.
// Opening and closing change the line too and take the same lock; nothing changes the line without
// it. Within one process the settings found before the first transport opened a device are put
// back when the last one closes it. A transport belongs to the process that opened it: in a forked
// child every call raises ErrFatal "Device was opened in the parent process", and closing it there
// only closes the child's descriptor, leaving the parent's line, lock and settings alone.
class RS485TTYImpl : public BaseRS485, private Carrier {
public:
    // Takes ownership of fd (closed on every failure) and puts the line in raw mode at the rate
    // chosen from baudrate, in kbit/s: 115200, 230400, 460800 or 921600 bit/s, 8 data bits, no
    // flow control. onInterrupt serves the wait for the device here already (see
    // setInterruptHandler); path names the device in errors; lockTimeoutUs bounds the wait for the
    // device here already (see setLockTimeout), and cancelFlag ends that wait (see setCancelFlag).
    RS485TTYImpl(int fd, int baudrate, InterruptHandler onInterrupt = {}, const std::string& path = "",
                 long lockTimeoutUs = kLockTimeoutMicroseconds, const std::atomic<bool>* cancelFlag = nullptr);
    ~RS485TTYImpl() override;

    int transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                    std::size_t rxLen) override;
    std::string protocol() override;
    bool close() override;
    int readData(unsigned int& address, unsigned int& count, unsigned short* data,
                 std::size_t capacity) override;
    // Reads from the line only while it holds the device, so it never takes bytes of another
    // user's answer; waits for input without it.
    int waitData(unsigned int& address, unsigned int& count, unsigned short* data, std::size_t capacity,
                 long timeoutUs) override;
    Carrier* carrier() override { return this; }
    // The kernel's RS-485 mode (TIOCSRS485), changed with the device held like the line settings;
    // kept by this transport, applied again at each turn when another user changed it, and the
    // mode found put back when the last transport of this process closes the device.
    std::optional<RS485Mode> rs485Mode() const override;
    void setRS485Mode(const std::optional<RS485Mode>& mode, long waitUs) override;
    void keepRS485Mode(const RS485Mode& mode) override;

private:
    class DeviceLock;
    void configure(int baudrate);
    void checkUsable() const override;
    [[noreturn]] void failBusy() const;
    void applyLineSettings();
    void applyRS485Mode();
    [[noreturn]] void failNoRS485Mode(int error) const;
    void dropStaleFrame();  // a partly taken frame whose bytes a discard cut off

    // The terminal carrier: flock(2) turns, termios settings, the kernel's queues.
    int descriptor() const override { return fd; }
    bool takeTurn(bool wait) override;
    void releaseTurn() override;
    void passTurn(std::thread::id thread) override;
    // Stale input, and a frame partly taken in, of every transport of this process on the device.
    void discardInput() override;
    void expectLateAnswer(const unsigned char* request, std::size_t length, long microseconds) override;
    long long quietUntil() const override;
    const LateAnswers* lateAnswers() const override;
    ssize_t write(const unsigned char* bytes, std::size_t length) override;
    int drain() override;
    int queuedOutput() override;
    long wireMicroseconds(std::size_t bytes) const override;
    int waitInput(long timeoutUs) override;
    ssize_t read(unsigned char* into, std::size_t room) override;

    // The settings found on the device before this process opened it.
    struct termios savedTermios;
    // This transport's own settings, as the driver reported them back once they were applied.
    struct termios lineSettings;
    // The RS-485 mode this transport set, as the driver reported it back; none while it set none.
    std::optional<struct serial_rs485> rs485Applied;
    bool rs485Pending = false;  // rs485Applied is what to apply, not yet what the driver gave back
    int fd;
    pid_t openedBy;  // the process that opened the device; a forked child does not own it
    std::string path;
    dev_t device = 0;  // the device's number: transports on one device share its found settings
    device_sharing::SharedDevice* shared = nullptr;  // this process's entry for the device
    std::uint32_t discardsSeen = 0;  // the device's discard count when rdBuf was last filled
    bool restored = true;            // what close() returned
    long bitsPerSecond = 0;
};
