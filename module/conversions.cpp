// What the binding's classes share: argument conversion, the interpreter lock around waits, and
// the script's exceptions.
#include "conversions.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace binding {

namespace {

// Appends the items of dimensions dim.. of a view, in logical order, item by item, following the
// strides (which may be negative or larger than the item).
void append_items(const char* first, const py::buffer_info& view, py::ssize_t dim,
                  std::vector<unsigned char>& out) {
    if (dim == view.ndim) {
        out.insert(out.end(), first, first + view.itemsize);
        return;
    }
    for (py::ssize_t i = 0; i < view.shape[dim]; ++i)
        append_items(first + i * view.strides[dim], view, dim + 1, out);
}

py::object optional_int(const std::optional<unsigned int>& value) {
    return value ? py::object(py::int_(*value)) : py::object(py::none());
}

}  // namespace


// A buffer's whole content in logical order, as bytes(memoryview(buffer)) gives it: items wider
// than a byte contribute all their bytes, and a strided view its items only. The view is read-only
// and released before this returns. Nothing when the content is longer than `limit` bytes: its
// length alone refuses it, so a huge buffer is never copied (nor even read).
std::optional<std::vector<unsigned char>> buffer_bytes(const py::buffer& buffer, std::size_t limit) {
    py::buffer_info view = buffer.request();
    if (static_cast<std::size_t>(view.size * view.itemsize) > limit) return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(view.size * view.itemsize));
    append_items(static_cast<const char*>(view.ptr), view, 0, bytes);
    return bytes;
}

// The content buffer_bytes took, or "Request too long" for one too long to take.
const std::vector<unsigned char>& request_bytes(const std::optional<std::vector<unsigned char>>& content) {
    if (!content) throw BaseRS485::ErrFatal("Request too long");
    return *content;
}

py::bytes to_bytes(const std::vector<unsigned char>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// The interpreter is shutting down: a thread that lets go of its lock now never gets it back.
bool interpreter_exiting() { return _Py_IsFinalizing() != 0; }


// A signal interrupted a wait of an exchange, which runs without the interpreter lock: runs the
// interpreter's signal handlers the way an interrupted call of Python's own does. A handler that
// raises (KeyboardInterrupt for Ctrl-C) ends the exchange with its exception; otherwise the wait
// goes on.
void run_signal_handlers() {
    while (interpreter_exiting()) ::pause();  // as in InterpreterReleased
    py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // PyPy runs handlers written in Python only when Python code runs next.
    py::module_::import("time").attr("sleep")(0);
}


Request request_of(unsigned int address, unsigned int command) { return {address & 0xFF, command & 0xFF}; }

Request request_of(const std::optional<std::vector<unsigned char>>& raw) {
    Request request;
    if (raw && !raw->empty()) request.address = (*raw)[0];
    if (raw && raw->size() > 1) request.command = (*raw)[1];
    return request;
}




// Raises the script exception made ready, as the registered translation would raise its class.
[[noreturn]] void raise(const py::object& exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}



// The value of an argument that fits its field; ValueError naming the field, the value and the
// range, before anything is sent, for one that does not.
int fitted(const Whole& whole, const FieldRange& range) {
    if (whole.huge) refuse_field(range, *whole.huge);
    check_field(range, whole.value);
    return static_cast<int>(whole.value);
}


// The script's exception for a failed exchange on `device`, with the exchange's context.
py::object exchange_error(const Failure& failure, const Request& request, const std::string& trace,
                          const py::object& device) {
    const bool fatal = failure.kind == Failure::Kind::Fatal;
    py::object type = fatal ? exception_class<BaseRS485::ErrFatal>() : exception_class<BaseRS485::ErrSignal>();
    py::object exception = type(failure.text);
    exception.attr("address") = optional_int(request.address);
    exception.attr("command") = optional_int(request.command);
    exception.attr("trace") = py::str(trace);
    exception.attr("device") = device;
    if (fatal) exception.attr("errno") = failure.error ? py::object(py::int_(failure.error)) : py::none();
    if (!fatal) exception.attr("offlineSince") = failure.offlineSince >= 0 ? py::object(py::float_(failure.offlineSince)) : py::none();
    return exception;
}

// How a failure of an exchange is kept for the script: ErrSignal, ErrFatal or anything else.
Failure failure_of(std::exception_ptr caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const BaseRS485::Offline& e) {
        Failure failure{Failure::Kind::Signal, e.what(), 0, nullptr};
        failure.offlineSince = e.since;
        return failure;
    } catch (const BaseRS485::ErrSignal& e) {
        return {Failure::Kind::Signal, e.what(), 0, nullptr};
    } catch (const BaseRS485::ErrFatal& e) {
        return {Failure::Kind::Fatal, e.what(), e.errorNumber(), nullptr};
    } catch (...) {
        return {Failure::Kind::Other, {}, 0, caught};
    }
}


