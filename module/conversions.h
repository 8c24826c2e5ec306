// What the binding's classes share: the arguments as scripts give them (integers, device paths,
// buffers), the interpreter lock let go around waits, and the core's failures turned into the
// script's exceptions with the exchange's context.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "module_policy.h"

namespace py = pybind11;

namespace binding {

// An integer argument as a script gives it: an int, a bool or an object with __index__ (a numpy
// integer, say), within T's range. A float, a str, a Decimal or a Fraction is no integer, though
// int() would cut it to one: it is refused with TypeError, as a value out of range is.
template <class T>
struct Integer {
    T value;
};
using Int = Integer<int>;

// An integer argument that goes into a field of the request: an int, a bool or an object with
// __index__, of any size; its range is the field's, checked by the method that names it (fitted).
// A float, a str or another non-integer is refused with TypeError, as for Integer.
struct Whole {
    long long value = 0;
    std::optional<std::string> huge;  // the decimal text of a value beyond long long
};

// A device path as a script gives it: str, bytes, bytearray or any os.PathLike, turned into the
// bytes os.open would use.
struct DevicePath {
    std::string bytes;
};

// The path as the system takes it; ValueError, as os.open raises, for one with a NUL byte.
const std::string& checked_path(const DevicePath& path);
// The path as str, for exceptions and repr.
py::object device_name(const std::string& path);

// The value of an argument that fits its field; ValueError naming the field, the value and the
// range, before anything is sent, for one that does not.
int fitted(const Whole& whole, const FieldRange& range);

// A request's address and command id, checked.
struct Addressed {
    Addressed(const Whole& address, const Whole& command)
        : address(static_cast<unsigned int>(fitted(address, kAddressRange))),
          command(fitted(command, kCommandRange)) {}
    unsigned int address;
    int command;
};

// A buffer's whole content in logical order, as bytes(memoryview(buffer)) gives it: items wider
// than a byte contribute all their bytes, and a strided view its items only. The view is read-only
// and released before this returns. Nothing when the content is longer than `limit` bytes: its
// length alone refuses it, so a huge buffer is never copied (nor even read).
std::optional<std::vector<unsigned char>> buffer_bytes(const py::buffer& buffer, std::size_t limit);
// The content buffer_bytes took, or "Request too long" for one too long to take.
const std::vector<unsigned char>& request_bytes(const std::optional<std::vector<unsigned char>>& content);
py::bytes to_bytes(const std::vector<unsigned char>& data);

// The interpreter is shutting down: a thread that lets go of its lock now never gets it back.
bool interpreter_exiting();

// The interpreter lock let go for a wait and taken back after it, as pybind11's gil_scoped_release
// does, with one difference at exit. There CPython ends a daemon thread that takes the lock back by
// unwinding its stack, which aborts the process when the unwinding passes a destructor that may not
// throw: such a thread waits here for the process to end instead. The thread that runs the shutdown
// keeps the lock (it is the only one left to run).
class InterpreterReleased {
public:
    InterpreterReleased();
    ~InterpreterReleased() noexcept(false);
    InterpreterReleased(const InterpreterReleased&) = delete;
    InterpreterReleased& operator=(const InterpreterReleased&) = delete;

private:
    PyThreadState* state;
};

// A signal interrupted a wait of an exchange, which runs without the interpreter lock: runs the
// interpreter's signal handlers the way an interrupted call of Python's own does. A handler that
// raises (KeyboardInterrupt for Ctrl-C) ends the exchange with its exception; otherwise the wait
// goes on.
void run_signal_handlers();

// The request's first two bytes as they go on the line, for the exceptions of its exchange: none
// where the request is shorter.
struct Request {
    std::optional<unsigned int> address;
    std::optional<unsigned int> command;
};
Request request_of(unsigned int address, unsigned int command);
Request request_of(const std::optional<std::vector<unsigned char>>& raw);

// How an exchange ended, taken under the object's lock, where no Python object may be made, and
// turned into the script's exception after it.
struct Failure {
    enum class Kind { None, Signal, Fatal, Other } kind = Kind::None;
    std::string text;
    int error = 0;             // ErrFatal's error number, 0 for a fixed text
    std::exception_ptr other;  // anything else (a signal handler's exception), passed on as it is
    double offlineSince = -1;  // "DSC" for a module held offline: since when (epoch seconds)
};
// How a failure of an exchange is kept for the script: ErrSignal, ErrFatal or anything else.
Failure failure_of(std::exception_ptr caught);

// The exception class pyvarn registered for E, called to make an instance rather than to raise.
template <class E>
py::object exception_class() {
    return py::reinterpret_borrow<py::object>(py::detail::get_exception_object<E>());
}

// Raises the script exception made ready, as the registered translation would raise its class.
[[noreturn]] void raise(const py::object& exception);

// The script's exception for a failed exchange on `device`, with the exchange's context.
py::object exchange_error(const Failure& failure, const Request& request, const std::string& trace,
                          const py::object& device);
// Raises the script's ErrFatal for a failure outside an exchange (the device could not be opened,
// or a member of a closed object was used): no request, so address, command and trace stay None.
[[noreturn]] void raise_fatal(const BaseRS485::ErrFatal& e, const py::object& device);

// Calls a trace hook with the exchange's trace and outcome. An exception from it propagates, with
// `pending` (the exchange's own exception, if any) as its __context__.
void call_trace_hook(const py::object& hook, const std::string& trace, const py::object& outcome,
                     const py::object& pending);

// A change of a device's presence, for the logger "pyvarn": "lost" (WARNING, the device went
// away), "back" (INFO, opened again) or "refused" (ERROR, not reopened: another adapter has its
// name). The record carries the event and the device as the attributes pyvarn_event and
// pyvarn_device. Takes the interpreter lock; what the logger raises is dropped.
struct LinkEvent {
    const char* kind;
    std::string text;
};
void report_link_events(std::vector<LinkEvent>& events, const py::object& device);

// How long a call waits for a device that went away, in microseconds; "forever" for infinity.
long long reconnect_wait(double seconds);
// How often an offline module is probed, in microseconds.
long long probe_interval(double seconds);
// The offline modules as {address: since}, since in seconds since the epoch.
py::dict offline_modules(const ModulePolicy& policy);

// The script's rs485 value as the core's mode: None, or a dict of the keys rtsOnSend,
// rtsAfterSend, rxDuringTx (bool) and delayBeforeSend, delayAfterSend (ms, int), each optional with
// the kernel's usual default. TypeError for a wrong type, ValueError for an unknown key or a delay
// outside 0..2^32-1, before anything is applied.
std::optional<RS485Mode> rs485_mode(const py::object& value);
// The mode the driver applied as the same dict, or None.
py::object rs485_dict(const std::optional<RS485Mode>& mode);

// The longest answer window, and the longest wait for a frame, a script may set, in seconds.
constexpr double kLongestTimeout = 10.0;
// A script's answer window in microseconds, kept to the microsecond.
long answer_window(double seconds);
// How long a call may wait for the device, in microseconds.
long lock_timeout(double seconds);
// How long readData waits for a frame, in microseconds.
long reception_wait(double timeout);

// What readData returns for a frame of n 16-bit values: (address, count, values).
py::object frame_tuple(unsigned int address, unsigned int count, const unsigned short* values, int n);

}  // namespace binding

