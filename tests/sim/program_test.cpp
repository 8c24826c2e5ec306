// The varnsim program as a separate process, the way script tests, the demo and users run it:
// the device path on the first line, SIGTERM to stop, --link, --record, --stdin-eof, --time-limit,
// and exit status 2 with a message naming the place for a bad option or description.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exchange.h"
#include "varnsim.h"

namespace {

const std::string kExe = VARNSIM_EXE;
const std::string kDemo = std::string(PYVARN_SOURCE_DIR) + "/examples/demo-bus.json";

// One run of varnsim with pipes on its three standard streams.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv{const_cast<char*>(kExe.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kExe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdinFd = in[1];
        stdoutFd = out[0];
        stderrFd = err[0];
    }
    ~Program() {
        if (pid > 0 && status < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : {stdinFd, stdoutFd, stderrFd})
            if (fd >= 0) ::close(fd);
    }

    // The first line of standard output, or "" when none comes within 5 s.
    std::string firstLine() {
        std::string line;
        char c;
        struct pollfd p = {stdoutFd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(stdoutFd, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }
    void closeStdin() {
        ::close(stdinFd);
        stdinFd = -1;
    }
    // Exit status after the process ends (-1 if it does not within 5 s; it is then killed).
    int wait() {
        for (int i = 0; i < 500; ++i) {
            int st;
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status;
            }
            ::usleep(10000);
        }
        return -1;
    }
    std::string err() { return drain(stderrFd); }
    std::string out() { return drain(stdoutFd); }

    pid_t pid = -1;
    int status = -1;

private:
    static std::string drain(int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
        return s;
    }
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
};

std::string hexLine(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char hex[4];
    for (auto b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        s += (s.empty() ? "" : " ") + std::string(hex);
    }
    return s + "\n";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SimProgram, ServesUntilSigterm) {
    std::string link = "/tmp/varnsim-test-link-" + std::to_string(::getpid());
    std::string record = "/tmp/varnsim-test-record-" + std::to_string(::getpid());
    Program p({"--link", link, "--record", record, kDemo});
    std::string path = p.firstLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path << p.err();
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    {
        std::unique_ptr<BaseRS485> rs(RS485ImplFactory(link, 115).create());  // through the link
        rs->setAnswerWindow(100000);  // a busy machine must not turn answers into timeouts here
        EXPECT_EQ(rs->askByte(5, AByte(0x10)), 42);
        EXPECT_EQ(rs->sendWordCommand(5, SWord(0x20), 0x1234), 0);
        EXPECT_EQ(rs->askWord(5, AWord(0x21)), 0x1234);
    }
    // Held open until the end, so that the pty's number is not given to another pty (of a test
    // running beside this one) once the program has closed it.
    int held = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(p.wait(), 0);
    // The record has each frame as it arrived; its line is written once the answer has gone out,
    // so it is read when the program has stopped.
    EXPECT_EQ(readFile(record), hexLine(varnsim::frameWire({5, 0x10})) +
                                    hexLine(varnsim::frameWire({5, 0x20, 0x34, 0x12})) +
                                    hexLine(varnsim::frameWire({5, 0x21})));
    std::string err = p.err();
    EXPECT_NE(err.find("varnsim: serving " + path), std::string::npos) << err;
    EXPECT_NE(err.find("rx 05 10 31 c0 | crc ok | 05:10 -> data 2a"), std::string::npos) << err;
    EXPECT_NE(err.find("stopped (Terminated): 3 frames, 3 answered"), std::string::npos) << err;
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is still there";
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the pty is still there";
    ::close(held);
    EXPECT_EQ(p.out(), "");  // nothing but the first line on standard output
    ::unlink(record.c_str());
}