void report_link_events(std::vector<LinkEvent>& events, const py::object& device) {
    if (events.empty()) return;
    py::gil_scoped_acquire held;
    for (const LinkEvent& event : events) {
        try {
            const std::string kind = event.kind;
            int level = kind == "lost" ? 30 : kind == "back" ? 20 : 40;
            py::dict extra;
            extra["pyvarn_event"] = kind;
            extra["pyvarn_device"] = device;
            extra["pyvarn_detail"] = event.text;
            py::module_::import("logging").attr("getLogger")("pyvarn").attr("log")(
                level, "%s %s: %s", device, kind, event.text, py::arg("extra") = extra);
        } catch (py::error_already_set&) {
        }
    }
    events.clear();
}

// How long a call waits for a device that went away, in microseconds; "forever" for infinity.
long long reconnect_wait(double seconds) {
    if (!(seconds >= 0)) throw py::value_error("reconnect must be at least 0 seconds (0: off)");
    if (std::isinf(seconds) || seconds >= 9e12) return std::numeric_limits<long long>::max();
    return std::llround(seconds * 1e6);
}

// How often an offline module is probed, in microseconds.
long long probe_interval(double seconds) {
    if (!(seconds > 0 && seconds <= 86400.0))
        throw py::value_error("probeInterval must be more than 0 and at most 86400 seconds");
    return std::llround(seconds * 1e6);
}

// The offline modules as {address: since}, since in seconds since the epoch.
py::dict offline_modules(const ModulePolicy& policy) {
    py::dict modules;
    for (const auto& [address, since] : policy.offline()) modules[py::int_(address)] = py::float_(since);
    return modules;
}

namespace {

constexpr const char* kRS485Keys = "rtsOnSend, rtsAfterSend, delayBeforeSend, delayAfterSend, rxDuringTx";

bool rs485_flag(const py::handle& value, const std::string& key) {
    if (!PyBool_Check(value.ptr())) throw py::type_error("rs485 '" + key + "' must be a bool");
    return value.ptr() == Py_True;
}

unsigned rs485_delay(const py::handle& value, const std::string& key) {
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
        throw py::type_error("rs485 '" + key + "' must be an int (milliseconds)");
    int overflow = 0;
    long long ms = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || ms < 0 || ms > 0xFFFFFFFFLL)
        throw py::value_error("rs485 '" + key + "' must be 0 or more milliseconds");
    return static_cast<unsigned>(ms);
}

}  // namespace

std::optional<RS485Mode> rs485_mode(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    if (!PyDict_Check(value.ptr())) throw py::type_error("rs485 must be a dict or None");
    RS485Mode mode;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        if (!PyUnicode_Check(item.first.ptr()))
            throw py::type_error("rs485 keys must be str (" + std::string(kRS485Keys) + ")");
        const std::string key = item.first.cast<std::string>();
        if (key == "rtsOnSend")
            mode.rtsOnSend = rs485_flag(item.second, key);
        else if (key == "rtsAfterSend")
            mode.rtsAfterSend = rs485_flag(item.second, key);
        else if (key == "rxDuringTx")
            mode.rxDuringTx = rs485_flag(item.second, key);
        else if (key == "delayBeforeSend")
            mode.delayBeforeSend = rs485_delay(item.second, key);
        else if (key == "delayAfterSend")
            mode.delayAfterSend = rs485_delay(item.second, key);
        else
            throw py::value_error("unknown rs485 key '" + key + "' (known: " + kRS485Keys + ")");
    }
    return mode;
}

