// The pyvarn extension module: the script-visible class RS485, one serial transport per object,
// with its docstrings and result codes, and the exceptions that scripts catch.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "module_policy.h"
#include "reconnect.h"

namespace py = pybind11;

// An integer argument as a script gives it: an int, a bool or an object with __index__ (a numpy
// integer, say), within T's range. A float, a str, a Decimal or a Fraction is no integer, though
// int() would cut it to one: it is refused with TypeError, as a value out of range is.
template <class T>
struct Integer {
    T value;
};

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

namespace pybind11::detail {

template <class T>
struct type_caster<Integer<T>> {
    PYBIND11_TYPE_CASTER(Integer<T>, const_name("int"));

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
struct type_caster<Whole> {
    PYBIND11_TYPE_CASTER(Whole, const_name("int"));

    bool load(handle src, bool) {
        object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        value.value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (value.value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (overflow != 0) value.huge = str(index).cast<std::string>();
        return true;
    }
};

// Named "str" in signatures, as the plain string argument it replaces was.
template <>
struct type_caster<DevicePath> {
    PYBIND11_TYPE_CASTER(DevicePath, const_name("str"));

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

// The interpreter lock let go for a wait and taken back after it, as pybind11's gil_scoped_release
// does, with one difference at exit. There CPython ends a daemon thread that takes the lock back by
// unwinding its stack, which aborts the process when the unwinding passes a destructor that may not
// throw: such a thread waits here for the process to end instead. The thread that runs the shutdown
// keeps the lock (it is the only one left to run).
class InterpreterReleased {
public:
    InterpreterReleased() : state(interpreter_exiting() ? nullptr : PyEval_SaveThread()) {}
    ~InterpreterReleased() noexcept(false) {
        if (state == nullptr) return;
        while (interpreter_exiting()) ::pause();
        PyEval_RestoreThread(state);
    }
    InterpreterReleased(const InterpreterReleased&) = delete;
    InterpreterReleased& operator=(const InterpreterReleased&) = delete;

private:
    PyThreadState* state;
};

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

// The request's first two bytes as they go on the line, for the exceptions of its exchange: none
// where the request is shorter.
struct Request {
    std::optional<unsigned int> address;
    std::optional<unsigned int> command;
};

Request request_of(unsigned int address, unsigned int command) { return {address & 0xFF, command & 0xFF}; }

Request request_of(const std::optional<std::vector<unsigned char>>& raw) {
    Request request;
    if (raw && !raw->empty()) request.address = (*raw)[0];
    if (raw && raw->size() > 1) request.command = (*raw)[1];
    return request;
}

py::object optional_int(const std::optional<unsigned int>& value) {
    return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// How an exchange ended, taken under the object's lock, where no Python object may be made, and
// turned into the script's exception after it.
struct Failure {
    enum class Kind { None, Signal, Fatal, Other } kind = Kind::None;
    std::string text;
    int error = 0;             // ErrFatal's error number, 0 for a fixed text
    std::exception_ptr other;  // anything else (a signal handler's exception), passed on as it is
    double offlineSince = -1;  // "DSC" for a module held offline: since when (epoch seconds)
};

// The exception class pyvarn registered for E, called to make an instance rather than to raise.
template <class E>
py::object exception_class() {
    return py::reinterpret_borrow<py::object>(py::detail::get_exception_object<E>());
}

// Raises the script exception made ready, as the registered translation would raise its class.
[[noreturn]] void raise(const py::object& exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

py::object as_object(int value) { return py::int_(value); }
py::object as_object(const py::bytes& value) { return value; }

using Int = Integer<int>;

// The value of an argument that fits its field; ValueError naming the field, the value and the
// range, before anything is sent, for one that does not.
int fitted(const Whole& whole, const FieldRange& range) {
    if (whole.huge) refuse_field(range, *whole.huge);
    check_field(range, whole.value);
    return static_cast<int>(whole.value);
}

// A request's address and command id, checked.
struct Addressed {
    Addressed(const Whole& address, const Whole& command)
        : address(static_cast<unsigned int>(fitted(address, kAddressRange))),
          command(fitted(command, kCommandRange)) {}
    unsigned int address;
    int command;
};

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

// A change of a device's presence, for the logger "pyvarn": "lost" (WARNING, the device went
// away), "back" (INFO, opened again) or "refused" (ERROR, not reopened: another adapter has its
// name). The record carries the event and the device as the attributes pyvarn_event and
// pyvarn_device. Takes the interpreter lock; what the logger raises is dropped.
struct LinkEvent {
    const char* kind;
    std::string text;
};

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

// Raises the script's ErrFatal for a failure outside an exchange (the device could not be opened,
// or a member of a closed object was used): no request, so address, command and trace stay None.
[[noreturn]] void raise_fatal(const BaseRS485::ErrFatal& e, const py::object& device) {
    py::object exception = exception_class<BaseRS485::ErrFatal>()(e.what());
    exception.attr("device") = device;
    exception.attr("errno") = e.errorNumber() ? py::object(py::int_(e.errorNumber())) : py::none();
    raise(exception);
}

// The longest answer window, and the longest wait for a frame, a script may set, in seconds.
constexpr double kLongestTimeout = 10.0;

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

}  // namespace

// The object behind each script-visible RS485: owns one transport and turns every method call
// into exactly one exchange on it. Exchanges run without the interpreter lock, one at a time per
// object; close() ends the transport early, and every later call is refused.
class rs485 {
    std::mutex lock;  // one call at a time on impl, close() included
    std::unique_ptr<BaseRS485> impl;
    std::string filename;
    int rate;                         // kbit/s, as given
    py::object device;                // the path as str, for exceptions and repr
    py::object hook = py::none();     // traceHook; read and set with the interpreter lock held
    std::atomic<bool> isOpen{false};  // for repr, which must not wait for a running call
    std::string spareTrace;           // logstr's other buffer: see exchange()
    ModulePolicy policy;              // silent modules: kept across a reopening
    LinkKeeper keeper;                // the device across its going away
    double reconnectSeconds = 0;      // how long a call waits for a device that went away; 0: off
    std::vector<LinkEvent> events;    // link events of the call, reported once it ends
    // Set by close(): a call of another thread still waiting for the device ends with "Device is
    // closed" instead of holding the close up.
    std::atomic<bool> closing{false};
    // The thread inside a call, which holds lock: the same thread calling again (from a signal
    // handler that runs during the call) would wait for itself.
    std::atomic<std::thread::id> caller{};
    // The process that opened the device. A forked child inherits the object, but the device, its
    // lock and its line stay the parent's: there the object refuses every call and its close only
    // lets go of the child's descriptor. Its lock is never taken in the child, where a thread of
    // the parent may have left it held.
    pid_t openedBy = ::getpid();

    // Every wrapper whose device is open, for closing them all when the interpreter exits (PyPy
    // never frees objects that are still referenced then). Guarded by the interpreter lock: it
    // changes only in the constructor, close() and the destructor, all of which hold it there.
    static std::set<rs485*>& open() {
        static auto* wrappers = new std::set<rs485*>;
        return *wrappers;
    }

    // Runs f under the object's lock with the interpreter lock released. The interpreter lock goes
    // first: a thread that waits for the object's lock must not hold up every other thread, nor
    // the one that owns the object's lock and needs the interpreter lock back to return.
    template <class F>
    auto locked(F f) {
        refuseReentry();
        InterpreterReleased released;
        std::lock_guard<std::mutex> guard(lock);
        CallerMark mark(caller);
        return f();
    }
    // Runs f on the open transport, as locked() does; refused once the device is closed, and in a
    // forked child.
    template <class F>
    auto onTransport(F f) {
        try {
            refuseInForkedChild();
            return locked([&] {
                if (!impl) throw BaseRS485::ErrFatal(kClosedText);
                return f(*impl);
            });
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e, device);
        }
    }
    // Runs f on the line as onTransport() does, first waiting for the device where it went away
    // (with reconnect on); a failure that says it went away leaves the object away. Link events
    // go to the logger afterwards.
    template <class F>
    auto onLine(F f) {
        std::vector<LinkEvent> pending;
        try {
            refuseInForkedChild();
            auto result = locked([&] {
                EventsTaken taken(events, pending);
                BaseRS485& line = reachable();
                try {
                    return f(line);
                } catch (const BaseRS485::ErrFatal& e) {
                    noteVanished(e);
                    throw;
                }
            });
            report_link_events(pending, device);
            return result;
        } catch (const BaseRS485::ErrFatal& e) {
            report_link_events(pending, device);
            raise_fatal(e, device);
        } catch (...) {
            report_link_events(pending, device);
            throw;
        }
    }
    // Moves the events of a call out from under the object's lock as the locked section ends,
    // however it ends, for reporting after it.
    class EventsTaken {
    public:
        EventsTaken(std::vector<LinkEvent>& from, std::vector<LinkEvent>& to) : from(from), to(to) {}
        ~EventsTaken() { to.swap(from); }
        EventsTaken(const EventsTaken&) = delete;
        EventsTaken& operator=(const EventsTaken&) = delete;

    private:
        std::vector<LinkEvent>& from;
        std::vector<LinkEvent>& to;
    };

    // Under the object's lock: the transport, opened again first if the device went away.
    BaseRS485& reachable() {
        if (!impl) throw BaseRS485::ErrFatal(kClosedText);
        if (!keeper.away()) return *impl;
        RS485ImplFactory factory(filename, rate, run_signal_handlers);
        try {
            impl = keeper.reopen(factory, *impl, reconnect_wait(reconnectSeconds));
        } catch (const LinkKeeper::OtherAdapter& e) {
            events.push_back({"refused", e.what()});
            throw;
        }
        events.push_back({"back", keeper.backText()});
        return *impl;
    }
    // Under the object's lock: a failure that says the device went away makes the object away,
    // with reconnect on; the dead device is closed at once, so that its name and number are free
    // for the adapter when it comes back.
    void noteVanished(const BaseRS485::ErrFatal& e) {
        if (reconnectSeconds <= 0 || keeper.away() || !LinkKeeper::vanished(e)) return;
        keeper.lost();
        impl->close();
        events.push_back({"lost", e.what()});
    }

    // Marks the calling thread as the one inside a call for as long as it lives.
    class CallerMark {
    public:
        explicit CallerMark(std::atomic<std::thread::id>& caller) : caller(caller) {
            caller = std::this_thread::get_id();
        }
        ~CallerMark() { caller = std::thread::id(); }
        CallerMark(const CallerMark&) = delete;
        CallerMark& operator=(const CallerMark&) = delete;

    private:
        std::atomic<std::thread::id>& caller;
    };

    // RuntimeError, as Python's own buffered files raise for a call made inside a call of theirs.
    void refuseReentry() const {
        if (caller.load() == std::this_thread::get_id())
            throw std::runtime_error("reentrant call inside " + repr());
    }
    bool forkedChild() const { return ::getpid() != openedBy; }
    void refuseInForkedChild() const {
        if (forkedChild()) throw BaseRS485::ErrFatal(kForkedText);
    }

    // Runs one exchange f on the open transport, as onTransport() does, and hands its value to the
    // script through convert. Its ErrSignal or ErrFatal becomes the script's exception with the
    // exchange's address, command, trace and device; the trace is taken in the same locked section,
    // so another thread's exchange cannot replace it. The trace hook, when set, sees the trace and
    // the outcome after the object's lock is released.
    template <class F, class C>
    auto exchange(const Request& request, F f, C convert) {
        const bool traced = !hook.is_none();
        std::optional<decltype(f(*impl))> value;
        Failure failure;
        std::string trace;
        std::vector<LinkEvent> pending;
        if (forkedChild()) {
            raise(exchangeError({Failure::Kind::Fatal, kForkedText, 0, nullptr}, request, trace));
        }
        locked([&] {
            EventsTaken taken(events, pending);
            if (!impl) {
                failure = {Failure::Kind::Fatal, kClosedText, 0, nullptr};
                return;
            }
            BaseRS485* reached;
            try {
                reached = &reachable();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                failure = failure_of(std::current_exception());
                return;
            }
            BaseRS485& transport = *reached;
            // A request refused before it reaches the line leaves logstr as it was, and its own
            // trace empty. Swapping buffers rather than copying keeps exchanges free of allocation.
            spareTrace.swap(transport.logstr);
            transport.logstr.clear();
            try {
                value.emplace(f(transport));
            } catch (const BaseRS485::ErrFatal& e) {
                failure = failure_of(std::current_exception());
                noteVanished(e);
            } catch (abi::__forced_unwind&) {  // a thread ended by the interpreter's exit
                throw;
            } catch (...) {
                failure = failure_of(std::current_exception());
            }
            if (transport.logstr.empty())
                transport.logstr.swap(spareTrace);
            else if (traced || failure.kind != Failure::Kind::None)
                trace = transport.logstr;
        });
        report_link_events(pending, device);

        if (failure.kind == Failure::Kind::Other) {
            try {
                std::rethrow_exception(failure.other);
            } catch (const py::error_already_set& e) {
                if (traced) callHook(trace, e.value(), e.value());
                throw;
            }
        }
        if (failure.kind != Failure::Kind::None) {
            py::object exception = exchangeError(failure, request, trace);
            if (traced) callHook(trace, exception, exception);
            raise(exception);
        }
        auto result = convert(*value);
        if (traced) callHook(trace, as_object(result), py::object());
        return result;
    }
    template <class F>
    auto exchange(const Request& request, F f) {
        return exchange(request, f, [](auto v) { return v; });
    }

    // Calls the trace hook (held here, so that a hook replacing itself stays alive). An exception
    // from it propagates, with the exchange's own exception, if any, as its __context__.
    void callHook(const std::string& trace, const py::object& outcome, const py::object& pending) {
        py::object call = hook;
        if (call.is_none()) return;
        try {
            call(py::str(trace), outcome);
        } catch (py::error_already_set& e) {
            auto context = py::reinterpret_steal<py::object>(PyException_GetContext(e.value().ptr()));
            if (pending && pending.ptr() != e.value().ptr() && !context)
                PyException_SetContext(e.value().ptr(), pending.inc_ref().ptr());
            throw;
        }
    }

    // The script's exception for a failed exchange.
    py::object exchangeError(const Failure& failure, const Request& request, const std::string& trace) const {
        return exchange_error(failure, request, trace, device);
    }

public:
    // baudrate in kbit/s. Opens and configures the device; the transport closes it again on every
    // failure, so a failed construction leaves nothing open. A path with a NUL byte is refused
    // before anything is opened: the system would take it as cut at that byte, another file.
    rs485(const DevicePath& path, Int baudrate)
        : filename(checked_path(path)),
          rate(baudrate.value),
          device(py::module_::import("os").attr("fsdecode")(py::bytes(filename))),
          keeper(filename) {
        RS485ImplFactory factory(filename, baudrate.value, run_signal_handlers);
        try {
            impl.reset(locked([&] { return factory.create(); }));
            impl->setCancelFlag(&closing);
            impl->setPolicy(&policy);
            keeper.opened();
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e, device);
        }
        isOpen = true;
        open().insert(this);
    }
    rs485(const rs485&) = delete;
    rs485& operator=(const rs485&) = delete;

