// Keeping a device reachable across an unplug or a server restart: what the kernel says the adapter
// is, which failures mean the device went away, and the bounded wait that opens it again with the
// earlier transport's settings. Shared by the blocking and the awaited objects.
#pragma once

#include <memory>
#include <string>

#include "clock.h"  // wall_clock(), for this header's callers as well
#include "opening.h"

// What the kernel says a serial adapter is, from sysfs: the USB device's vendor and product ids,
// its serial number and the USB port path it is plugged into (e.g. "1-2.3"). Empty for a terminal
// without a USB device behind it (a pseudo-terminal, a built-in UART).
struct AdapterIdentity {
    std::string vendor, product, serial, port;

    bool known() const { return !vendor.empty(); }
    // "usb 0403:6001 serial A10K1234 port 1-2"
    std::string text() const;
    bool operator==(const AdapterIdentity& other) const;
    bool operator!=(const AdapterIdentity& other) const { return !(*this == other); }
};

// The identity of the terminal named `name` (ttyUSB0) under the sysfs root: PYVARN_SYSFS_ROOT when
// it is set (tests give a tree of their own), else /sys.
AdapterIdentity adapter_identity(const std::string& name);

// One object's device across its going away and coming back. The path is reopened as it was given:
// a symbolic link (/dev/serial/by-id/...) by its name, wherever it points then; a kernel name
// (/dev/ttyUSB0) only while the same adapter is behind it; a terminal without USB identity by name.
//
// One absence is one loss: a device opened again is back only once a call on the fresh transport
// did not find it gone (a server that accepts while it shuts down resets the connection at once).
// Until then the device stays away, since the time it first went, and a fresh transport that
// fails as vanished sends its call back to waiting, within the same bound, with no second loss.
class LinkKeeper {
public:
    // "a different adapter is now ...": the kernel name has another adapter behind it.
    class OtherAdapter : public BaseRS485::ErrFatal {
    public:
        using ErrFatal::ErrFatal;
    };

    // What a call on the transport made of the link, for its owner to act on.
    enum class Change {
        None,       // nothing to do
        Lost,       // the device went away now: close the transport, report "lost"
        LostAgain,  // a fresh transport failed before it proved itself: close it, wait again
        Back,       // a fresh transport proved itself: report "back" (backText())
    };

    explicit LinkKeeper(std::string filename);

    // The device has been opened the first time: the adapter behind a kernel name is noted.
    void opened();
    // Whether a failure means the device went away: the line hung up or failed (EIO, ENXIO,
    // ENODEV), or the server closed the connection or it broke.
    static bool vanished(const BaseRS485::ErrFatal& failure);
    // A call on the transport has ended: with `failure` (nullptr for none), after it reached the
    // line (a request written, a read done) or not. With reconnect off a failure changes nothing.
    Change callEnded(const BaseRS485::ErrFatal* failure, bool reachedLine, bool reconnectOn);
    // Whether the device is away: gone, or opened again and not yet proved.
    bool away() const { return awaySinceWall >= 0; }
    // Whether the transport is gone and a call must open the device again first.
    bool mustReopen() const { return state == State::Gone; }
    // When it went away, in seconds since the epoch.
    double awaySince() const { return awaySinceWall; }
    // How long the device was away before it was back, as the text of a "back" event.
    std::string backText() const;

    // Opens the device again, trying with a growing pause (0.1 s doubling up to 2 s) for at most
    // timeoutUs, or, after a fresh transport failed before it proved itself, for what is left of
    // the wait that opened it. The wait for the device's turn while it opens takes lockTimeoutUs
    // and the earlier transport's cancel flag. The caller hands the earlier transport's settings
    // over (BaseRS485::continueFrom) as it takes the fresh one. Between tries the earlier
    // transport's interrupt handler runs (about every 50 ms) and its cancel flag ends the wait with
    // "Device is closed". Raises ErrFatal "DEVICE is gone since YYYY-MM-DD HH:MM:SS (unplugged?);
    // waited N s" (ENODEV) when the time is over, or the last connect error for a URL; "a
    // different adapter is now DEVICE (...): not reopened" when another adapter has taken the
    // kernel name.
    std::unique_ptr<BaseRS485> reopen(const RS485ImplFactory& factory, BaseRS485& earlier, long long timeoutUs,
                                      long lockTimeoutUs);

private:
    enum class State { There, Gone, OnTrial };

    void refuseOtherAdapter() const;
    [[noreturn]] void failWaited(const std::string& lastText, int lastError);

    std::string filename;
    bool kernelName = false;    // neither a URL nor a symbolic link
    AdapterIdentity adapter;    // behind a kernel name at the first open
    State state = State::There;
    double awaySinceWall = -1;  // seconds since the epoch; -1 while the device is there
    double reopenedWall = 0;    // when the fresh transport was opened
    double lastOutage = 0;      // seconds the device was away before it was back
    bool waitGoesOn = false;    // a fresh transport failed: the next reopen keeps the wait below
    long long waitStart = 0, waitDeadline = 0;  // ExchangeEngine::now() microseconds
};
