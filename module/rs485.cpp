// The script-visible class RS485: one serial transport per object, each method call exactly one
// exchange on it, run without the interpreter lock, one at a time per object.
#include "rs485.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conversions.h"
#include "docstrings.h"
#include "exchange.h"
#include "process.h"
#include "module_policy.h"
#include "reconnect.h"

namespace binding {

namespace {

py::object as_object(int value) { return py::int_(value); }
py::object as_object(const py::bytes& value) { return value; }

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
    pid_t openedBy = current_process();

    // Every wrapper whose device is open, for closing them all when the interpreter exits (PyPy
    // never frees objects that are still referenced then). Guarded by the interpreter lock: it
    // changes only in the constructor, close() and the destructor, all of which hold it there.
    static std::set<rs485*>& open() {
        static auto* wrappers = new std::set<rs485*>;
        return *wrappers;
    }

    // The object's lock is tried first with the interpreter lock held; only when another thread
    // has it is the interpreter lock let go, for the wait: a thread that waits for the object's
    // lock must not hold up every other thread, nor the one that owns the object's lock and needs
    // the interpreter lock back to return. The object's lock is never held while the interpreter
    // lock is taken back: at exit a thread that takes it back waits for ever (InterpreterReleased),
    // and must not keep the object from the exit's close.

    // Runs f under the object's lock, with the interpreter lock held: f must not wait.
    template <class F>
    auto locked(F f) {
        refuseReentry();
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        while (!guard.owns_lock()) {
            {
                InterpreterReleased released;
                std::lock_guard<std::mutex> free(lock);  // until the holder lets go
            }
            guard.try_lock();
        }
        CallerMark mark(caller);
        return f();
    }
    // Runs f under the object's lock with the interpreter lock released: for what waits (for the
    // device, on the line). The object's lock goes before the interpreter lock comes back.
    template <class F>
    auto lockedReleased(F f) {
        refuseReentry();
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        InterpreterReleased released;
        if (!guard.owns_lock()) guard.lock();
        UnlockedFirst unlocked(guard);
        CallerMark mark(caller);
        return f();
    }
    // Lets the object's lock go as the scope ends, before the interpreter lock, which was let go
    // after it, comes back. Not an optional of InterpreterReleased: a thread that the exit ends by
    // unwinding as it takes the interpreter lock back must not unwind through a noexcept destructor.
    class UnlockedFirst {
    public:
        explicit UnlockedFirst(std::unique_lock<std::mutex>& guard) : guard(guard) {}
        ~UnlockedFirst() { guard.unlock(); }
        UnlockedFirst(const UnlockedFirst&) = delete;
        UnlockedFirst& operator=(const UnlockedFirst&) = delete;