    // Collected while still open: closes the device as close() does, and says so the way the
    // interpreter's own files do, with a ResourceWarning (shown when warnings are enabled). Nothing
    // else can reach the object now, so its lock is not needed; the wait for the device runs
    // without the interpreter lock, so a collection holds up no other thread.
    ~rs485() {
        if (!impl) return;
        open().erase(this);
        warnUnclosed();
        closeTransport(std::move(impl));
    }

    // Closes every object still open; for the interpreter's exit.
    static void closeAll() {
        while (!open().empty()) {
            rs485* wrapper = *open().begin();
            // The script object, held so that the wrapper cannot be freed while close() waits
            // without the interpreter lock.
            py::object keep = py::cast(wrapper, py::return_value_policy::reference);
            wrapper->close();
        }
    }

    // Numbers that do not fit their fields raise ValueError before the object is even looked at,
    // as arguments of a wrong type raise TypeError.
    int askByte(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return exchange(request_of(to.address, to.command), [&](BaseRS485& t) {
            return t.askByte(to.address, static_cast<AByte>(to.command));
        });
    }
    int askWord(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return exchange(request_of(to.address, to.command), [&](BaseRS485& t) {
            return t.askWord(to.address, static_cast<AWord>(to.command));
        });
    }
    int askLong(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return exchange(request_of(to.address, to.command), [&](BaseRS485& t) {
            return t.askLong(to.address, static_cast<ALong>(to.command));
        });
    }
    py::bytes askData(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return exchange(
            request_of(to.address, to.command),
            [&](BaseRS485& t) { return t.askData(to.address, static_cast<AData>(to.command)); }, to_bytes);
    }
    // A buffer longer than the request buffer is refused by its length, after the closed check as
    // every call's arguments are; the core refuses the shorter ones that still do not fit a frame.
    py::bytes askRaw(const py::buffer& bytes) {
        auto raw = buffer_bytes(bytes, BaseRS485::kBufferSize);
        return exchange(
            request_of(raw), [&](BaseRS485& t) { return t.askRaw(request_bytes(raw)); }, to_bytes);
    }
    int sendSimpleCommand(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return exchange(request_of(to.address, to.command), [&](BaseRS485& t) {
            return t.sendSimpleCommand(to.address, static_cast<SComm>(to.command));
        });
    }
    int sendByteCommand(const Whole& address, const Whole& command, const Whole& argument) {
        Addressed to(address, command);
        int value = fitted(argument, kByteArgumentRange);
        return exchange(request_of(to.address, to.command), [&](BaseRS485& t) {
            return t.sendByteCommand(to.address, static_cast<SByte>(to.command), static_cast<char>(value));
        });
    }
    int sendWordCommand(const Whole& address, const Whole& command, const Whole& argument) {
        Addressed to(address, command);
        int value = fitted(argument, kWordArgumentRange);
        return exchange(request_of(to.address, to.command), [&](BaseRS485& t) {
            return t.sendWordCommand(to.address, static_cast<SWord>(to.command), static_cast<short>(value));
        });
    }
    // The count is the buffer's whole byte length: the core refuses what does not fit a request
    // ("Request too long") instead of sending a count that disagrees with the payload. A buffer
    // longer than the request buffer is refused by its length alone, as in askRaw.
    int sendData(const Whole& address, const py::buffer& bytes) {
        auto to = static_cast<unsigned int>(fitted(address, kAddressRange));
        auto data = buffer_bytes(bytes, BaseRS485::kBufferSize);
        // The count travels in the command-id position.
        Request request;
        request.address = to;
        if (data) request.command = static_cast<unsigned int>(data->size() & 0xFF);
        return exchange(request, [&](BaseRS485& t) {
            const std::vector<unsigned char>& payload = request_bytes(data);
            return t.sendData(to, static_cast<SData>(payload.size()), payload);
        });
    }

