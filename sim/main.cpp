// varnsim: serves a simulated bus on a pseudo-terminal. The first line of standard output is the
// slave device path; everything else (the trace) goes to standard error or --trace FILE.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "demo_bus.h"
#include "varnsim.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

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
    "  --check             only read and check BUS.json, say that it is valid and what it holds,\n"
    "                      and exit\n"
    "  --describe          only print the bus description, comments included, and exit (with\n"
    "                      --demo: what the demo bus holds and how each module answers)\n"
    "  --version           print the version and exit\n"
    "  -h, --help          this text\n"
    "\n"
    "exit status: 0 clean stop, 1 runtime failure (no pseudo-terminal, a failing system call),\n"
    "2 bad option or bad description (the message names the place, nothing is started).\n";

varnsim::Simulator* gSim = nullptr;
volatile sig_atomic_t gSignal = 0;

void onSignal(int sig) {
    gSignal = sig;
    if (gSim) gSim->requestStop();
}

int usage(const std::string& msg) {
    std::fprintf(stderr, "varnsim: %s\n(varnsim --help lists the options)\n", msg.c_str());
    return kExitUsage;
}

bool number(const char* s, double& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s, &end);
    return *s && end && *end == '\0' && errno == 0 && std::isfinite(v);
}

int openOut(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void say(int fd, const std::string& text) {
    if (fd < 0) return;
    std::string line = "varnsim: " + text + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    std::string link, tracePath, recordPath;
    bool quiet = false, stdinEof = false, noUnsolicited = false, check = false, demo = false,
         describe = false;
    double timeLimit = 0, faultRate = -1;
    bool seedGiven = false;
    unsigned long long seed = 0;

    enum { oLink = 256, oTrace, oRecord, oStdinEof, oTimeLimit, oFaultRate, oSeed, oNoUnsol, oCheck, oDemo, oDescribe };
    static const struct option longopts[] = {{"link", required_argument, nullptr, oLink},
                                             {"trace", required_argument, nullptr, oTrace},
                                             {"quiet", no_argument, nullptr, 'q'},
                                             {"record", required_argument, nullptr, oRecord},
                                             {"stdin-eof", no_argument, nullptr, oStdinEof},
                                             {"time-limit", required_argument, nullptr, oTimeLimit},
                                             {"fault-rate", required_argument, nullptr, oFaultRate},
                                             {"seed", required_argument, nullptr, oSeed},
                                             {"no-unsolicited", no_argument, nullptr, oNoUnsol},
                                             {"check", no_argument, nullptr, oCheck},
                                             {"demo", no_argument, nullptr, oDemo},
                                             {"describe", no_argument, nullptr, oDescribe},
                                             {"version", no_argument, nullptr, 'V'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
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
                seed = std::strtoull(optarg, &end, 0);
                if (!*optarg || *end || errno || optarg[0] == '-')
                    return usage(std::string("--seed: \"") + optarg + "\" is not a non-negative integer");
                seedGiven = true;
                break;
            }
            case ':':
                return usage(std::string(argv[optind - 1]) + " needs a value");
            default: {
                std::string opt = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
                return usage("unknown option " + opt);
            }
        }
    }
    if (demo && optind < argc)
        return usage(std::string("--demo serves the demo bus; \"") + argv[optind] + "\" is extra");
    if (!demo && optind >= argc)
        return usage("no bus description given (varnsim [options] BUS.json, or --demo)");
    if (argc - optind > 1)
        return usage(std::string("one bus description only; \"") + argv[optind + 1] + "\" is extra");
    if (quiet && !tracePath.empty()) return usage("--quiet and --trace exclude each other");
    const std::string busPath = demo ? "the demo bus" : argv[optind];

    varnsim::Bus bus;
    try {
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
    if (!tracePath.empty() && (traceFd = openOut(tracePath)) < 0)
        return usage("--trace " + tracePath + ": " + std::strerror(errno));
    int recordFd = -1;
    if (!recordPath.empty() && (recordFd = openOut(recordPath)) < 0)
        return usage("--record " + recordPath + ": " + std::strerror(errno));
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

    int status = kExitOk;
    bool linked = false;
    {
        varnsim::SimOptions opts;
        opts.traceFd = traceFd;
        opts.recordFd = recordFd;
        opts.keepBytes = 0;  // the record file serves a separate process; nothing kept in memory
        opts.unsolicited = !noUnsolicited;
        std::unique_ptr<varnsim::Simulator> sim;
        try {
            sim = std::make_unique<varnsim::Simulator>(bus, opts);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "varnsim: no pseudo-terminal: %s\n", e.what());
            return kExitRuntime;
        }
        if (!link.empty()) {
            ::unlink(link.c_str());  // an old symbolic link, checked above
            if (::symlink(sim->path().c_str(), link.c_str()) < 0) {
                std::fprintf(stderr, "varnsim: --link %s: %s\n", link.c_str(), std::strerror(errno));
                return kExitUsage;
            }
            linked = true;
        }
        gSim = sim.get();
        if (gSignal) sim->requestStop();  // a signal that came before gSim was set

        std::printf("%s\n", sim->path().c_str());
        std::fflush(stdout);
        say(traceFd, "serving " + sim->path() + " for " + busPath + (linked ? " (link " + link + ")" : ""));

        varnsim::RunLimits limits;
        limits.timeLimitSeconds = timeLimit;
        limits.watchFd = stdinEof ? STDIN_FILENO : -1;
        varnsim::StopReason reason = varnsim::StopReason::Requested;
        try {
            reason = sim->run(limits);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "varnsim: %s\n", e.what());
            status = kExitRuntime;
        }
        gSim = nullptr;

        varnsim::Counters n = sim->counters();
        std::string why = reason == varnsim::StopReason::TimeLimit  ? "time limit"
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
        if (linked) {
            // Only our own link goes: someone may have put another in its place meanwhile.
            char target[256];
            ssize_t k = ::readlink(link.c_str(), target, sizeof target - 1);
            if (k >= 0) {
                target[k] = '\0';
                if (sim->path() == target) ::unlink(link.c_str());
            }
        }
    }  // the simulator closes the pty and flushes the record here
    if (recordFd >= 0) ::close(recordFd);
    if (traceFd > STDERR_FILENO) ::close(traceFd);
    return status;
}
