// varnsim: serves a simulated bus on a pseudo-terminal. The first line of standard output is the
// slave device path; everything else (the trace) goes to standard error or --trace FILE.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "demo_bus.h"
#include "varnsim.h"

namespace {

// Scripts can tell a failure while serving (1) from a mistake in the invocation (2). The second
// also covers a bad description, a trace or record file that cannot be opened, and a refused
// control pipe or link. Except for a failed replug link, those are found before the first device
// path is printed.
constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

// One literal for the whole help text, printed unchanged by --help. The ranges and defaults quoted
// here are enforced in main() and Control::command(), so a change there needs one here too.
const char kUsage[] =
    "usage: varnsim [options] BUS.json\n"
    "       varnsim [options] --demo\n"
    "\n"
    "Serves the bus described in BUS.json (or the demo bus) on a new pseudo-terminal, as the modules\n"
    "of an RS-485 bus would answer pyvarn. The first line of standard output is the terminal's device path, e.g.\n"
    "/dev/pts/3, for RS485(path, 115). Serves until SIGINT, SIGTERM or SIGHUP (or the options\n"
    "below), then removes what it made and exits 0.\n"
    "\n"
    "options:\n"
    "  --demo              serve the demo bus that comes with varnsim (examples/demo-bus.json of the\n"
    "                      source tree) instead of a BUS.json\n"
    "  --link PATH         also make a symbolic link PATH to the device (removed at stop; an old\n"
    "                      symbolic link there is replaced, any other file is refused)\n"
    "  --replug-after SEC  on SIGUSR1 (or \"unplug\" on --control), close the pseudo-terminal as a\n"
    "                      pulled adapter goes, and serve the same bus (its state kept) on a new one\n"
    "                      SEC seconds later (default 1), with --link pointed at it and its path\n"
    "                      printed as a new line on standard output\n"
    "  --control FIFO      make a named pipe FIFO and take commands from it, one a line: \"unplug\n"
    "                      [SEC]\", \"silent ADDRESS\" (the module answers nothing, as if switched off),\n"
    "                      \"answer ADDRESS\" (it answers again)\n"
    "  --trace FILE        write the trace (every exchange: request bytes, CRC verdict, answer)\n"
    "                      to FILE instead of standard error\n"
    "  -q, --quiet         no trace at all (fastest; for benchmarks)\n"
    "  --record FILE       append every received wire frame to FILE as hex bytes, one frame a line,\n"
    "                      end byte included (e.g. \"05 10 31 c0\"), written as each frame ends\n"
    "  --stdin-eof         stop when standard input reaches its end (what it holds is ignored)\n"
    "  --time-limit SEC    stop after SEC seconds (fractions allowed)\n"
    "  --fault-rate RATE   random faults on RATE (0..1) of the answers, overriding the file\n"
    "  --seed N            seed of the random faults (same seed and requests: same faults)\n"
    "  --no-unsolicited    do not send the unsolicited frames of the description\n"
    "  --echo              play an adapter that hears itself: send each request frame's exact wire\n"
    "                      bytes back before answering it\n"
    "  --echo-damage N     with --echo, every Nth copy (the Nth, 2Nth, ...) comes back with the\n"
    "                      lowest bit of its first byte flipped (05 10 31 c0 as 04 10 31 c0)\n"
    "  --check             only read and check BUS.json, say that it is valid and what it holds,\n"
    "                      and exit\n"
    "  --describe          only print the bus description, comments included, and exit (with\n"
    "                      --demo: what the demo bus holds and how each module answers)\n"
    "  --version           print the version and exit\n"
    "  -h, --help          this text\n"
    "\n"
    "exit status: 0 clean stop, 1 runtime failure (no pseudo-terminal, a failing system call),\n"
    "2 bad option or bad description (the message names the place, nothing is started).\n";

// The simulator being served, for the signal handlers and the control thread. Handlers run on the
// main thread only (the control thread blocks signals), which clears the pointer before the
// simulator goes; the control thread reads it under the lock.
std::mutex gSimLock;
// Null whenever no simulator is up: before the first round, and between an unplug and the new
// device. Every user must test it first.
varnsim::Simulator* volatile gSim = nullptr;
// Number of the last stop signal, 0 while none has come. It is never reset, so once set it ends
// the current round and also any replug pause.
volatile sig_atomic_t gSignal = 0;
// Set by the SIGUSR1 handler or the control thread and cleared only by main() once the old device
// is gone. It is what tells an unplug from other requested stops, since both end run() the same
// way.
volatile sig_atomic_t gUnplug = 0;
// Atomic because the control thread may store a new value while main() loads it without taking
// gSimLock.
std::atomic<double> gPause{1.0};  // seconds between an unplug and the new device

// The flag is set before the stop is requested, so main() finds the reason in place when run()
// returns. requestStop() only stores a flag and writes to an eventfd, which a signal handler may
// do; taking gSimLock here could deadlock, as the interrupted main thread may hold it.
void onSignal(int sig) {
    gSignal = sig;
    // The pointer is loaded once, so the test and the call see the same value. The simulator
    // cannot go in between, because the main thread that would destroy it is the one running this
    // handler.
    if (varnsim::Simulator* sim = gSim) sim->requestStop();
}

// Stops the current round just as onSignal() does, but leaves gSignal alone, so main() goes on to
// a new device instead of exiting.
void onUnplugSignal(int) {
    gUnplug = 1;
    if (varnsim::Simulator* sim = gSim) sim->requestStop();
}

// Commands that come through the --control named pipe, one a line: "unplug [SEC]", "silent
// ADDRESS", "answer ADDRESS". Read by a thread of its own; the pipe is made at start and removed
// at the end.
class Control {
public:
    // Takes over an existing named pipe or makes a new one that only its owner can use, then
    // starts the reader thread. lstat() does not follow links, so a symbolic link is refused even
    // if it leads to a pipe. Failures are thrown as std::system_error, which main() turns into a
    // usage message.
    explicit Control(const std::string& path) : path(path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISFIFO(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "exists and is not a named pipe");
        } else if (::mkfifo(path.c_str(), 0600) < 0) {
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        }
        // Opened for writing too, so that the pipe never reaches its end when a writer closes it.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Opening for both directions also means that open() does not wait for a first writer on
        // Linux, so start-up goes on with nobody at the other end.
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        // The reader sleeps in poll() without a timeout; this second pipe is how the destructor
        // wakes it.
        if (::pipe2(stopPipe, O_CLOEXEC) < 0) throw std::system_error(errno, std::generic_category(), "pipe");
        // Signals go to the main thread, which alone may let the simulator go.
        sigset_t all, before;
        // A new thread inherits the signal mask of its creator. Blocking everything just before
        // the thread is made and restoring the old mask after leaves no moment in which the reader
        // could take a signal.
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &before);
        reader = std::thread([this] { serve(); });
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    // Wakes the reader, waits for it, and only then closes the descriptors it polls. Closed
    // earlier, their numbers could be reused while the thread still reads from them. The named
    // pipe is removed even if it existed before the start.
    ~Control() {
        char one = 1;
        ssize_t ignored = ::write(stopPipe[1], &one, 1);
        (void)ignored;
        reader.join();
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
        ::close(fd);
        ::unlink(path.c_str());
    }
    // The object owns a thread, three descriptors and a file name in the file system; a copy would
    // close and unlink them twice.
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

private:
    // Collects bytes from the named pipe and runs each complete line. Ends when the destructor
    // writes to the stop pipe or when poll() fails for a reason other than an interruption.
    void serve() {
        std::string pending;
        char chunk[256];
        for (;;) {
            struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the commands, so a stop wins over lines still waiting in the pipe;
            // those are not run.
            if (fds[1].revents) return;
            ssize_t k = ::read(fd, chunk, sizeof chunk);
            if (k <= 0) continue;
            // A read may end in the middle of a line, so the rest waits here. If "unpl" arrives
            // first and "ug 2\nsil" next, the loop below runs "unplug 2" and keeps "sil" for
            // later.
            pending.append(chunk, static_cast<std::size_t>(k));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                command(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }

    // Runs one line, given without its newline. Results and complaints go to standard error, even
    // with --quiet or --trace.
    void command(const std::string& text) {
        // 31 characters at most are scanned into this buffer, which leaves room for the
        // terminating zero.
        char word[32] = {};
        double value = 0;
        // The count tells what was given: 1 for "unplug", 2 for "unplug 2.5", and below 1 for an
        // empty line, which leaves the verb empty and is reported as unknown.
        int fields = std::sscanf(text.c_str(), "%31s %lf", word, &value);
        std::string verb = fields >= 1 ? word : "";
        // Held to the end of the command. main() needs the same lock to clear gSim before it
        // destroys the simulator, so the pointer stays good for as long as it is used here.
        std::lock_guard<std::mutex> guard(gSimLock);
        if (verb == "unplug") {
            // A missing, unreadable or out-of-range SEC leaves the pause as it was and the unplug
            // still happens. An accepted value stays in force for later unplugs, SIGUSR1 included.
            if (fields == 2 && value >= 0 && value <= 3600) gPause = value;
            gUnplug = 1;
            // With no simulator up, only the flag is left behind; main() looks at it as soon as
            // the next one is in place.
            if (gSim) gSim->requestStop();
        } else if ((verb == "silent" || verb == "answer") && fields == 2 && gSim) {
            bool silent = verb == "silent";
            // The change is made on the simulator's own bus, since main() holds a separate copy
            // that is brought up to date only at an unplug.
            bool known = gSim->withBus([&](varnsim::Bus& bus) {
                return bus.setSilenced(static_cast<unsigned>(value), silent);
            });
            std::fprintf(stderr, "varnsim: module %g %s\n", value,
                         !known ? "not on the bus" : silent ? "switched silent" : "answers again");
        } else {
            std::fprintf(stderr, "varnsim: --control: unknown command \"%s\"\n", text.c_str());
        }
    }

    // Kept for the destructor, which unlinks the pipe by name.
    std::string path;
    int fd = -1;
    // The reader polls [0]; the destructor writes one byte to [1].
    int stopPipe[2] = {-1, -1};
    std::thread reader;
};

// Returns the exit status as well as printing, so that main() can report and leave in one
// statement.
int usage(const std::string& msg) {
    std::fprintf(stderr, "varnsim: %s\n(varnsim --help lists the options)\n", msg.c_str());
    return kExitUsage;
}

// Accepts s only if the whole of it is one finite number. "5s" fails because the scan stops at the
// "s", "" because nothing is there, "1e999" because strtod() sets errno, and "nan" or "inf" by the
// last test. Ranges are left to the caller; v is written even when the result is false.
bool number(const char* s, double& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s, &end);
    return *s && end && *end == '\0' && errno == 0 && std::isfinite(v);
}

// Empties an existing file. It is called once per file and run, so the rounds after a replug go on
// writing to the same one. Returns -1 with errno set on failure.
int openOut(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Writes main()'s own lines into the trace. A negative descriptor stands for --quiet and makes
// this do nothing.
void say(int fd, const std::string& text) {
    if (fd < 0) return;
    std::string line = "varnsim: " + text + "\n";
    // The line goes out in a single write, and a failure is ignored: losing the trace must not end
    // the serving.
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
}

}  // namespace

// Parses the options, loads the bus, and leaves early for --describe and --check, before any file
// is opened or signal handled. Then it opens the outputs, installs the handlers, starts the
// control thread and serves in rounds, one simulator per round, until something other than an
// unplug ends one.
int main(int argc, char** argv) {
    std::string link, tracePath, recordPath, controlPath;
    bool quiet = false, stdinEof = false, noUnsolicited = false, check = false, demo = false,
         describe = false;
    // A rate of -1 means "not given", since 0 is a valid rate that turns a file's random faults
    // off. For the time limit 0 can play that part, as the option refuses it.
    double timeLimit = 0, faultRate = -1;
    // A flag of its own, because every value of the seed, 0 included, is one a user may ask for.
    bool seedGiven = false;
    unsigned long long seed = 0;
    bool echo = false;
    unsigned echoDamage = 0;

    // Starts above any character value, so the long options cannot collide with 'q', 'h' and 'V'
    // in the switch.
    enum { oLink = 256, oControl, oReplugAfter, oTrace, oRecord, oStdinEof, oTimeLimit, oFaultRate, oSeed, oNoUnsol,
           oCheck, oDemo, oDescribe, oEcho, oEchoDamage };
    static const struct option longopts[] = {{"link", required_argument, nullptr, oLink},
                                             {"control", required_argument, nullptr, oControl},
                                             {"replug-after", required_argument, nullptr, oReplugAfter},
                                             {"trace", required_argument, nullptr, oTrace},
                                             {"quiet", no_argument, nullptr, 'q'},
                                             {"record", required_argument, nullptr, oRecord},
                                             {"stdin-eof", no_argument, nullptr, oStdinEof},
                                             {"time-limit", required_argument, nullptr, oTimeLimit},
                                             {"fault-rate", required_argument, nullptr, oFaultRate},
                                             {"seed", required_argument, nullptr, oSeed},
                                             {"no-unsolicited", no_argument, nullptr, oNoUnsol},
                                             {"echo", no_argument, nullptr, oEcho},
                                             {"echo-damage", required_argument, nullptr, oEchoDamage},
                                             {"check", no_argument, nullptr, oCheck},
                                             {"demo", no_argument, nullptr, oDemo},
                                             {"describe", no_argument, nullptr, oDescribe},
                                             {"version", no_argument, nullptr, 'V'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages; the cases below word them in the program's style.
    opterr = 0;
    int c;
    // The leading colon makes getopt_long() return ':' for a missing value, which keeps it apart
    // from the '?' of an unknown option.
    while ((c = getopt_long(argc, argv, ":qh", longopts, nullptr)) != -1) {
        double v;
        switch (c) {
            case 'h':
                std::fputs(kUsage, stdout);
                return kExitOk;
            case 'V':  // --version only: -V is not among the short options
                std::fputs("varnsim " PYVARN_VERSION "\n", stdout);
                return kExitOk;
            case 'q':
                quiet = true;
                break;
            case oLink:
                link = optarg;
                break;
            case oControl:
                controlPath = optarg;
                break;
            case oReplugAfter:
                if (!number(optarg, v) || v < 0 || v > 3600)
                    return usage(std::string("--replug-after: \"") + optarg + "\" is not 0..3600 seconds");
                gPause = v;
                break;
            case oTrace:
                tracePath = optarg;
                break;
            case oRecord:
                recordPath = optarg;
                break;
            case oStdinEof:
                stdinEof = true;
                break;
            case oNoUnsol:
                noUnsolicited = true;
                break;
            case oCheck:
                check = true;
                break;
            case oEcho:
                echo = true;
                break;
            case oEchoDamage: {
                char* end = nullptr;
                errno = 0;
                unsigned long n = std::strtoul(optarg, &end, 10);
                // strtoul() accepts a minus sign and wraps the value round, so a leading '-' is
                // refused explicitly. The other tests catch an empty value, trailing text and
                // overflow.
                if (!*optarg || *end || errno || optarg[0] == '-' || n < 1 || n > 1000000)
                    return usage(std::string("--echo-damage: \"") + optarg + "\" is not a whole number 1..1000000");
                echoDamage = static_cast<unsigned>(n);
                break;
            }
            case oDemo:
                demo = true;
                break;
            case oDescribe:
                describe = true;
                break;
            case oTimeLimit:
                if (!number(optarg, v) || v <= 0 || v > 1e7)
                    return usage(std::string("--time-limit: \"") + optarg +
                                 "\" is not a positive number of seconds");
                timeLimit = v;
                break;
            case oFaultRate:
                if (!number(optarg, v) || v < 0 || v > 1)
                    return usage(std::string("--fault-rate: \"") + optarg + "\" is not a number 0..1");
                faultRate = v;
                break;
            case oSeed: {
                char* end = nullptr;
                errno = 0;
                // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8.
                seed = std::strtoull(optarg, &end, 0);
                if (!*optarg || *end || errno || optarg[0] == '-')
                    return usage(std::string("--seed: \"") + optarg + "\" is not a non-negative integer");
                seedGiven = true;
                break;
            }
            case ':':
                return usage(std::string(argv[optind - 1]) + " needs a value");
            default: {
                // For an unknown short option getopt leaves its letter in optopt; for an unknown
                // long one it leaves 0, and the argument is quoted as typed.
                std::string opt = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
                return usage("unknown option " + opt);
            }
        }
    }
    // Checks between options wait until all are read, so their order on the command line does not
    // matter.
    if (echoDamage > 0 && !echo) return usage("--echo-damage needs --echo");
    if (demo && optind < argc)
        return usage(std::string("--demo serves the demo bus; \"") + argv[optind] + "\" is extra");
    if (!demo && optind >= argc)
        return usage("no bus description given (varnsim [options] BUS.json, or --demo)");
    if (argc - optind > 1)
        return usage(std::string("one bus description only; \"") + argv[optind + 1] + "\" is extra");
    if (quiet && !tracePath.empty()) return usage("--quiet and --trace exclude each other");
    // For the demo this is only a label for messages; it is never opened as a file.
    const std::string busPath = demo ? "the demo bus" : argv[optind];

    varnsim::Bus bus;
    try {
        // Everything about the description is settled here, before a terminal, link or pipe
        // exists, so a bad one leaves nothing to clean up.
        bus = demo ? varnsim::Bus::fromJson(varnsim::kDemoBus, busPath) : varnsim::Bus::fromFile(busPath);
    } catch (const varnsim::DescriptionError& e) {
        std::fprintf(stderr, "varnsim: %s\n", e.what());
        return kExitUsage;
    }
    if (faultRate >= 0 || seedGiven) {
        // Only what was given overrides the file; --seed alone keeps the file's rate.
        bus.setRandomFaults(faultRate >= 0 ? faultRate : bus.randomFaultRate(),
                            seedGiven ? seed : bus.randomFaultSeed());
    }
    // Tested before --check, so with both options the text is printed and the summary is not.
    if (describe) {
        // The text as written: its comments say what each module is for.
        if (demo) {
            std::fputs(varnsim::kDemoBus, stdout);
        } else {
            std::FILE* file = std::fopen(busPath.c_str(), "r");  // read a moment ago, checked above
            if (file == nullptr) return usage(busPath + ": " + std::strerror(errno));
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) std::fwrite(chunk, 1, n, stdout);
            std::fclose(file);
        }
        return kExitOk;
    }
    if (check) {
        std::printf("%s: a valid bus description\n", busPath.c_str());
        std::fputs(bus.summary().c_str(), stdout);
        return kExitOk;
    }

    int traceFd = quiet ? -1 : STDERR_FILENO;
    // On success the file takes the place of standard error as the trace's target. An empty path
    // leaves the earlier choice alone, which is -1 under --quiet.
    if (!tracePath.empty() && (traceFd = openOut(tracePath)) < 0)
        return usage("--trace " + tracePath + ": " + std::strerror(errno));
    int recordFd = -1;
    if (!recordPath.empty() && (recordFd = openOut(recordPath)) < 0)
        return usage("--record " + recordPath + ": " + std::strerror(errno));
    // Refused before anything starts, because the rename() that later puts the link in place would
    // replace an ordinary file without asking. A path that does not exist yet passes.
    if (!link.empty()) {
        struct stat st;
        if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            return usage("--link " + link + ": exists and is not a symbolic link");
    }

    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Installed before the first simulator exists: a signal in that gap only sets its flag, and
    // the loop below acts on it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    sa.sa_handler = onUnplugSignal;
    ::sigaction(SIGUSR1, &sa, nullptr);

    // Lives outside the loop, so commands are taken across replugs, and on an early return it is
    // destroyed after the round's simulator.
    std::unique_ptr<Control> control;
    if (!controlPath.empty()) {
        try {
            control = std::make_unique<Control>(controlPath);
        } catch (const std::system_error& e) {
            return usage("--control " + controlPath + ": " + e.what());
        }
    }

    varnsim::SimOptions opts;
    opts.traceFd = traceFd;
    opts.recordFd = recordFd;
    opts.keepBytes = 0;  // the record file serves a separate process; nothing kept in memory
    opts.unsolicited = !noUnsolicited;
    opts.echo = echo;
    opts.echoDamageEvery = echoDamage;
    // Taken once for all rounds, so --time-limit counts from here and includes the pauses between
    // plugs.
    const auto started = std::chrono::steady_clock::now();
    int status = kExitOk;
    // One round per plug: an unplug ends the round, and the next one serves the same bus, with its
    // state, on a new pseudo-terminal.
    for (bool replugged = false;; replugged = true) {
        std::unique_ptr<varnsim::Simulator> sim;
        try {
            // The simulator gets its own copy of the bus. What changes in it while serving has to
            // be fetched back before the simulator goes, or the next round would start from the
            // old state.
            sim = std::make_unique<varnsim::Simulator>(bus, opts);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "varnsim: no pseudo-terminal: %s\n", e.what());
            return kExitRuntime;
        }
        bool linked = false;
        if (!link.empty()) {
            // Made beside and renamed into place: a reader never finds it half made.
            std::string fresh = link + ".new";
            ::unlink(fresh.c_str());
            // rename() replaces an old link in one step. The leftover of an earlier attempt is
            // unlinked first, because symlink() fails if the name is taken.
            if (::symlink(sim->path().c_str(), fresh.c_str()) < 0 || ::rename(fresh.c_str(), link.c_str()) < 0) {
                std::fprintf(stderr, "varnsim: --link %s: %s\n", link.c_str(), std::strerror(errno));
                return replugged ? kExitRuntime : kExitUsage;
            }
            linked = true;
        }
        {
            std::lock_guard<std::mutex> guard(gSimLock);
            gSim = sim.get();
        }
        // Its handler found a null pointer and could only set the flag. The request is not lost by
        // coming before run(), whose loop looks at the stop flag before it first waits.
        if (gSignal || gUnplug) sim->requestStop();  // a signal that came before gSim was set

        // Printed after the link is made and gSim is set, so whoever reads this line can use the
        // link or send a signal at once.
        std::printf("%s\n", sim->path().c_str());
        // Standard output into a pipe is block buffered; without the flush a waiting program would
        // not see the path while the bus is served.
        std::fflush(stdout);
        say(traceFd, std::string(replugged ? "plugged in again: serving " : "serving ") + sim->path() + " for " +
                         busPath + (linked ? " (link " + link + ")" : ""));

        varnsim::RunLimits limits;
        if (timeLimit > 0) {
            double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The serving loop takes a limit of 0 or less as "no limit". With a limit of 10 s and
            // 10.2 s spent, after a long pause say, the difference of -0.2 would serve forever; 1
            // ms makes the round end almost at once.
            limits.timeLimitSeconds = std::max(timeLimit - spent, 1e-3);
        }
        // poll() passes over a descriptor of -1, so without --stdin-eof standard input is neither
        // watched nor read.
        limits.watchFd = stdinEof ? STDIN_FILENO : -1;
        varnsim::StopReason reason = varnsim::StopReason::Requested;
        try {
            reason = sim->run(limits);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "varnsim: %s\n", e.what());
            status = kExitRuntime;
        }
        {
            // Waits for a control command in progress. From here on neither that thread nor a
            // handler can reach the simulator, which is what allows destroying it below.
            std::lock_guard<std::mutex> guard(gSimLock);
            gSim = nullptr;
        }
        // A stop signal, the time limit, the end of input and a failure each win over an unplug
        // that came at the same time: the program then ends instead of plugging in again.
        const bool unplug = gUnplug && !gSignal && reason == varnsim::StopReason::Requested && status == kExitOk;

        // Each round has a new simulator, so these counts cover one plug, not the whole run.
        varnsim::Counters n = sim->counters();
        std::string why = unplug                                             ? "unplugged"
                          : reason == varnsim::StopReason::TimeLimit  ? "time limit"
                          : reason == varnsim::StopReason::InputEnd ? "end of standard input"
                          : gSignal                                 ? std::string(strsignal(gSignal))
                                                                    : "stop";
        char line[512];
        std::snprintf(
            line, sizeof line,
            "stopped (%s): %llu frames, %llu answered, %llu unanswered, %llu bad CRC, %llu overlong, "
            "%llu abandoned, %llu random faults, %llu unsolicited (%llu dropped while the device was closed)",
            why.c_str(), (unsigned long long)n.frames, (unsigned long long)n.answered,
            (unsigned long long)n.unanswered, (unsigned long long)n.badCrc, (unsigned long long)n.overlong,
            (unsigned long long)n.abandoned, (unsigned long long)n.randomFaults,
            (unsigned long long)n.unsolicitedSent, (unsigned long long)n.closedDrops);
        say(traceFd, line);
        if (unplug) bus = sim->withBus([](varnsim::Bus& state) { return state; });  // its state goes on
        // Copied out because the link is compared with it after the simulator, which owns the
        // path, is gone.
        const std::string served = sim->path();
        sim.reset();  // the pseudo-terminal goes: a client's reads now fail, as on a pulled adapter
        if (linked) {
            // Only our own link goes: someone may have put another in its place meanwhile. On an
            // unplug too, after the device, as the system's by-id and by-path links go.
            char target[256];
            // readlink() adds no terminating zero, so one byte is kept free for it.
            ssize_t k = ::readlink(link.c_str(), target, sizeof target - 1);
            if (k >= 0) {
                target[k] = '\0';
                if (served == target) ::unlink(link.c_str());
            }
        }
        if (!unplug) break;
        double pause = gPause.load();
        // Cleared only now, with the old device gone; left set, it would make the next round stop
        // as soon as it began.
        gUnplug = 0;
        say(traceFd, "unplugged; plugging in again in " + std::to_string(pause) + " s");
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(pause);
        // Sleeps in slices of 10 ms and checks for a stop signal between them, so a pause of up to
        // an hour does not delay the exit. A pause of 0 skips the loop.
        while (!gSignal && std::chrono::steady_clock::now() < until) {
            struct timespec slice = {0, 10000000};
            ::nanosleep(&slice, nullptr);
        }
        if (gSignal) break;
    }
    // Joins the reader and removes the named pipe while the rest of the program is still intact.
    control.reset();
    // Closed only after the last simulator is gone, because its destructor may still write an
    // unfinished frame through this descriptor.
    if (recordFd >= 0) ::close(recordFd);
    // Only a file opened for --trace lies above standard error; -1 and standard error itself are
    // left alone.
    if (traceFd > STDERR_FILENO) ::close(traceFd);
    return status;
}
