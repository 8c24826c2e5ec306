// The simulator: the pseudo-terminal pair, the serving loop, the trace and the record.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "varnsim.h"

namespace varnsim {

namespace {

std::int64_t nowUs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct timespec toTimespec(std::int64_t us) {
    if (us < 0) us = 0;
    return {static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
}

[[noreturn]] void failSystem(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void makeRaw(int fd, const char* what) {
    struct termios t;
    if (::tcgetattr(fd, &t) < 0) failSystem(what);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) < 0) failSystem(what);
}

// A line of text built in a fixed buffer: the trace allocates nothing per frame.
class Line {
public:
    void put(char c) {
        if (len < sizeof(buf) - 1) buf[len++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void hex(const std::uint8_t* p, std::size_t n) {
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) put(' ');
            put(digits[p[i] >> 4]);
            put(digits[p[i] & 15]);
        }
    }
    void hex2(std::uint8_t b) { hex(&b, 1); }
    template <class... A>
    void fmt(const char* f, A... args) {
        int n = std::snprintf(buf + len, sizeof(buf) - len, f, args...);
        if (n > 0) len = std::min(sizeof(buf) - 1, len + static_cast<std::size_t>(n));
    }
    void writeTo(int fd) {
        put('\n');
        std::size_t off = 0;
        while (off < len) {
            ssize_t w = ::write(fd, buf + off, len - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
    }

    char buf[4096];
    std::size_t len = 0;
};

void faultNames(Line& l, std::uint16_t f) {
    static const struct {
        std::uint16_t bit;
        const char* name;
    } names[] = {{Plan::kSilence, "silence"}, {Plan::kDelay, "delay"},
                 {Plan::kSplit, "split"},     {Plan::kLeadingEnd, "leading_end"},
                 {Plan::kBadCrc, "bad_crc"},  {Plan::kTruncate, "truncate"},
                 {Plan::kNoEnd, "no_end"},    {Plan::kGarbage, "garbage"}};
    bool first = true;
    for (const auto& n : names)
        if (f & n.bit) {
            l.put(first ? "" : ",");
            l.put(n.name);
            first = false;
        }
}

}  // namespace

Simulator::Simulator(Bus bus_, SimOptions options_)
    : bus(std::move(bus_)), options(options_), plan(new Plan) {
    epochUs = nowUs();
    if (options.keepBytes) kept.resize(options.keepBytes);
    try {
        masterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (masterFd < 0) failSystem("posix_openpt");
        if (::grantpt(masterFd) < 0) failSystem("grantpt");
        if (::unlockpt(masterFd) < 0) failSystem("unlockpt");
        char name[128];
        if (::ptsname_r(masterFd, name, sizeof name) != 0) failSystem("ptsname_r");
        slavePath = name;
        // Held open for the simulator's life: without it, the master sees a hang-up each time the
        // client closes the slave, and reads fail until the client opens it again.
        slaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slaveFd < 0) failSystem("open pty slave");
        // The slave's settings are the tty's, shared with every later opener: raw, so no echo or
        // translation happens before a client sets its own (and restores these when it closes).
        makeRaw(slaveFd, "pty slave settings");
        makeRaw(masterFd, "pty master settings");
        // Watched from here on, so the simulator's own descriptor does not count as a client's.
        // Without inotify the line counts as open all the time.
        openWatchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (openWatchFd >= 0 && ::inotify_add_watch(openWatchFd, name, IN_OPEN | IN_CLOSE) < 0) {
            ::close(openWatchFd);
            openWatchFd = -1;
        }
        // Non-blocking writes: a full pty (nobody reading) drops a frame instead of stalling.
        if (::fcntl(masterFd, F_SETFL, O_NONBLOCK) < 0) failSystem("fcntl");
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) failSystem("eventfd");
    } catch (...) {
        if (openWatchFd >= 0) ::close(openWatchFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (slaveFd >= 0) ::close(slaveFd);
        if (masterFd >= 0) ::close(masterFd);
        throw;
    }
}

Simulator::~Simulator() {
    stop();
    if (recordLen > 0 && options.recordFd >= 0) {  // a frame not closed by an end byte
        recordLine[recordLen++] = '\n';
        ssize_t ignored = ::write(options.recordFd, recordLine, recordLen);
        (void)ignored;
    }
    ::close(wakeFd);
    if (openWatchFd >= 0) ::close(openWatchFd);
    ::close(slaveFd);
    ::close(masterFd);
}

void Simulator::start() {
    if (running()) return;
    thread = std::thread([this] {
        StopReason reason;
        try {
            serveLoop(RunLimits{}, reason);
        } catch (const std::exception& e) {  // a failing system call ends serving, not the process
            std::string text = std::string("serving stopped: ") + e.what();
            traceText(text.data(), text.size());
        }
    });
}

void Simulator::stop() {
    if (!running()) return;
    requestStop();
    thread.join();
}

StopReason Simulator::run(const RunLimits& limits) {
    if (running()) throw std::logic_error("varnsim: run() while serving on a thread");
    StopReason reason;
    serveLoop(limits, reason);
    return reason;
}

void Simulator::requestStop() noexcept {
    stopFlag.store(true);
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
}

void Simulator::setBus(Bus b) {
    bool was = running();
    stop();
    {
        std::lock_guard<std::mutex> lock(busMutex);
        bus = std::move(b);
    }
    if (was) start();
}

std::vector<std::uint8_t> Simulator::receivedBytes() const {
    std::lock_guard<std::mutex> lock(keptMutex);
    std::vector<std::uint8_t> out(keptSize);
    for (std::size_t i = 0; i < keptSize; ++i) out[i] = kept[(keptStart + i) % kept.size()];
    return out;
}

std::vector<std::vector<std::uint8_t>> Simulator::receivedFrames() const {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint8_t> cur;
    for (std::uint8_t b : receivedBytes()) {
        cur.push_back(b);
        if (b == kEnd) {
            frames.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) frames.push_back(std::move(cur));
    return frames;
}

void Simulator::clearReceived() {
    std::lock_guard<std::mutex> lock(keptMutex);
    keptStart = keptSize = 0;
}

Counters Simulator::counters() const {
    Counters c;
    c.bytesReceived = count.bytesReceived.load();
    c.frames = count.frames.load();
    c.answered = count.answered.load();
    c.unanswered = count.unanswered.load();
    c.badCrc = count.badCrc.load();
    c.overlong = count.overlong.load();
    c.abandoned = count.abandoned.load();
    c.randomFaults = count.randomFaults.load();
    c.unsolicitedSent = count.unsolicitedSent.load();
    c.writeDrops = count.writeDrops.load();
    c.closedDrops = count.closedDrops.load();
    c.echoes = count.echoes.load();
    c.echoesDamaged = count.echoesDamaged.load();
    return c;
}

void Simulator::inject(const std::vector<std::uint8_t>& wire) { writeOut(wire.data(), wire.size()); }

void Simulator::sendUnsolicited(unsigned address, unsigned seq, std::uint8_t command,
                                const std::vector<std::uint16_t>& values, bool badCrc) {
    std::vector<std::uint8_t> raw{static_cast<std::uint8_t>((address & 0x1F) | ((seq & 3) << 5)), command};
    for (std::uint16_t v : values) {
        raw.push_back(static_cast<std::uint8_t>(v));
        raw.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    std::vector<std::uint8_t> wire = frameWire(raw);
    if (badCrc) wire[wire.size() - 2] ^= 0x5A;  // the CRC byte; 0x5A keeps clear of the SLIP codes
    writeOut(wire.data(), wire.size());
    count.unsolicitedSent++;
}

// ---- Serving ---------------------------------------------------------------------------------

void Simulator::writeOut(const std::uint8_t* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(writeMutex);
    while (len > 0) {
        ssize_t w = ::write(masterFd, data, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {  // the pty is full: nobody reads the slave
            count.writeDrops++;
            return;
        }
        data += w;
        len -= static_cast<std::size_t>(w);
    }
}

void Simulator::keep(const std::uint8_t* data, std::size_t len) {
    if (kept.empty()) return;
    std::lock_guard<std::mutex> lock(keptMutex);
    const std::size_t cap = kept.size();
    for (std::size_t i = 0; i < len; ++i) {
        if (keptSize < cap) {
            kept[(keptStart + keptSize++) % cap] = data[i];
        } else {  // full: the oldest byte goes
            kept[keptStart] = data[i];
            keptStart = (keptStart + 1) % cap;
        }
    }
}

void Simulator::record(const std::uint8_t* data, std::size_t len) {
    if (options.recordFd < 0) return;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < len; ++i) {
        if (recordLen > 0) recordLine[recordLen++] = ' ';
        recordLine[recordLen++] = digits[data[i] >> 4];
        recordLine[recordLen++] = digits[data[i] & 15];
        bool end = data[i] == kEnd;
        if (end) recordLine[recordLen++] = '\n';
        if (end || recordLen > sizeof(recordLine) - 8) {
            // One write per frame: a reader of the file sees whole lines as they come.
            std::size_t off = 0;
            while (off < recordLen) {
                ssize_t w = ::write(options.recordFd, recordLine + off, recordLen - off);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            recordLen = 0;
        }
    }
}

// Waits us microseconds unless the master starts sending again (or a stop is asked): a module
// whose answer is still pending gives way to a new request, so a late answer never lands in the
// middle of the next exchange. Returns true when the full time passed quietly.
bool Simulator::waitQuiet(std::uint32_t us) {
    const std::int64_t deadline = nowUs() + us;
    for (;;) {
        if (stopFlag.load()) return false;
        std::int64_t left = deadline - nowUs();
        if (left <= 0) return true;
        struct pollfd fds[2] = {{masterFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        struct timespec ts = toTimespec(left);
        int r = ::ppoll(fds, 2, &ts, nullptr);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (fds[0].revents & POLLIN)) return false;
    }
}

// The adapter hears what it sends: the frame's copy goes back at once, before any answer.
Simulator::Echo Simulator::echoFrame(const std::uint8_t* wire, std::size_t len) {
    if (!options.echo) return Echo::None;
    std::uint8_t copy[kMaxFrame];
    std::memcpy(copy, wire, len);  // len < kMaxFrame: a longer frame is dropped as overlong
    copy[len] = kEnd;
    const std::uint64_t n = ++count.echoes;
    const bool damaged = options.echoDamageEvery > 0 && n % options.echoDamageEvery == 0;
    if (damaged) {
        copy[0] ^= 0x01;
        count.echoesDamaged++;
    }
    writeOut(copy, len + 1);
    return damaged ? Echo::Damaged : Echo::Sent;
}

void Simulator::handleFrame(const std::uint8_t* wire, std::size_t len, bool moreInput) {
    const Echo echo = echoFrame(wire, len);
    Plan& p = *plan;
    {
        std::lock_guard<std::mutex> lock(busMutex);
        bus.serve(wire, len, p);
    }
    count.frames++;
    if (p.faults & Plan::kRandom) count.randomFaults++;
    bool abandoned = false;
    switch (p.verdict) {
        case Plan::Verdict::BadCrc:
            count.badCrc++;
            break;
        case Plan::Verdict::Answered: {
            if (p.delayUs && (moreInput || !waitQuiet(p.delayUs))) abandoned = true;
            std::size_t from = 0;
            for (std::size_t i = 0; i < p.pieces && !abandoned; ++i) {
                writeOut(p.wire + from, p.cut[i] - from);
                from = p.cut[i];
                if (i + 1 < p.pieces && (moreInput || !waitQuiet(p.gapUs))) abandoned = true;
            }
            // Cutting short only the garbage behind a whole answer still delivered the answer.
            if (abandoned && from >= p.frameEnd) abandoned = false;
            if (abandoned)
                count.abandoned++;
            else
                count.answered++;
            break;
        }
        default:
            count.unanswered++;
            break;
    }
    if (options.traceFd >= 0) traceFrame(wire, len, p, abandoned, echo);
}

void Simulator::traceFrame(const std::uint8_t* wire, std::size_t len, const Plan& p, bool abandoned, Echo echo) {
    Line l;
    std::int64_t t = nowUs() - epochUs;
    l.fmt("[%5lld.%06lld] #%llu rx ", static_cast<long long>(t / 1000000),
          static_cast<long long>(t % 1000000), static_cast<unsigned long long>(count.frames.load()));
    l.hex(wire, len);
    l.put(" c0 | ");
    if (echo != Echo::None) l.put(echo == Echo::Damaged ? "echo DAMAGED | " : "echo | ");
    switch (p.verdict) {
        case Plan::Verdict::BadCrc:
            l.fmt("crc BAD: not answered (%llu bad so far)",
                  static_cast<unsigned long long>(count.badCrc.load()));
            break;
        case Plan::Verdict::Short:
            l.put("crc ok | no command id: silent");
            break;
        case Plan::Verdict::NoModule:
            l.put("crc ok | ");
            l.hex2(p.address);
            l.put(": no module: silent");
            break;
        case Plan::Verdict::Silent:
        case Plan::Verdict::Answered:
            l.put("crc ok | ");
            l.hex2(p.address);
            l.put(":");
            l.hex2(p.command);
            if (p.faults & Plan::kBadRequest) l.put(" payload size not taken");
            if (p.verdict == Plan::Verdict::Silent) {
                l.put(" -> silent");
            } else if (p.kind == Plan::Kind::Signal) {
                const char* name = signalName(p.signal);
                l.put(" -> ");
                if (*name)
                    l.put(name);
                else
                    l.fmt("signal %d", p.signal);
            } else if (p.kind == Plan::Kind::Data) {
                l.put(" -> data");
                if (p.dataLen) l.put(' ');
                l.hex(p.data, p.dataLen);
            } else {
                l.put(" -> wire bytes");
            }
            if (p.faults & ~(Plan::kRandom | Plan::kBadRequest)) {
                l.put((p.faults & Plan::kRandom) ? " | random fault " : " | fault ");
                faultNames(l, p.faults);
                if (p.faults & Plan::kDelay) l.fmt(" %.3f ms", p.delayUs / 1000.0);
            }
            if (p.verdict == Plan::Verdict::Answered) {
                l.put(" | tx ");
                l.hex(p.wire, p.wireLen);
                if (p.pieces > 1) l.fmt(" (%d pieces, %.3f ms apart)", p.pieces, p.gapUs / 1000.0);
                if (abandoned) l.put(" | ABANDONED: the master sent again first");
            }
            break;
    }
    l.writeTo(options.traceFd);
}

void Simulator::traceText(const char* text, std::size_t len) {
    if (options.traceFd < 0) return;
    Line l;
    std::int64_t t = nowUs() - epochUs;
    l.fmt("[%5lld.%06lld] ", static_cast<long long>(t / 1000000), static_cast<long long>(t % 1000000));
    for (std::size_t i = 0; i < len; ++i) l.put(text[i]);
    l.writeTo(options.traceFd);
}

// Counts the clients' opens and closes of the slave. When the last client closes, what it left
// unread goes, as a port's driver discards its input on the last close.
void Simulator::noteOpensAndCloses() {
    alignas(struct inotify_event) char events[4096];
    for (;;) {
        ssize_t k = ::read(openWatchFd, events, sizeof events);
        if (k <= 0) return;  // EAGAIN: all read
        for (ssize_t i = 0; i < k;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(events + i);
            if (e->mask & IN_OPEN) {
                ++clients;
            } else if ((e->mask & IN_CLOSE) && clients > 0 && --clients == 0) {
                ::tcflush(slaveFd, TCIFLUSH);
            } else if (e->mask & IN_Q_OVERFLOW) {
                clients = std::max(clients, 1);  // the count is lost: rather open than deaf
            }
            i += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
    }
}

void Simulator::serveLoop(const RunLimits& limits, StopReason& reason) {
    reason = StopReason::Requested;
    const std::int64_t start = nowUs();
    const std::int64_t deadline =
        limits.timeLimitSeconds > 0
            ? start + static_cast<std::int64_t>(std::llround(limits.timeLimitSeconds * 1e6))
            : -1;
    bool unsol;
    {
        std::lock_guard<std::mutex> lock(busMutex);
        bus.startClock(start);
        unsol = options.unsolicited && bus.hasUnsolicited();
    }
    std::uint8_t chunk[512];
    std::uint8_t out[512];

    for (;;) {
        if (stopFlag.load()) break;
        std::int64_t now = nowUs();
        std::int64_t wakeAt = -1;
        if (unsol) {
            // Unsolicited frames go out only between exchanges, never into a half-received request.
            bool idle = accLen == 0 && !discarding;
            for (;;) {
                std::size_t n = 0;
                {
                    std::lock_guard<std::mutex> lock(busMutex);
                    if (idle) n = bus.unsolicited(now, out);
                    wakeAt = bus.nextUnsolicitedUs();
                }
                if (n == 0) break;
                const bool open = portOpen();
                if (open) {
                    count.unsolicitedSent++;  // before the write: a reader that has the frame sees it counted
                    writeOut(out, n);
                } else {
                    count.closedDrops++;
                }
                if (options.traceFd >= 0) {
                    Line l;
                    l.put(open ? "unsolicited: tx " : "unsolicited: dropped, the device is closed: ");
                    l.hex(out, n);
                    traceText(l.buf, l.len);
                }
            }
            if (!idle && wakeAt >= 0 && wakeAt <= now) wakeAt = now + 1000;  // look again soon
        }
        if (deadline >= 0 && (wakeAt < 0 || deadline < wakeAt)) wakeAt = deadline;

        // poll passes over the entries of descriptors that are -1.
        struct pollfd fds[4] = {
            {masterFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {limits.watchFd, POLLIN, 0}, {openWatchFd, POLLIN, 0}};
        struct timespec ts = toTimespec(wakeAt - now);
        int r = ::ppoll(fds, 4, wakeAt >= 0 ? &ts : nullptr, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            failSystem("ppoll");
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            ssize_t ignored = ::read(wakeFd, &v, sizeof v);
            (void)ignored;
        }
        if (stopFlag.load()) break;
        if (deadline >= 0 && nowUs() >= deadline) {
            reason = StopReason::TimeLimit;
            break;
        }
        if (fds[3].revents & POLLIN) noteOpensAndCloses();
        if (fds[2].revents) {
            ssize_t k = ::read(limits.watchFd, chunk, sizeof chunk);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
                reason = StopReason::InputEnd;
                break;
            }
        }
        if (fds[0].revents & POLLIN) {
            ssize_t k = ::read(masterFd, chunk, sizeof chunk);
            if (k < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                failSystem("read pty master");
            }
            const std::size_t n = static_cast<std::size_t>(k);
            count.bytesReceived += n;
            if (unsol) {
                std::lock_guard<std::mutex> lock(busMutex);
                bus.heard(nowUs());
            }
            keep(chunk, n);  // before answering: a client that has its answer finds its request kept
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t b = chunk[i];
                if (b == kEnd) {
                    if (discarding)
                        discarding = false;
                    else if (accLen > 0)
                        handleFrame(acc, accLen, i + 1 < n);
                    accLen = 0;  // end bytes between frames are idle line
                } else if (discarding) {
                    continue;
                } else if (accLen == kMaxFrame - 1) {
                    // 127 bytes and no end byte: no frame on this bus is that long.
                    discarding = true;
                    accLen = 0;
                    count.overlong++;
                    static const char msg[] = "overlong frame (no end byte within 128 bytes): dropped";
                    traceText(msg, sizeof msg - 1);
                } else {
                    acc[accLen++] = b;
                }
            }
            // The file after the answers: a write that the disk holds up must not make them late.
            record(chunk, n);
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while the slave is held open; do not spin if it does.
            struct timespec pause = toTimespec(1000);
            ::nanosleep(&pause, nullptr);
        }
    }
    // Ready for the next start() or run().
    stopFlag.store(false);
    std::uint64_t v;
    ssize_t ignored = ::read(wakeFd, &v, sizeof v);
    (void)ignored;
}

}  // namespace varnsim