TEST(SimProgram, StopsAtEndOfInputAndTimeLimit) {
    Program a({"--quiet", "--stdin-eof", kDemo});
    ASSERT_NE(a.firstLine(), "");
    a.closeStdin();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(a.err(), "");  // --quiet

    auto t0 = std::chrono::steady_clock::now();
    Program b({"--time-limit", "0.2", kDemo});
    ASSERT_NE(b.firstLine(), "");
    EXPECT_EQ(b.wait(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_NE(b.err().find("stopped (time limit)"), std::string::npos);

    Program c({"--quiet", kDemo});
    ASSERT_NE(c.firstLine(), "");
    ::kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait(), 0);
}

struct UsageCase {
    std::vector<std::string> args;
    std::string message;  // the first line on standard error
};

TEST(SimProgram, BadOptionsAndDescriptionsExitWithStatus2) {
    char path[] = "/tmp/varnsim-bad-XXXXXX.json";
    int fd = ::mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    const char bad[] = "{\"modules\": [{\"address\": 5, \"commands\": {\"16\": \"ACX\"}}]}";
    ASSERT_EQ(::write(fd, bad, sizeof bad - 1), static_cast<ssize_t>(sizeof bad - 1));
    ::close(fd);
    const std::string p = path;
    const UsageCase cases[] = {
        {{p},
         "varnsim: " + p +
             ": modules[0].commands[\"16\"]: unknown signal \"ACX\" (ACK, NOD, ACN, ACY, ACW, "
             "DSC, NAK, COL, UND, EER, or a code 129..255)"},
        {{"/nonexistent.json"}, "varnsim: /nonexistent.json: cannot be read: No such file or directory"},
        {{"--check", "/tmp"}, "varnsim: /tmp: is a directory, not a bus description (a JSON file)"},
        {{}, "varnsim: no bus description given (varnsim [options] BUS.json, or --demo)"},
        {{"--demo", kDemo}, "varnsim: --demo serves the demo bus; \"" + kDemo + "\" is extra"},
        {{"--bogus", kDemo}, "varnsim: unknown option --bogus"},
        {{"-x", kDemo}, "varnsim: unknown option -x"},
        {{kDemo, "--time-limit"}, "varnsim: --time-limit needs a value"},
        {{"--time-limit", "soon", kDemo},
         "varnsim: --time-limit: \"soon\" is not a positive number of seconds"},
        {{"--fault-rate", "1.5", kDemo}, "varnsim: --fault-rate: \"1.5\" is not a number 0..1"},
        {{"--seed", "-3", kDemo}, "varnsim: --seed: \"-3\" is not a non-negative integer"},
        {{"--quiet", "--trace", "/tmp/x", kDemo}, "varnsim: --quiet and --trace exclude each other"},
        {{"--trace", "/nonexistent/dir/trace", kDemo},
         "varnsim: --trace /nonexistent/dir/trace: No such file or directory"},
        {{"--link", "/tmp", kDemo}, "varnsim: --link /tmp: exists and is not a symbolic link"},
        {{kDemo, kDemo}, "varnsim: one bus description only; \"" + kDemo + "\" is extra"},
    };
    for (const auto& c : cases) {
        Program prog(c.args);
        EXPECT_EQ(prog.wait(), 2) << c.message;
        EXPECT_EQ(prog.out(), "") << c.message;  // nothing started: no device path
        std::string err = prog.err();
        EXPECT_EQ(err.substr(0, err.find('\n')), c.message);
    }
    ::unlink(path);
}

TEST(SimProgram, HelpAndCheck) {
    Program h({"--help"});
    EXPECT_EQ(h.wait(), 0);
    std::string help = h.out();
    for (const char* opt : {"--link", "--trace", "--quiet", "--record", "--stdin-eof", "--time-limit",
                            "--fault-rate", "--seed", "--no-unsolicited", "--check", "--describe", "--demo", "--help"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    Program c({"--check", kDemo});
    EXPECT_EQ(c.wait(), 0);
    std::string checked = c.out();
    EXPECT_EQ(checked.substr(0, checked.find('\n')), kDemo + ": a valid bus description");
    EXPECT_NE(checked.find("module 5 (climate sensor): 13 commands"), std::string::npos);

    // The demo bus built into the program is examples/demo-bus.json, whatever the folder it runs in.
    Program demo({"--check", "--demo"});
    EXPECT_EQ(demo.wait(), 0);
    EXPECT_EQ(demo.out(), "the demo bus: a valid bus description" + checked.substr(checked.find('\n')));

    // --describe prints the description as written, comments and all: the demo bus's is the file's.
    Program described({"--describe", "--demo"});
    EXPECT_EQ(described.wait(), 0);
    EXPECT_EQ(described.out(), readFile(kDemo));
    Program file({"--describe", kDemo});
    EXPECT_EQ(file.wait(), 0);
    EXPECT_EQ(file.out(), readFile(kDemo));

    // A bus without modules has nothing to list, and still gets its confirmation.
    char path[] = "/tmp/varnsim-empty-XXXXXX.json";
    int fd = ::mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    const char empty[] = "{\"modules\": []}";
    ASSERT_EQ(::write(fd, empty, sizeof empty - 1), static_cast<ssize_t>(sizeof empty - 1));
    ::close(fd);
    Program e({"--check", path});
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ(e.out(), std::string(path) + ": a valid bus description\n");
    ::unlink(path);
}

TEST(SimProgram, FaultOptionsOverrideTheFile) {
    Program p({"--quiet", "--fault-rate", "1", "--seed", "3", kDemo});
    std::string path = p.firstLine();
    ASSERT_NE(path, "");
    {
        std::unique_ptr<BaseRS485> rs(RS485ImplFactory(path, 115).create());
        int failed = 0;
        for (int i = 0; i < 20; ++i) {
            try {
                if (rs->askByte(5, AByte(0x10)) != 42) ++failed;
            } catch (const BaseRS485::ErrSignal&) {
                ++failed;
            }
        }
        EXPECT_GT(failed, 5);  // every answer has a fault; some (split, garbage, leading ends) are harmless
    }
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

}  // namespace