    // Waits for a running exchange, then restores the line and closes the device. Idempotent. A
    // call of another thread still waiting for the device ends with "Device is closed".
    void close() {
        std::unique_ptr<BaseRS485> transport;
        if (forkedChild()) {
            transport = std::move(impl);
        } else {
            refuseReentry();
            closing = true;
            locked([&] { transport = std::move(impl); });
        }
        isOpen = false;
        open().erase(this);
        closeTransport(std::move(transport));
    }
    bool closed() const { return !isOpen; }

    // For the start of a with block: refused once the device is closed.
    void ensureOpen() {
        onTransport([](BaseRS485&) {});
    }

    std::string logstr() {
        return onTransport([](BaseRS485& t) { return t.logstr; });
    }
    std::uint32_t txCount() {
        return onTransport([](BaseRS485& t) { return t.txCount; });
    }
    std::uint32_t errCount() {
        return onTransport([](BaseRS485& t) { return t.errCount; });
    }
    std::uint32_t strayCount() {
        return onTransport([](BaseRS485& t) { return t.strayCount; });
    }

    // One frame a module sent on its own, waited for up to timeout seconds: None, or its address,
    // the running frame count and its 16-bit values.
    py::object readData(double timeout) {
        long microseconds = reception_wait(timeout);
        unsigned int address = 0, count = 0;
        unsigned short values[BaseRS485::kBufferSize / 2];
        int n = onLine(
            [&](BaseRS485& t) { return t.waitData(address, count, values, sizeof values, microseconds); });
        if (n == 0) return py::none();
        return frame_tuple(address, count, values, n);
    }
    void resetData() {
        onTransport([](BaseRS485& t) { t.resetData(); });
    }