namespace pybind11::detail {

template <class T>
struct type_caster<binding::Integer<T>> {
    PYBIND11_TYPE_CASTER(binding::Integer<T>, const_name("int"));

    bool load(handle src, bool) {
        // __index__ only: the conversion that int() would fall back to (__int__, __trunc__) cuts.
        object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        long long whole = PyLong_AsLongLong(index.ptr());
        if (whole == -1 && PyErr_Occurred()) {  // beyond long long
            PyErr_Clear();
            return false;
        }
        if (whole < static_cast<long long>(std::numeric_limits<T>::min()) ||
            whole > static_cast<long long>(std::numeric_limits<T>::max()))
            return false;
        value.value = static_cast<T>(whole);
        return true;
    }
};

template <>
struct type_caster<binding::Whole> {
    PYBIND11_TYPE_CASTER(binding::Whole, const_name("int"));

    bool load(handle src, bool) {
        // An int, the common case, is taken as it is; anything else through __index__.
        if (PyLong_CheckExact(src.ptr())) return take(src);
        object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        return take(index);
    }

private:
    bool take(handle whole) {
        int overflow = 0;
        value.huge.reset();
        value.value = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (value.value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (overflow != 0) value.huge = str(whole).cast<std::string>();
        return true;
    }
};

// Named "str" in signatures, as the plain string argument it replaces was.
template <>
struct type_caster<binding::DevicePath> {
    PYBIND11_TYPE_CASTER(binding::DevicePath, const_name("str"));

    bool load(handle src, bool) {
        // os.fsencode takes str, bytes and os.PathLike; bytearray, which it refuses, is taken as
        // bytes are.
        if (PyByteArray_Check(src.ptr())) {
            value.bytes.assign(PyByteArray_AsString(src.ptr()),
                               static_cast<std::size_t>(PyByteArray_Size(src.ptr())));
            return true;
        }
        try {
            value.bytes = module_::import("os").attr("fsencode")(src).cast<std::string>();
        } catch (const error_already_set&) {
            return false;
        }
        return true;
    }
};

}  // namespace pybind11::detail
