/*
 * Carries one device through loss, reopening and proof. A failure that vanished() recognises moves
 * the state from There to Gone; reopen() then retries the factory until a transport opens, which
 * is OnTrial until callEnded() settles it as There or sends it back to Gone with the same wait
 * running. Kernel names are compared before every try with the adapter noted by opened(), so
 * opened() must run while the original adapter is plugged in. Outages are measured by the wall
 * clock, the deadline by ExchangeEngine::now().
 */
#include "reconnect.h"

#include "exchange_engine.h"
#include "network.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The first line of a sysfs attribute, or "" where there is none.
std::string attribute(const std::string& folder, const char* name) {
    std::ifstream file(folder + "/" + name);
    std::string value;
    std::getline(file, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.pop_back();
    return value;
}

// Resolves every symbolic link; realpath allocates its result, hence the free. A path that does
// not exist gives "".
std::string real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return "";
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// With %g a whole number loses its decimals: 30.0 becomes "30", 12.3 stays "12.3".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

std::string AdapterIdentity::text() const {
    std::string words = "usb " + vendor + ":" + product;
    if (!serial.empty()) words += " serial " + serial;
    if (!port.empty()) words += " port " + port;
    return words;
}

// The port counts too, so the same adapter moved to another USB port compares as different.
bool AdapterIdentity::operator==(const AdapterIdentity& other) const {
    return vendor == other.vendor && product == other.product && serial == other.serial && port == other.port;
}

AdapterIdentity adapter_identity(const std::string& name) {
    const char* given = std::getenv("PYVARN_SYSFS_ROOT");
    // Resolved like the device folder below, because the climb compares the two as text.
    std::string root = real_path(given != nullptr && *given ? given : "/sys");
    AdapterIdentity identity;
    if (root.empty()) return identity;
    // The terminal's device folder, then up to the USB device, the first folder with idVendor.
    std::string folder = real_path(root + "/class/tty/" + name + "/device");
    // Including the slash in the prefix keeps the climb strictly below root, and an unresolved,
    // empty folder never enters the loop. For example, a folder ending in 1-2/1-2:1.0/ttyUSB0
    // loses two parts before idVendor is found, and port becomes "1-2".
    while (folder.size() > root.size() && folder.compare(0, root.size() + 1, root + "/") == 0) {
        if (is_file(folder + "/idVendor")) {
            identity.vendor = attribute(folder, "idVendor");
            identity.product = attribute(folder, "idProduct");
            identity.serial = attribute(folder, "serial");
            identity.port = folder.substr(folder.rfind('/') + 1);
            break;
        }
        folder.erase(folder.rfind('/'));
    }
    return identity;
}

LinkKeeper::LinkKeeper(std::string filename) : filename(std::move(filename)) {}

void LinkKeeper::opened() {
    struct stat st;
    // lstat looks at the name itself; stat would follow a symbolic link and make it pass for a
    // kernel name.
    kernelName = !is_bus_url(filename) && ::lstat(filename.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
    if (kernelName) adapter = adapter_identity(filename.substr(filename.rfind('/') + 1));
}

bool LinkKeeper::vanished(const BaseRS485::ErrFatal& failure) {
    switch (failure.errorNumber()) {
    case EIO: case ENXIO: case ENODEV: case EPIPE: case ECONNRESET: case ECONNABORTED: case ENOTCONN:
    case ESHUTDOWN: case ETIMEDOUT: case EHOSTUNREACH: case ENETUNREACH: case EBADF:
        return true;
    case 0:
        // Without an error number only the message tells a closed connection, so this text must
        // match the one raised for it.
        return std::strstr(failure.what(), "Unexpected end of file") != nullptr;
    default:
        return false;
    }
}

LinkKeeper::Change LinkKeeper::callEnded(const BaseRS485::ErrFatal* failure, bool reachedLine, bool reconnectOn) {
    if (failure != nullptr && vanished(*failure)) {
        if (!reconnectOn) return Change::None;
        // Only the step from There reports Lost; further failures while Gone report nothing, which
        // keeps one absence to one loss.
        switch (state) {
        case State::There:
            state = State::Gone;
            awaySinceWall = wall_clock();
            return Change::Lost;
        case State::OnTrial:
            // awaySinceWall is left alone here, so the outage still counts from the first loss.
            state = State::Gone;
            waitGoesOn = true;
            return Change::LostAgain;
        case State::Gone:
            return Change::None;
        }
    }
    // A call that succeeded and one that failed for another reason both prove a fresh transport,
    // provided they reached the line.
    if (state != State::OnTrial || !reachedLine) return Change::None;
    state = State::There;
    waitGoesOn = false;
    // Ends at the reopening, not at this proof: gone at 100.0 and reopened at 107.5 gives 7.5 s.
    // Must come before awaySinceWall is reset.
    lastOutage = reopenedWall - awaySinceWall;
    awaySinceWall = -1;
    return Change::Back;
}

std::string LinkKeeper::backText() const {
    char text[64];
    std::snprintf(text, sizeof text, "opened again after %.1f s", lastOutage);
    return text;
}

void LinkKeeper::refuseOtherAdapter() const {
    // An adapter that had no USB identity at the first open gives nothing to compare, so the name
    // alone decides.
    if (!kernelName || !adapter.known()) return;
    AdapterIdentity now = adapter_identity(filename.substr(filename.rfind('/') + 1));
    // None there: the open fails and the wait goes on. Another: refused, whatever it is.
    if (now.known() && now != adapter)
        throw OtherAdapter("a different adapter is now " + filename + " (" + now.text() + ", not " +
                                  adapter.text() + "): not reopened");
}

std::unique_ptr<BaseRS485> LinkKeeper::reopen(const RS485ImplFactory& factory, BaseRS485& earlier,
                                              long long timeoutUs, long lockTimeoutUs) {
    constexpr long long kFirstPauseUs = 100000, kLongestPauseUs = 2000000, kSliceUs = 50000;
    if (!waitGoesOn) {
        waitStart = ExchangeEngine::now();
        // Compares against the room left before LLONG_MAX, since adding a huge timeout directly
        // would overflow; such a wait has no practical end.
        waitDeadline = timeoutUs >= LLONG_MAX - waitStart ? LLONG_MAX : waitStart + timeoutUs;
    }
    // However this ends, a later wait is the next call's own.
    waitGoesOn = false;
    long long pause = kFirstPauseUs;
    std::string lastText;
    int lastError = ENODEV;
    for (;;) {
        refuseOtherAdapter();
        try {
            std::unique_ptr<BaseRS485> fresh(factory.create(lockTimeoutUs, earlier.cancelFlagSet()));
            state = State::OnTrial;
            reopenedWall = wall_clock();
            return fresh;
        } catch (const OtherAdapter&) {
            // OtherAdapter is an ErrFatal, so it has to be caught ahead of the next handler, which
            // would retry it.
            throw;
        } catch (const BaseRS485::ErrFatal& e) {
            // A close while the device's turn was awaited ends the wait as well.
            earlier.checkCancelled();
            // Another user holding the device is no absence: that wait has had its time already.
            if (e.errorNumber() == EBUSY && !is_bus_url(filename)) throw;
            lastText = e.what();
            lastError = e.errorNumber();
        } catch (const std::invalid_argument&) {
            throw;
        } catch (const std::runtime_error& e) {  // something that is no terminal has the name now
            lastText = e.what();
            lastError = ENODEV;
        }
        long long now = ExchangeEngine::now();
        // Tested after the try, so even a timeout of 0 makes one attempt.
        if (now >= waitDeadline) break;
        // The pause in slices: a signal handler (Ctrl-C) or a close ends it soon.
        const long long until = std::min(waitDeadline, now + pause);
        // The clock is read again on each pass, so a sleep cut short by a signal does not shorten
        // the pause.
        while ((now = ExchangeEngine::now()) < until) {
            long long slice = std::min(kSliceUs, until - now);
            struct timespec span = {static_cast<time_t>(slice / 1000000), static_cast<long>(slice % 1000000) * 1000};
            ::nanosleep(&span, nullptr);
            earlier.wokenUp();
            earlier.checkCancelled();
        }
        // The pauses run 0.1, 0.2, 0.4, 0.8, 1.6 and then 2 s, each cut off at the deadline.
        pause = std::min(pause * 2, kLongestPauseUs);
    }
    failWaited(lastText, lastError);
}

void LinkKeeper::failWaited(const std::string& lastText, int lastError) {
    // Rounds to tenths of a second: 12340000 us becomes 123.4, then 123, then 12.3.
    const std::string waited = seconds_text(std::round((ExchangeEngine::now() - waitStart) / 1e5) / 10);
    if (is_bus_url(filename)) throw BaseRS485::ErrFatal(lastText + "; waited " + waited + " s", lastError);
    // With the date: a run lasts months.
    char since[32];
    time_t whole = static_cast<time_t>(awaySinceWall);
    struct tm local;
    ::localtime_r(&whole, &local);
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
    // The last open error is dropped for a local device; ENODEV is among the numbers vanished()
    // accepts, so this failure still reads as an absence.
    throw BaseRS485::ErrFatal(filename + " is gone since " + since + " (unplugged?); waited " + waited + " s", ENODEV);
}