    // How long a call waits for the device while another user holds it, in seconds.
    double lockTimeout() {
        return onTransport([](BaseRS485& t) { return t.lockTimeout() / 1e6; });
    }
    void setLockTimeout(double seconds) {
        long microseconds = lock_timeout(seconds);
        onTransport([&](BaseRS485& t) { t.setLockTimeout(microseconds); });
    }

    // Reconnecting and the policy for silent modules: kept by the object, across a reopening.
    // Like every member, refused once the object is closed.
    double reconnect() {
        return onTransport([&](BaseRS485&) { return reconnectSeconds; });
    }
    void setReconnect(double seconds) {
        reconnect_wait(seconds);
        onTransport([&](BaseRS485&) { reconnectSeconds = seconds; });
    }
    py::object away() {
        double since = onTransport([&](BaseRS485&) { return keeper.away() ? keeper.awaySince() : -1.0; });
        return since >= 0 ? py::object(py::float_(since)) : py::object(py::none());
    }
    int retries() {
        return onTransport([&](BaseRS485&) { return policy.retries(); });
    }
    void setRetries(Int count) {
        onTransport([&](BaseRS485&) { policy.setRetries(count.value); });
    }
    int offlineAfter() {
        return onTransport([&](BaseRS485&) { return policy.offlineAfter(); });
    }
    void setOfflineAfter(Int calls) {
        onTransport([&](BaseRS485&) { policy.setOfflineAfter(calls.value); });
    }
    double probeInterval() {
        return onTransport([&](BaseRS485&) { return policy.probeInterval() / 1e6; });
    }
    void setProbeInterval(double seconds) {
        long long microseconds = probe_interval(seconds);
        onTransport([&](BaseRS485&) { policy.setProbeInterval(microseconds); });
    }
    py::dict offline() {
        ModulePolicy copy = onTransport([&](BaseRS485&) { return policy; });
        return offline_modules(copy);
    }

    // The collector's view of the one Python object the wrapper holds that may refer back to it:
    // a trace hook that uses its own bus would otherwise keep it, and its open device, for ever.
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (rs485* wrapper = of(self)) Py_VISIT(wrapper->hook.ptr());
        return 0;
    }
    static int clear(PyObject* self) {
        if (rs485* wrapper = of(self)) wrapper->hook = py::none();
        return 0;
    }
    // Untracked first: the collector must not visit an object while it is taken apart.
    static void deallocate(PyObject* self) {
        PyObject_GC_UnTrack(self);
        py::detail::pybind11_object_dealloc(self);
    }

    py::object traceHook() const { return hook; }
    void setTraceHook(const py::object& callable) {
        if (!callable.is_none() && !PyCallable_Check(callable.ptr()))
            throw py::type_error("traceHook must be callable or None");
        hook = callable;
    }

    std::string repr() const {
        return "<pyvarn.RS485 device=" + py::repr(device).cast<std::string>() +
               " rate=" + std::to_string(rate) + (isOpen ? " open>" : " closed>");
    }

    // The answer window in seconds, kept to the microsecond.
    double timeout() {
        return onTransport([](BaseRS485& t) { return t.answerWindow() / 1e6; });
    }
    void setTimeout(double seconds) {
        long microseconds = answer_window(seconds);
        onTransport([&](BaseRS485& t) { t.setAnswerWindow(microseconds); });
    }

private:
    // The wrapper of a script object, or none where construction failed or has not happened.
    static rs485* of(PyObject* self) {
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        auto holder = instance->get_value_and_holder();
        return holder.holder_constructed() ? holder.template holder<std::unique_ptr<rs485>>().get() : nullptr;
    }

