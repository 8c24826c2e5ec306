/*
 * Maps signal codes to catalogue entries through one shared lookup, and turns errno values into
 * text and exceptions.
 */
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <iterator>

Signl::Signl(int type, const std::string& abbrev, const std::string& message)
    : type(type), abbrev(abbrev), message(message) {}

const std::pair<int, Signl> Signal::p[10] = {
    {135, Signl(0, "ACK", "Successful data transmission")},
    {165, Signl(0, "NOD", "Required data are not ready")},
    {180, Signl(0, "ACN", "This command does not exist")},
    {195, Signl(0, "ACY", "Acknowledgement of existing command")},
    {210, Signl(0, "ACW", "Command can't be executed now")},
    {132, Signl(1, "DSC", "Module doesn't respond")},
    {150, Signl(1, "NAK", "Broken packet was received")},
    {134, Signl(1, "COL", "Transmission error or packets collision")},
    {144, Signl(1, "UND", "Unexpected data instead of signal ")},
    {131, Signl(1, "EER", "General exchange error")},
};

// Must stay defined after p: statics in one source file are initialised in order, and this copies
// p's pairs.
const std::map<int, Signl> Signal::sg(std::begin(Signal::p), std::end(Signal::p));

namespace {

const Signl& lookup(int code) {
    auto it = Signal::sg.find(code);
    // The second find is dereferenced unchecked, so the table must keep its 131 entry; code 200,
    // for example, lands there.
    return it != Signal::sg.end() ? it->second : Signal::sg.find(outcome::EER)->second;
}

}  // namespace

int Signal::type(int code) { return lookup(code).type; }
const std::string& Signal::abbrev(int code) { return lookup(code).abbrev; }
const std::string& Signal::message(int code) { return lookup(code).message; }

std::string error_text(int err) {
    char buf[128];
    // The GNU strerror_r returns the text's address and may leave buf unused, so the result is
    // built from the return value.
    return strerror_r(err, buf, sizeof buf);
}

void fail_with_errno() {
    // Saved first, because building the text can itself change errno.
    int err = errno;
    throw exchange_errors::ErrFatal(error_text(err), err);
}