py::object rs485_dict(const std::optional<RS485Mode>& mode) {
    if (!mode) return py::none();
    py::dict settings;
    settings["rtsOnSend"] = py::bool_(mode->rtsOnSend);
    settings["rtsAfterSend"] = py::bool_(mode->rtsAfterSend);
    settings["delayBeforeSend"] = py::int_(mode->delayBeforeSend);
    settings["delayAfterSend"] = py::int_(mode->delayAfterSend);
    settings["rxDuringTx"] = py::bool_(mode->rxDuringTx);
    return settings;
}

// Raises the script's ErrFatal for a failure outside an exchange (the device could not be opened,
// or a member of a closed object was used): no request, so address, command and trace stay None.
[[noreturn]] void raise_fatal(const BaseRS485::ErrFatal& e, const py::object& device) {
    py::object exception = exception_class<BaseRS485::ErrFatal>()(e.what());
    exception.attr("device") = device;
    exception.attr("errno") = e.errorNumber() ? py::object(py::int_(e.errorNumber())) : py::none();
    raise(exception);
}


// A script's answer window in microseconds, kept to the microsecond. Written so that NaN fails too.
long answer_window(double seconds) {
    if (!(seconds > 0 && seconds <= kLongestTimeout))
        throw py::value_error("timeout must be more than 0 and at most 10 seconds");
    return std::max(1L, std::lround(seconds * 1e6));
}

// How long a call may wait for the device, in microseconds. Written so that NaN fails too.
long lock_timeout(double seconds) {
    if (!(seconds >= 0 && seconds <= 3600.0))
        throw py::value_error("lockTimeout must be at least 0 and at most 3600 seconds");
    return std::lround(seconds * 1e6);
}

// How long readData waits for a frame, in microseconds.
long reception_wait(double timeout) {
    if (!(timeout >= 0 && timeout <= kLongestTimeout))
        throw py::value_error("timeout must be at least 0 and at most 10 seconds");
    return std::lround(timeout * 1e6);
}

// What readData returns for a frame of n 16-bit values: (address, count, values).
py::object frame_tuple(unsigned int address, unsigned int count, const unsigned short* values, int n) {
    // The values arrive as the line's bytes, low byte first, whatever the host's order.
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    py::list list(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) list[static_cast<std::size_t>(i)] = py::int_(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return py::make_tuple(address, count, list);
}

// The path as the system takes it; ValueError, as os.open raises, for one with a NUL byte.
const std::string& checked_path(const DevicePath& path) {
    if (path.bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return path.bytes;
}

py::object device_name(const std::string& path) { return py::module_::import("os").attr("fsdecode")(py::bytes(path)); }

InterpreterReleased::InterpreterReleased() : state(interpreter_exiting() ? nullptr : PyEval_SaveThread()) {}

InterpreterReleased::~InterpreterReleased() noexcept(false) {
    if (state == nullptr) return;
    while (interpreter_exiting()) ::pause();
    PyEval_RestoreThread(state);
}

void call_trace_hook(const py::object& hook, const std::string& trace, const py::object& outcome,
                     const py::object& pending) {
    try {
        hook(py::str(trace), outcome);
    } catch (py::error_already_set& e) {
        auto context = py::reinterpret_steal<py::object>(PyException_GetContext(e.value().ptr()));
        if (pending && pending.ptr() != e.value().ptr() && !context)
            PyException_SetContext(e.value().ptr(), pending.inc_ref().ptr());
        throw;
    }
}

}  // namespace binding