    // Puts the line back and closes the device, waiting for it at most 2 s without the interpreter
    // lock; in a forked child only the child's descriptor goes. Warns when the device could not be
    // had in time and the line was left as it is.
    void closeTransport(std::unique_ptr<BaseRS485> transport) const {
        if (!transport) return;
        bool restored = true;
        if (forkedChild()) {
            transport->close();
        } else {
            InterpreterReleased released;
            restored = transport->close();
        }
        transport.reset();
        if (!restored)
            warn(PyExc_RuntimeWarning, "line settings of ", " not put back: another user kept the device");
    }

    void warnUnclosed() const { warn(PyExc_ResourceWarning, "unclosed RS485 device ", ""); }

    // A warning naming the device between before and after. Called from deallocation too, where an
    // exception may be pending and nothing may be raised.
    void warn(PyObject* category, const char* before, const char* after) const {
        py::error_scope pending;
        try {
            std::string text = before + py::repr(device).cast<std::string>() + after;
            if (PyErr_WarnEx(category, text.c_str(), 1) < 0) PyErr_Clear();
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }

public:
    static constexpr const char* kClosedText = "Device is closed";
    static constexpr const char* kForkedText = "Device was opened in the parent process";

    static const char* const docstring;
    static const char* const init_docstring;
    static const char* const reconnect_docstring;
    static const char* const away_docstring;
    static const char* const retries_docstring;
    static const char* const offlineAfter_docstring;
    static const char* const probeInterval_docstring;
    static const char* const offline_docstring;
    static const char* const askByte_docstring;
    static const char* const askWord_docstring;
    static const char* const askLong_docstring;
    static const char* const askData_docstring;
    static const char* const askRaw_docstring;
    static const char* const sendSimpleCommand_docstring;
    static const char* const sendByteCommand_docstring;
    static const char* const sendWordCommand_docstring;
    static const char* const sendData_docstring;
    static const char* const close_docstring;
    static const char* const closed_docstring;
    static const char* const enter_docstring;
    static const char* const exit_docstring;
    static const char* const logstr_docstring;
    static const char* const txCount_docstring;
    static const char* const errCount_docstring;
    static const char* const strayCount_docstring;
    static const char* const timeout_docstring;
    static const char* const readData_docstring;
    static const char* const resetData_docstring;
    static const char* const traceHook_docstring;
    static const char* const lockTimeout_docstring;
};

const char* const rs485::docstring =
    "\n"
    "RS485 device object\n"
    "\n"
    "Methods\n"
    "-------\n"
    "askByte(address, command)\n"
    "\tAsk the device for a byte of data.\n"
    "askWord(address, command)\n"
    "\tAsk the device for a word of data.\n"
    "askLong(address, command)\n"
    "\tAsk the device for a double word of data.\n"
    "askData(address, command)\n"
    "\tAsk the device for a variable length data.\n"
    "askRaw(bytes)\n"
    "\tAsk the device for a variable length data using raw encoded command.\n"
    "sendSimpleCommand(address, command)\n"
    "\tSend a nullary command to the device.\n"
    "sendByteCommand(address, command, argument)\n"
    "\tSend an unary command to the device.\n"
    "sendWordCommand(address, command, argument)\n"
    "\tSend an unary command to the device.\n"
    "sendData(address, bytes)\n"
    "\tSend variable length data to the device.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "DONE : int\n"
    "\t\"Success\" result code\n"
    "BUSY : int\n"
    "\t\"The device is busy\" result code\n"
    "NONE : int\n"
    "\t\"None\" return code\n"
    "\n"
    "Example\n"
    "-------\n"
    "\n"
    ">>> x = RS485(\"/dev/ttyUSB0\", 115)\n"
    "\n";

const char* const rs485::init_docstring =
    "\n"
    "Create RS485 object\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "filenames : str\n"
    "\tThe path to the device file.\n"
    "baudrate : int\n"
    "\tWorking baudrate in Kbps.\n"
    "\n"
    "Example\n"
    "-------\n"
    "\n"
    ">>> x = RS485(\"/dev/ttyUSB0\", 115)\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n";

const char* const rs485::askByte_docstring =
    "\n"
    "Ask the device for a byte of data.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n"
    "\tThe command id, 8-bit unsigned integer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tThe 8-bit unsigned integer value associated with the command id.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "askWord, askLong\n";

const char* const rs485::askWord_docstring =
    "\n"
    "Ask the device for a word of data.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n"
    "\tThe command id, 8-bit unsigned integer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tThe 16-bit unsigned integer value associated with the command id.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "askByte, askLong\n";

const char* const rs485::askLong_docstring =
    "\n"
    "Ask the device for a double word of data.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n"
    "\tThe command id, 8-bit unsigned integer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tThe 24-bit signed integer value associated with the command id.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "askByte, askWord\n";

const char* const rs485::askData_docstring =
    "\n"
    "Ask the device for a variable length data.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n"
    "\tThe command id, 8-bit unsigned integer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bytes\n"
    "\tThe data associated with the command id.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n";

const char* const rs485::askRaw_docstring =
    "\n"
    "Ask the device for a variable length data using raw encoded command.\n"
    "\n"
    "You are discouraged to use this function in your code. The only case when the\n"
    "function can be useful is implementing tools similar to ``lvarn``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "bytes : bytes\n"
    "\tThe bytes to be send to the device. The bytes must be in a correct\n"
    "\tprocotol format, including the device address and the command id. The SLIP\n"
    "\tencoding are performed by the library.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bytes\n"
    "\tThe data associated with the request.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n";

const char* const rs485::sendSimpleCommand_docstring =
    "\n"
    "Send a nullary command to the device.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n"
    "\tThe command id, 8-bit unsigned integer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tResult code:\n"
    "\t\t- RS485.DONE = 0\n"
    "\t\t- RS485.BUSY = 1\n"
    "\t\t- RS485.NONE = 2\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "sendByteCommand, sendWordCommand\n";

const char* const rs485::sendByteCommand_docstring =
    "\n"
    "Send an unary command to the device.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n"
    "\tThe command id, 8-bit unsigned integer.\n"
    "argument : int\n"
    "\tThe argument for the command, 8-bit unsigned integer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tResult code:\n"
    "\t\t- RS485.DONE = 0\n"
    "\t\t- RS485.BUSY = 1\n"
    "\t\t- RS485.NONE = 2\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "sendSimpleCommand, sendWordCommand\n";

const char* const rs485::sendWordCommand_docstring =
    "\n"
    "Send an unary command to the device.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "command : int\n"
    "\tThe command id, 8-bit unsigned integer.\n"
    "argument : int\n"
    "\tThe argument for the command, 16-bit unsigned integer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tResult code:\n"
    "\t\t- RS485.DONE = 0\n"
    "\t\t- RS485.BUSY = 1\n"
    "\t\t- RS485.NONE = 2\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "sendSimpleCommand, sendByteCommand\n";

const char* const rs485::sendData_docstring =
    "\n"
    "Send variable length data to the device.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "address : int\n"
    "\tThe device address, 8-bit unsigned integer.\n"
    "bytes : bytes\n"
    "\tThe data to be sent to the device.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tResult code:\n"
    "\t\t- RS485.DONE = 0\n"
    "\t\t- RS485.BUSY = 1\n"
    "\t\t- RS485.NONE = 2\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "\tAn underlying C++ exception occured during the function call.\n";
const char* const rs485::close_docstring =
    "\n"
    "Close the device.\n"
    "\n"
    "Waits for a call that is running in another thread, puts back the line settings\n"
    "found when the object was created and closes the device file. Calling close\n"
    "again does nothing; any other method of a closed object raises ErrFatal.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "closed, __enter__, __exit__\n";

const char* const rs485::closed_docstring =
    "\n"
    "Whether the device is closed.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bool\n"
    "\tFalse while the device is open, True after close or a with block.\n";

const char* const rs485::enter_docstring =
    "\n"
    "Enter a with block.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "RS485\n"
    "\tThe object itself.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ErrFatal\n"
    "\tThe device is closed.\n"
    "\n"
    "Example\n"
    "-------\n"
    "\n"
    ">>> with RS485(\"/dev/ttyUSB0\", 115) as x:\n"
    "...     x.askByte(5, 16)\n";

const char* const rs485::exit_docstring =
    "\n"
    "Leave a with block: close the device.\n"
    "\n"
    "An exception raised in the block is passed on, never suppressed.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "close\n";

const char* const rs485::logstr_docstring =
    "\n"
    "The trace of the most recent exchange.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "\tThe request bytes after \"-> \", then \"<- \" and the data bytes of the answer\n"
    "\tor the abbreviation of its signal, e.g. \"-> 05 10 <- 2a \". Empty before the\n"
    "\tfirst exchange.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ErrFatal\n"
    "\tThe device is closed.\n";

const char* const rs485::txCount_docstring =
    "\n"
    "The number of requests written to the line.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tCounted from 0 when the object was created; wraps at 2**32.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ErrFatal\n"
    "\tThe device is closed.\n";

const char* const rs485::errCount_docstring =
    "\n"
    "The number of exchanges without a usable answer.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tExchanges that ended in \"DSC\" (no answer) or \"EER\" (a broken answer),\n"
    "\tcounted from 0 when the object was created; wraps at 2**32.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ErrFatal\n"
    "\tThe device is closed.\n";

const char* const rs485::strayCount_docstring =
    "\n"
    "The number of frames that were no answer to the request they came after.\n"
    "\n"
    "An answer names its module (address bits 0-4) and the command it answers; a\n"
    "good data frame of another module or another command (a late answer to an\n"
    "earlier request, say) is passed over and the exchange waits on for its own\n"
    "answer. Late answers that readData dropped count too.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "\tCounted from 0 when the object was created; wraps at 2**32.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ErrFatal\n"
    "\tThe device is closed.\n";

const char* const rs485::timeout_docstring =
    "\n"
    "The answer window in seconds.\n"
    "\n"
    "How long an exchange waits for the answer to start, and for each further piece\n"
    "of it, before it ends in \"DSC\". 0.01 (10 ms) unless set; slow converters and\n"
    "long cables may need more. Kept to the microsecond.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "\tA value that is not above 0, or above 10 seconds.\n"
    "ErrFatal\n"
    "\tThe device is closed.\n";

const char* const rs485::readData_docstring =
    "\n"
    "Receive a frame that a module sent on its own.\n"
    "\n"
    "Waits up to timeout seconds for one data frame that a module sent without\n"
    "being asked. Frames that arrive broken are skipped: such a frame's address\n"
    "and sequence number cannot be trusted, and a skipped frame shows as a gap in\n"
    "the frame count of the next good one when the sequence numbers jump.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "timeout : float\n"
    "\tHow long to wait in seconds, 0 (the default: do not wait) to 10.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple or None\n"
    "\tNone when no frame came in time, else (address, count, values): the\n"
    "\tmodule's 5-bit address, the running frame count (it counts lost frames\n"
    "\ttoo) and the frame's 16-bit unsigned values as a list.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "\tA timeout below 0 or above 10 seconds.\n"
    "ErrFatal\n"
    "\tThe device is closed, or a system call failed.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "resetData\n";

const char* const rs485::resetData_docstring =
    "\n"
    "Forget the frames received so far.\n"
    "\n"
    "Drops the part of a frame that has been taken in and starts the frame count\n"
    "again from 0.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ErrFatal\n"
    "\tThe device is closed.\n"
    "\n"
    "See Also\n"
    "--------\n"
    "readData\n";

const char* const rs485::traceHook_docstring =
    "\n"
    "A callable that sees every exchange, or None (the default).\n"
    "\n"
    "Called after each exchange of this object, in the calling thread, as\n"
    "hook(trace, outcome): the exchange's trace, as logstr has it, and the value\n"
    "the method returns or the exception it is about to raise. An exception from\n"
    "the hook propagates to the caller, with the exchange's own exception, if\n"
    "any, as its __context__.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "\tA value that is neither callable nor None.\n";

const char* const rs485::lockTimeout_docstring =
    "\n"
    "How long a call waits for the device while another user holds it, in seconds.\n"
    "\n"
    "Another object, thread or program that is in an exchange on the same device\n"
    "holds it. 10.5 (a little longer than the longest exchange) unless set; 0 does\n"
    "not wait. When the time is over, the call raises ErrFatal \"Device busy\" with\n"
    "errno EBUSY, naming the device and, where the system tells, the holder's pid\n"
    "and command.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "\tA value below 0 or above 3600 seconds.\n"
    "ErrFatal\n"
    "\tThe device is closed.\n";

const char* const rs485::reconnect_docstring =
    "\n"
    "How long a call waits for a device that went away, in seconds; 0 (the default) is off.\n"
    "\n"
    "With it on, the call that finds the device gone (unplugged, hung up, the server\n"
    "closed the connection) raises ErrFatal as without it, and the object is away\n"
    "(see away). The next call opens the same path or URL again, with the object's\n"
    "settings and counters, and goes on; it waits for the device at most this long,\n"
    "trying with a growing pause (0.1 s doubling up to 2 s), then raises ErrFatal\n"
    "\"DEVICE is gone since HH:MM:SS (unplugged?); waited N s\" (errno ENODEV), or\n"
    "the connect error for a URL. float('inf') waits for ever. A kernel name\n"
    "(/dev/ttyUSB0) is opened again only while the same USB adapter is behind it\n"
    "(else ErrFatal \"a different adapter is now ...: not reopened\"); a symbolic link\n"
    "(/dev/serial/by-id/...) by its name. Ctrl-C and close() end the wait. Each change\n"
    "is logged to the logger \"pyvarn\" (see docs/unattended.md).\n";

const char* const rs485::away_docstring =
    "\n"
    "None while the device is there; since when it is away (seconds since the epoch),\n"
    "after a call found it gone with reconnect on.\n";

const char* const rs485::retries_docstring =
    "\n"
    "Extra tries of an exchange that ended in DSC, EER, NAK or COL; 0 (the default)\n"
    "to 100. An answer (data, ACK, ACN, NOD, ACW...) is never tried again. Each try is\n"
    "a whole exchange, counted in txCount, and the trace holds them all.\n";

const char* const rs485::offlineAfter_docstring =
    "\n"
    "Calls in a row to a module that ended without its answer (DSC or EER, after the\n"
    "retries) that make it offline; 0 (the default) never. A call to an offline module\n"
    "raises ErrSignal \"DSC\" at once, with nothing sent and offlineSince set on the\n"
    "exception, except one probe every probeInterval seconds, which is sent; an\n"
    "answer puts the module back online. Per object and per address.\n";

const char* const rs485::probeInterval_docstring =
    "\n"
    "Seconds between two probes of an offline module (one request, no retries);\n"
    "5 unless set, more than 0 and at most 86400.\n";

const char* const rs485::offline_docstring =
    "\n"
    "The offline modules: a dict from address to the time it went offline (seconds\n"
    "since the epoch).\n";

#include "async_line.h"
#include "async_rs485_source.h"

PYBIND11_MODULE(pyvarn, m) {
    // No docstring of its own; PyPy would otherwise show its generic module text.
    m.attr("__doc__") = py::none();
    m.attr("__version__") = PYVARN_VERSION;
    py::register_exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError);
    // Every exception has the attributes a script reads to explain it, None where they do not
    // apply (an open that failed made no request), so that an except clause that reads them never
    // meets AttributeError. An exception raised with its context sets them on the instance.
    for (const char* name : {"ErrFatal", "ErrDriver", "ErrSignal"})
        for (const char* attribute : {"address", "command", "trace", "device"})
            py::setattr(m.attr(name), attribute, py::none());
    py::setattr(m.attr("ErrFatal"), "errno", py::none());

