// The signal catalogue and the errors of an exchange.
//
// A module answers a command with a data frame or with one signal byte above 0x80; the exchange
// itself ends in 131 ("EER") for a broken or overlong answer and in 132 ("DSC") for none.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

// One entry of the signal catalogue. Type 0: a module's answer about a command; type 1: an
// exchange error.
struct Signl {
    Signl(int type, const std::string& abbrev, const std::string& message);

    int type;
    std::string abbrev;
    std::string message;
};

// The signal codes the system knows. Built once at load time and only read afterwards, so lookups
// are safe from any thread. Every code outside the catalogue looks up as 131, "EER".
struct Signal {
    static const std::pair<int, Signl> p[10];
    static const std::map<int, Signl> sg;

    static int type(int code);
    static const std::string& abbrev(int code);
    static const std::string& message(int code);
};

// Outcomes of an exchange that the operations tell apart.
namespace outcome {
constexpr int EER = 131;  // general exchange error: broken or overlong answer
constexpr int DSC = 132;  // the module does not respond
constexpr int COL = 134;  // a collision: with echo on, a first frame that is not the request's copy
constexpr int ACK = 135;
constexpr int NOD = 165;  // the data are not ready
constexpr int ACY = 195;
constexpr int ACW = 210;
}  // namespace outcome

// The errors of the core. Callers name them as members of the transport: BaseRS485::ErrSignal and
// so on.
namespace exchange_errors {

// An outcome the operation does not accept; the text is the outcome's abbreviation.
class ErrSignal : public std::runtime_error {
public:
    explicit ErrSignal(const std::string& what) : std::runtime_error(what) {}
};

// A failed system call (the system's error text and its error number) or an unusable setting (a
// fixed text, error number 0).
class ErrFatal : public std::runtime_error {
public:
    explicit ErrFatal(const std::string& what, int error = 0) : std::runtime_error(what), error(error) {}
    int errorNumber() const { return error; }

private:
    int error;
};

// "DSC" for a call to a module the owner's policy holds offline: nothing was sent. since: when it
// went offline, in seconds since the epoch.
class Offline : public ErrSignal {
public:
    explicit Offline(double since) : ErrSignal("DSC"), since(since) {}
    const double since;
};

// Registered for scripts; nothing raises it.
class ErrDriver : public std::runtime_error {
public:
    explicit ErrDriver(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace exchange_errors

// The system's text for an error number; safe from any thread.
std::string error_text(int err);
// Raises ErrFatal with the text and number of errno as the failed call left it.
[[noreturn]] void fail_with_errno();