    private:
        std::unique_lock<std::mutex>& guard;
    };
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
    // (with reconnect on); a failure that says it went away leaves the object away, and one of a
    // fresh transport that had not proved itself waits for the device again. Link events go to
    // the logger afterwards.
    template <class F>
    auto onLine(F f) {
        std::vector<LinkEvent> pending;
        try {
            refuseInForkedChild();
            auto result = lockedReleased([&] {
                EventsTaken taken(events, pending);
                for (;;) {
                    BaseRS485& line = reachable();
                    try {
                        auto value = f(line);
                        linkAfter(nullptr, true);
                        return value;
                    } catch (const BaseRS485::ErrFatal& e) {
                        if (linkAfter(&e, false) != LinkKeeper::Change::LostAgain) throw;
                    }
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
        if (!keeper.mustReopen()) return *impl;
        RS485ImplFactory factory(filename, rate, run_signal_handlers);
        try {
            std::unique_ptr<BaseRS485> fresh =
                keeper.reopen(factory, *impl, reconnect_wait(reconnectSeconds), impl->lockTimeout());
            fresh->continueFrom(*impl);
            impl = std::move(fresh);
        } catch (const LinkKeeper::OtherAdapter& e) {
            events.push_back({"refused", e.what()});
            throw;
        }
        return *impl;
    }
    // Under the object's lock: what a call on the transport made of the link (see
    // LinkKeeper::callEnded). A device that went away is closed at once, so that its name and
    // number are free for the adapter when it comes back.
    LinkKeeper::Change linkAfter(const BaseRS485::ErrFatal* failure, bool reachedLine) {
        LinkKeeper::Change change = keeper.callEnded(failure, reachedLine, reconnectSeconds > 0);
        switch (change) {
        case LinkKeeper::Change::Lost:
            events.push_back({"lost", failure->what()});
            impl->close();
            break;
        case LinkKeeper::Change::LostAgain:
            impl->close();
            break;
        case LinkKeeper::Change::Back:
            events.push_back({"back", keeper.backText()});
            break;
        case LinkKeeper::Change::None:
            break;
        }
        return change;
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
    bool forkedChild() const { return current_process() != openedBy; }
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
        lockedReleased([&] {
            EventsTaken taken(events, pending);
            // Once more where a fresh transport failed before it proved itself: the same absence.
            while (exchangeOnce(f, value, failure, trace, traced)) {
                failure = Failure();
                trace.clear();
            }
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
    // Under the object's lock: one exchange f on the reachable transport, its value or failure
    // and trace kept as exchange() describes. True when a fresh transport failed before it proved
    // itself, and the call is to wait for the device again.
    template <class F, class V>
    bool exchangeOnce(F& f, std::optional<V>& value, Failure& failure, std::string& trace, bool traced) {
        if (!impl) {
            failure = {Failure::Kind::Fatal, kClosedText, 0, nullptr};
            return false;
        }
        BaseRS485* reached;
        try {
            reached = &reachable();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = failure_of(std::current_exception());
            return false;
        }
        BaseRS485& transport = *reached;
        // A request refused before it reaches the line leaves logstr as it was, and its own
        // trace empty. Swapping buffers rather than copying keeps exchanges free of allocation.
        spareTrace.swap(transport.logstr);
        transport.logstr.clear();
        LinkKeeper::Change change = LinkKeeper::Change::None;
        try {
            value.emplace(f(transport));
            change = linkAfter(nullptr, !transport.logstr.empty());
        } catch (const BaseRS485::ErrFatal& e) {
            failure = failure_of(std::current_exception());
            change = linkAfter(&e, !transport.logstr.empty());
        } catch (abi::__forced_unwind&) {  // a thread ended by the interpreter's exit
            throw;
        } catch (...) {
            failure = failure_of(std::current_exception());
        }
        if (transport.logstr.empty())
            transport.logstr.swap(spareTrace);
        else if (traced || failure.kind != Failure::Kind::None)
            trace = transport.logstr;
        return change == LinkKeeper::Change::LostAgain;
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
        call_trace_hook(call, trace, outcome, pending);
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
          device(device_name(filename)),
          keeper(filename) {
        RS485ImplFactory factory(filename, baudrate.value, run_signal_handlers);
        try {
            impl.reset(lockedReleased([&] { return factory.create(); }));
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

    // The kernel's RS-485 mode: set with the device turn, as the driver applied it; kept across a
    // reopening by the transport itself.
    py::object rs485Settings() {
        return rs485_dict(onTransport([](BaseRS485& t) { return t.rs485Mode(); }));
    }
    void setRS485Settings(const py::object& value) {
        std::optional<RS485Mode> mode = rs485_mode(value);
        onLine([&](BaseRS485& t) {
            t.setRS485Mode(mode, t.lockTimeout());
            return true;
        });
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

    // Whether the adapter hears its own requests (see BaseRS485::setEcho).
    bool echo() {
        return onTransport([](BaseRS485& t) { return t.echo(); });
    }
    void setEcho(bool on) {
        onTransport([&](BaseRS485& t) { t.setEcho(on); });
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

};

}  // namespace

void define_rs485(py::module_& m) {
    py::class_<rs485> cls(m, "RS485", docstrings::RS485, py::custom_type_setup([](PyHeapTypeObject* heap) {
                              PyTypeObject* type = &heap->ht_type;
                              type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                              type->tp_traverse = rs485::traverse;
                              type->tp_clear = rs485::clear;
                              type->tp_dealloc = rs485::deallocate;
                          }));
    cls.def(py::init<const DevicePath&, Int>(), docstrings::init, py::arg("filename"),
            py::arg("baudrate"));
    cls.def("askByte", &rs485::askByte, docstrings::askByte, py::arg("address"), py::arg("command"));
    cls.def("askWord", &rs485::askWord, docstrings::askWord, py::arg("address"), py::arg("command"));
    cls.def("askLong", &rs485::askLong, docstrings::askLong, py::arg("address"), py::arg("command"));
    cls.def("askData", &rs485::askData, docstrings::askData, py::arg("address"), py::arg("command"));
    cls.def("askRaw", &rs485::askRaw, docstrings::askRaw, py::arg("bytes"));
    cls.def("sendSimpleCommand", &rs485::sendSimpleCommand, docstrings::sendSimpleCommand,
            py::arg("address"), py::arg("command"));
    cls.def("sendByteCommand", &rs485::sendByteCommand, docstrings::sendByteCommand, py::arg("address"),
            py::arg("command"), py::arg("argument"));
    cls.def("sendWordCommand", &rs485::sendWordCommand, docstrings::sendWordCommand, py::arg("address"),
            py::arg("command"), py::arg("argument"));
    cls.def("sendData", &rs485::sendData, docstrings::sendData, py::arg("address"), py::arg("bytes"));

    cls.def("close", &rs485::close, docstrings::close);
    cls.def_property_readonly("closed", &rs485::closed, docstrings::closed);
    // The reference policy hands back the script object that holds self, not a new one.
    cls.def(
        "__enter__",
        [](rs485& self) -> rs485& {
            self.ensureOpen();
            return self;
        },
        py::return_value_policy::reference, docstrings::enter);
    cls.def(
        "__exit__",
        [](rs485& self, const py::object&, const py::object&, const py::object&) { self.close(); },
        docstrings::exit, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    cls.def_property_readonly("logstr", &rs485::logstr, docstrings::logstr);
    cls.def_property_readonly("txCount", &rs485::txCount, docstrings::txCount);
    cls.def_property_readonly("errCount", &rs485::errCount, docstrings::errCount);
    cls.def_property_readonly("strayCount", &rs485::strayCount, docstrings::strayCount);
    cls.def_property("timeout", &rs485::timeout, &rs485::setTimeout, docstrings::timeout);
    cls.def_property("echo", &rs485::echo, &rs485::setEcho, docstrings::echo);
    cls.def("readData", &rs485::readData, docstrings::readData, py::arg("timeout") = 0.0);
    cls.def("resetData", &rs485::resetData, docstrings::resetData);
    cls.def_property("traceHook", &rs485::traceHook, &rs485::setTraceHook, docstrings::traceHook);
    cls.def_property("lockTimeout", &rs485::lockTimeout, &rs485::setLockTimeout, docstrings::lockTimeout);
    cls.def("__repr__", &rs485::repr);
    cls.def_property("reconnect", &rs485::reconnect, &rs485::setReconnect, docstrings::reconnect);
    cls.def_property_readonly("away", &rs485::away, docstrings::away);
    cls.def_property("retries", &rs485::retries, &rs485::setRetries, docstrings::retries);
    cls.def_property("offlineAfter", &rs485::offlineAfter, &rs485::setOfflineAfter, docstrings::offlineAfter);
    cls.def_property("probeInterval", &rs485::probeInterval, &rs485::setProbeInterval, docstrings::probeInterval);
    cls.def_property_readonly("offline", &rs485::offline, docstrings::offline);
    cls.def_property("rs485", &rs485::rs485Settings, &rs485::setRS485Settings, docstrings::rs485);

    // Objects still open at exit are closed, their lines put back, under PyPy as under CPython.
    py::module_::import("atexit").attr("register")(py::cpp_function(&rs485::closeAll));

    // Result codes of the send methods; no method returns NONE.
    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;
}

}  // namespace binding