    py::class_<rs485> cls(m, "RS485", rs485::docstring, py::custom_type_setup([](PyHeapTypeObject* heap) {
                              PyTypeObject* type = &heap->ht_type;
                              type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                              type->tp_traverse = rs485::traverse;
                              type->tp_clear = rs485::clear;
                              type->tp_dealloc = rs485::deallocate;
                          }));
    cls.def(py::init<const DevicePath&, Int>(), rs485::init_docstring, py::arg("filename"),
            py::arg("baudrate"));
    cls.def("askByte", &rs485::askByte, rs485::askByte_docstring, py::arg("address"), py::arg("command"));
    cls.def("askWord", &rs485::askWord, rs485::askWord_docstring, py::arg("address"), py::arg("command"));
    cls.def("askLong", &rs485::askLong, rs485::askLong_docstring, py::arg("address"), py::arg("command"));
    cls.def("askData", &rs485::askData, rs485::askData_docstring, py::arg("address"), py::arg("command"));
    cls.def("askRaw", &rs485::askRaw, rs485::askRaw_docstring, py::arg("bytes"));
    cls.def("sendSimpleCommand", &rs485::sendSimpleCommand, rs485::sendSimpleCommand_docstring,
            py::arg("address"), py::arg("command"));
    cls.def("sendByteCommand", &rs485::sendByteCommand, rs485::sendByteCommand_docstring, py::arg("address"),
            py::arg("command"), py::arg("argument"));
    cls.def("sendWordCommand", &rs485::sendWordCommand, rs485::sendWordCommand_docstring, py::arg("address"),
            py::arg("command"), py::arg("argument"));
    cls.def("sendData", &rs485::sendData, rs485::sendData_docstring, py::arg("address"), py::arg("bytes"));

    cls.def("close", &rs485::close, rs485::close_docstring);
    cls.def_property_readonly("closed", &rs485::closed, rs485::closed_docstring);
    // The reference policy hands back the script object that holds self, not a new one.
    cls.def(
        "__enter__",
        [](rs485& self) -> rs485& {
            self.ensureOpen();
            return self;
        },
        py::return_value_policy::reference, rs485::enter_docstring);
    cls.def(
        "__exit__",
        [](rs485& self, const py::object&, const py::object&, const py::object&) { self.close(); },
        rs485::exit_docstring, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    cls.def_property_readonly("logstr", &rs485::logstr, rs485::logstr_docstring);
    cls.def_property_readonly("txCount", &rs485::txCount, rs485::txCount_docstring);
    cls.def_property_readonly("errCount", &rs485::errCount, rs485::errCount_docstring);
    cls.def_property_readonly("strayCount", &rs485::strayCount, rs485::strayCount_docstring);
    cls.def_property("timeout", &rs485::timeout, &rs485::setTimeout, rs485::timeout_docstring);
    cls.def("readData", &rs485::readData, rs485::readData_docstring, py::arg("timeout") = 0.0);
    cls.def("resetData", &rs485::resetData, rs485::resetData_docstring);
    cls.def_property("traceHook", &rs485::traceHook, &rs485::setTraceHook, rs485::traceHook_docstring);
    cls.def_property("lockTimeout", &rs485::lockTimeout, &rs485::setLockTimeout, rs485::lockTimeout_docstring);
    cls.def("__repr__", &rs485::repr);
    cls.def_property("reconnect", &rs485::reconnect, &rs485::setReconnect, rs485::reconnect_docstring);
    cls.def_property_readonly("away", &rs485::away, rs485::away_docstring);
    cls.def_property("retries", &rs485::retries, &rs485::setRetries, rs485::retries_docstring);
    cls.def_property("offlineAfter", &rs485::offlineAfter, &rs485::setOfflineAfter, rs485::offlineAfter_docstring);
    cls.def_property("probeInterval", &rs485::probeInterval, &rs485::setProbeInterval, rs485::probeInterval_docstring);
    cls.def_property_readonly("offline", &rs485::offline, rs485::offline_docstring);

    // Objects still open at exit are closed, their lines put back, under PyPy as under CPython.
    py::module_::import("atexit").attr("register")(py::cpp_function(&rs485::closeAll));
    // Link events go to the logger "pyvarn"; a library leaves showing them to the program.
    py::module_ logging = py::module_::import("logging");
    logging.attr("getLogger")("pyvarn").attr("addHandler")(logging.attr("NullHandler")());

    // Result codes of the send methods; no method returns NONE.
    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;

    // AsyncRS485: its loop side is Python (async_rs485.py), run here with its line side in scope.
    py::class_<AsyncCall, std::shared_ptr<AsyncCall>>(m, "_AsyncCall");
    py::class_<AsyncLine> line(m, "_AsyncLine");
    line.def(py::init<const DevicePath&, Int>(), py::arg("filename"), py::arg("baudrate"));
    line.def("open", &AsyncLine::open);
    line.def("close", &AsyncLine::close);
    line.def_property_readonly("closed", &AsyncLine::closed);
    line.def("fileno", &AsyncLine::fileno);
    line.def_property_readonly("device", &AsyncLine::path);
    line.def_property_readonly("rate", &AsyncLine::baudrate);
    line.def_property_readonly("wait", &AsyncLine::wait);
    line.def("stopWaiting", &AsyncLine::stopWaiting);
    line.def("askByte", &AsyncLine::askByte, py::arg("address"), py::arg("command"));
    line.def("askWord", &AsyncLine::askWord, py::arg("address"), py::arg("command"));
    line.def("askLong", &AsyncLine::askLong, py::arg("address"), py::arg("command"));
    line.def("askData", &AsyncLine::askData, py::arg("address"), py::arg("command"));
    line.def("askRaw", &AsyncLine::askRaw, py::arg("bytes"));
    line.def("sendSimpleCommand", &AsyncLine::sendSimpleCommand, py::arg("address"), py::arg("command"));
    line.def("sendByteCommand", &AsyncLine::sendByteCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"));
    line.def("sendWordCommand", &AsyncLine::sendWordCommand, py::arg("address"), py::arg("command"),
             py::arg("argument"));
    line.def("sendData", &AsyncLine::sendData, py::arg("address"), py::arg("bytes"));
    line.def("takeTurn", &AsyncLine::takeTurn);
    line.def("releaseTurn", &AsyncLine::releaseTurn);
    line.def("abort", &AsyncLine::abort);
    line.def("begin", &AsyncLine::begin);
    line.def("start", &AsyncLine::start);
    line.def("writable", &AsyncLine::writable);
    line.def("left", &AsyncLine::left);
    line.def("readable", &AsyncLine::readable);
    line.def("expired", &AsyncLine::expired);
    line.def("result", &AsyncLine::result);
    line.def("trace", &AsyncLine::trace);
    line.def("closedError", &AsyncLine::closedError);
    line.def("takeArrived", &AsyncLine::takeArrived);
    line.def("resetData", &AsyncLine::resetData);
    line.def("receptionWait", [](AsyncLine&, double timeout) { return reception_wait(timeout) / 1e6; });
    line.def_property_readonly("logstr", &AsyncLine::logstr);
    line.def_property_readonly("txCount", &AsyncLine::txCount);
    line.def_property_readonly("errCount", &AsyncLine::errCount);
    line.def_property_readonly("strayCount", &AsyncLine::strayCount);
    line.def_property("timeout", &AsyncLine::timeoutSeconds, &AsyncLine::setTimeoutSeconds);
    line.def_property("lockTimeout", &AsyncLine::lockTimeoutSeconds, &AsyncLine::setLockTimeoutSeconds);
    line.def("reconnect", &AsyncLine::reconnect, py::arg("call") = nullptr);
    line.def("again", &AsyncLine::again);
    line.def_property_readonly("away", &AsyncLine::away);
    line.def_property("reconnectTime", &AsyncLine::reconnectTime, &AsyncLine::setReconnectTime);
    line.def_property(
        "retries", [](AsyncLine& l) { return l.modulePolicy().retries(); },
        [](AsyncLine& l, Int count) { l.setting([&](ModulePolicy& p) { p.setRetries(count.value); }); });
    line.def_property(
        "offlineAfter", [](AsyncLine& l) { return l.modulePolicy().offlineAfter(); },
        [](AsyncLine& l, Int calls) { l.setting([&](ModulePolicy& p) { p.setOfflineAfter(calls.value); }); });
    line.def_property(
        "probeInterval", [](AsyncLine& l) { return l.modulePolicy().probeInterval() / 1e6; },
        [](AsyncLine& l, double seconds) {
            long long microseconds = probe_interval(seconds);
            l.setting([&](ModulePolicy& p) { p.setProbeInterval(microseconds); });
        });
    line.def_property_readonly("offline", [](AsyncLine& l) { return offline_modules(l.modulePolicy()); });

    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "pyvarn";
    scope["_AsyncLine"] = m.attr("_AsyncLine");
    scope["ErrFatal"] = m.attr("ErrFatal");
    py::exec(kAsyncSource, scope);
    m.attr("AsyncRS485") = scope["AsyncRS485"];
}
