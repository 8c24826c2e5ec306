// The line side of pyvarn.AsyncRS485: one transport driven step by step from an event loop, never
// waiting. A call's request is built by the core's builder when the call is made; each step runs
// the core's exchange engine over the transport's carrier and says what the loop should wait for
// next; the core's reader reads the answer when the call ends. _pyvarn_async.py holds the loop
// side (queue, callbacks, timers).
//
// The loop crosses into the module once to start a call (build, the policy's admission, the away
// check, the device turn taken without waiting, the request written), once per event it waited
// for (each step returns the next step and its wait as one number), and once to finish (the
// policy's word on another try, the value or the exception, the trace hook): each crossing costs a
// dispatch and the conversion of its arguments and result.
#include "async_line.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "conversions.h"
#include "exchange.h"
#include "module_policy.h"
#include "network.h"
#include "process.h"
#include "reconnect.h"

namespace binding {

namespace {

constexpr const char* kClosedText = BaseRS485::kClosedText;

[[noreturn]] void fail_errno() {
    int err = errno;
    throw BaseRS485::ErrFatal(std::system_category().message(err), err);
}

// One awaited call: its request, built when the call was made, how its answer is read, and how
// its exchange ended. The call that has the object lives in the line; one that waits in the queue
// for its turn (or for another try) is kept by the loop side as an _AsyncCall.
struct AsyncCall {
    Request request;  // for the exceptions
    AnswerKind kind = AnswerKind::Result;
    unsigned char tx[BaseRS485::kBufferSize];
    std::size_t txLen = 0;
    unsigned char rx[BaseRS485::kBufferSize];
    int outcome = -1;
    Failure failure;
    std::string trace;
    int tries = 0;  // exchanges done for it
    ModulePolicy::Admission admission = ModulePolicy::Admission::Send;
    std::string earlier;  // the traces of its tries before the last

    // Made ready for a new call, keeping the strings' buffers.
    void reset(const Request& to, AnswerKind answer) {
        request = to;
        kind = answer;
        txLen = 0;
        outcome = -1;
        failure = Failure();
        trace.clear();
        tries = 0;
        admission = ModulePolicy::Admission::Send;
        earlier.clear();
    }
};

// What each step returns to the loop: the seconds to wait for input (0 or more), or one of these.
constexpr double kDone = -1;      // the call has ended: finish() gives its value
constexpr double kWritable = -2;  // wait for room to write the rest of the request
constexpr double kTimer = -3;     // wait `wait` seconds, then left()
constexpr double kBusy = -4;      // another user holds the device: a helper waits (takeTurn(True))
constexpr double kAway = -5;      // the device went away: a helper opens it again (reconnect)

class AsyncLine {
public:
    // What the loop waits for before the next step.
    enum Next { Done, Writable, Timer, Input, Busy };

    AsyncLine(const DevicePath& path, Int baudrate)
        : filename(checked_path(path)),
          rate(baudrate.value),
          device(device_name(filename)),
          keeper(filename) {}
    AsyncLine(const AsyncLine&) = delete;
    AsyncLine& operator=(const AsyncLine&) = delete;

    // Runs f on the transport under the transport's lock, which a helper's swap takes: for what
    // the loop reads or sets while a helper may open the device again. "Device is closed" when
    // there is none.
    template <class F>
    auto onTransport(F f) {
        std::lock_guard<std::mutex> swapping(transportLock);
        if (!impl) throw BaseRS485::ErrFatal(kClosedText);
        return f(*impl);
    }
    template <class F>
    auto onOpenTransport(F f) {
        try {
            return onTransport(f);
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e, device);
        }
    }

    // A forked child's object: the device, its turn and the helper thread are the parent's, and a
    // lock of the object may have been held by that thread at the fork. None is taken here.
    bool forkedChild() const { return impl && current_process() != openedBy; }
    void refuseInForkedChild() const {
        if (forkedChild()) throw BaseRS485::ErrFatal(BaseRS485::kForkedText);
    }
    // Lets go of the child's own descriptor alone, with nothing released on the parent's turn.
    void closeInForkedChild() {
        running = held = false;
        engine.reset();
        impl->close();
        impl.reset();
        line = nullptr;
    }

    // Collected with the device still open: put back as RS485 does, waiting without the
    // interpreter lock so that no other thread is held up meanwhile. An exchange that its loop
    // left behind ends first: its engine traces into the transport.
    ~AsyncLine() {
        if (!impl) return;
        stopWait = true;
        if (forkedChild()) {
            closeInForkedChild();
            return;
        }
        abort();
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> helperDone(waiting);
        impl.reset();
    }

    // Opens the device. Without wait (in the loop's thread), only when the device is free now:
    // false when another user holds it, or when it is a serial server's URL, whose name lookup,
    // connect and negotiation block. With wait (in a helper thread), as RS485 opens it; the wait
    // for the device ends within 50 ms of stopWaiting(true), with "Device is closed".
    bool open(bool wait) {
        if (impl) return true;
        if (!wait && is_bus_url(filename)) return false;
        RS485ImplFactory factory = helperFactory();
        std::unique_ptr<BaseRS485> opened;
        try {
            std::optional<py::gil_scoped_release> released;
            if (wait) released.emplace();
            opened.reset(factory.create(wait ? BaseRS485::kLockTimeoutMicroseconds : 0, &stopWait));
        } catch (const BaseRS485::ErrFatal& e) {
            if (!wait && e.errorNumber() == EBUSY) return false;
            raise_fatal(e, device);
        } catch (const std::runtime_error&) {
            // This thread holds the device through another object (of the same loop): a helper
            // thread waits for it, and raises whatever else this was.
            if (!wait) return false;
            throw;
        }
        // A close that began while this helper connected or waited: the object stays closed.
        if (wait && stopWait) {
            {
                py::gil_scoped_release released;
                opened->close();
            }
            raise_fatal(BaseRS485::ErrFatal(kClosedText), device);
        }
        // Opened without waiting; from now on a call waits as long as RS485's calls do.
        opened->setLockTimeout(BaseRS485::kLockTimeoutMicroseconds);
        try {
            madeOurs(*opened);
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e, device);
        }
        std::unique_ptr<BaseRS485> previous = swapIn(std::move(opened));
        openedBy = current_process();
        keeper.opened();
        return true;
    }

    // Opens the device again after it went away (in a helper thread, without the interpreter
    // lock), waiting for it as long as reconnect says; see RS485.reconnect. True when it is open;
    // a failure is kept in the object's call and false returned (keep), or raised.
    bool reconnect(bool keep) {
        if (!impl) throw BaseRS485::ErrFatal(kClosedText);
        refuseInForkedChild();
        if (!keeper.mustReopen()) return true;
        std::vector<LinkEvent> events;
        try {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> helper(waiting);  // the earlier transport does not go meanwhile
            const long lockTimeoutUs = onTransport([](BaseRS485& t) { return t.lockTimeout(); });
            // The fresh transport is made without the transport's lock, which attribute reads on
            // the loop take: they answer while this waits, and never meet a transport that went.
            std::unique_ptr<BaseRS485> fresh =
                keeper.reopen(helperFactory(), *impl, reconnect_wait(reconnectSeconds), lockTimeoutUs);
            madeOurs(*fresh);
            std::unique_ptr<BaseRS485> earlier = swapIn(std::move(fresh));
        } catch (const BaseRS485::ErrFatal& e) {
            if (dynamic_cast<const LinkKeeper::OtherAdapter*>(&e) != nullptr) {
                events.push_back({"refused", e.what()});
                report_link_events(events, device);
            }
            if (!keep) raise_fatal(e, device);
            call.failure = failure_of(std::current_exception());
            return false;
        }
        return true;
    }
    // The device has to be opened again before the next call: a helper does it (reconnect).
    bool gone() const { return impl && keeper.mustReopen(); }
    py::object away() const { return keeper.away() ? py::object(py::float_(keeper.awaySince())) : py::object(py::none()); }
    double reconnectTime() const { return reconnectSeconds; }
    void setReconnectTime(double seconds) {
        reconnect_wait(seconds);
        reconnectSeconds = seconds;
    }
    // The policy for silent modules: refused once the object is closed, as every member is.
    ModulePolicy& modulePolicy() {
        onOpenTransport([](BaseRS485&) {});
        return policy;
    }
    // The kernel's RS-485 mode, as RS485's. Set from the loop's thread, which never waits for the
    // device: while a call of this object has it (busy) or another user holds it, ErrFatal
    // "Device busy" and nothing changes.
    py::object rs485() {
        return rs485_dict(onOpenTransport([](BaseRS485& t) { return t.rs485Mode(); }));
    }
    void setRS485(const py::object& value, bool busy) {
        std::optional<RS485Mode> mode = rs485_mode(value);
        onOpenTransport([&](BaseRS485& t) {
            if (busy || held || running)
                throw BaseRS485::ErrFatal("Device busy: a call of this object has the device", EBUSY);
            t.setRS485Mode(mode, 0);
        });
    }
    // Changes the policy, raising the script's ErrFatal for a value it refuses.
    template <class F>
    void setting(F change) {
        try {
            change(modulePolicy());
        } catch (const BaseRS485::ErrFatal& e) {
            raise_fatal(e, device);
        }
    }

private:
    // After an exchange of the call: true when it is to be tried again (the policy says so);
    // else the policy hears how the call ended, and the call's trace holds every try.
    bool again() {
        ++call.tries;
        const bool exchanged = call.failure.kind == Failure::Kind::None && call.outcome >= 0;
        if (exchanged && policy.tryAgain(call.outcome, call.tries, call.admission)) {
            call.earlier += call.trace;
            call.outcome = -1;
            return true;
        }
        if (exchanged && call.txLen > 0)
            policy.settle(call.tx[0], ModulePolicy::commandOf(call.tx, call.txLen), call.outcome);
        if (!call.earlier.empty()) {
            call.trace.insert(0, call.earlier);
            if (impl) impl->logstr = call.trace;
        }
        return false;
    }

    // Makes an opened transport fit for the object: non-blocking, its cancel flag and policy set.
    // Touches the fresh transport alone.
    void madeOurs(BaseRS485& opened) {
        // Writes and reads from the loop must never block: a full output queue waits for the
        // descriptor to become writable instead.
        int descriptor = opened.carrier()->descriptor();
        int flags = ::fcntl(descriptor, F_GETFL);
        if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) fail_errno();
        opened.setCancelFlag(&stopWait);
        opened.setPolicy(&policy);
    }
    // Makes the fresh transport the object's, taking over the earlier one's settings, under the
    // transport's lock; the earlier one is handed back, to go after the lock.
    std::unique_ptr<BaseRS485> swapIn(std::unique_ptr<BaseRS485> fresh) {
        std::lock_guard<std::mutex> swapping(transportLock);
        if (impl) fresh->continueFrom(*impl);
        line = fresh->carrier();
        impl.swap(fresh);
        return fresh;
    }
    // A factory for the helper's waits: a close ends them (stopWaiting).
    RS485ImplFactory helperFactory() const {
        return RS485ImplFactory(filename, rate, [this] {
            if (stopWait) throw BaseRS485::ErrFatal(kClosedText);
        });
    }
public:

    bool closed() {
        std::lock_guard<std::mutex> swapping(transportLock);
        return !impl;
    }
    int fileno() {
        std::lock_guard<std::mutex> swapping(transportLock);
        return impl ? line->descriptor() : -1;
    }
    const py::object& path() const { return device; }
    int baudrate() const { return rate; }
    // Seconds the loop waits before the step that the last step asked for.
    double wait() const { return waitSeconds; }

    // Set, ends a helper thread's wait for the device within 50 ms (it then raises "Device is
    // closed"); cleared before a helper starts.
    void stopWaiting(bool stop) { stopWait = stop; }

    // Closes the device. Without wait, only when the device is free now (false otherwise); with
    // wait (in a helper thread), as RS485 closes it, waiting at most 2 s and leaving the line as it
    // is when the device did not come free.
    bool close(bool wait) {
        if (!impl) return true;
        stopWait = true;
        if (forkedChild()) {
            closeInForkedChild();
            return true;
        }
        abort();
        std::unique_lock<std::mutex> helperDone(waiting, std::defer_lock);
        if (!wait) {
            if (!helperDone.try_lock()) return false;  // a helper thread still waits on the transport
            bool free = true;
            try {
                line->checkUsable();  // a forked child closes only its own descriptor
                free = line->takeTurn(false);
                if (free) line->releaseTurn();
            } catch (const BaseRS485::ErrFatal&) {
            }
            if (!free) return false;
        }
        bool restored;
        {
            std::optional<py::gil_scoped_release> released;
            if (wait) released.emplace();
            if (wait) helperDone.lock();
            restored = impl->close();
            std::lock_guard<std::mutex> swapping(transportLock);
            impl.reset();
            line = nullptr;
        }
        if (!restored) {
            std::string text = "line settings of " + py::repr(device).cast<std::string>() +
                               " not put back: another user kept the device";
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        }
        return true;
    }

    // The nine operations: each checks its arguments and builds its request now, before anything
    // is sent, and raises what RS485 raises for it. With start (the object is free), the call
    // starts at once, as begin() does, and its first step is returned; else the call is returned,
    // for beginQueued() when its turn comes.
    py::object askByte(const Whole& address, const Whole& command, bool start) {
        return addressed(address, command, AnswerKind::Byte, start);
    }
    py::object askWord(const Whole& address, const Whole& command, bool start) {
        return addressed(address, command, AnswerKind::Word, start);
    }
    py::object askLong(const Whole& address, const Whole& command, bool start) {
        return addressed(address, command, AnswerKind::Long, start);
    }
    py::object askData(const Whole& address, const Whole& command, bool start) {
        return addressed(address, command, AnswerKind::Data, start);
    }
    py::object askRaw(const py::buffer& bytes, bool start) {
        auto raw = buffer_bytes(bytes, BaseRS485::kBufferSize);
        return prepare(request_of(raw), AnswerKind::Raw, start, [&](unsigned char* tx) {
            const std::vector<unsigned char>& content = request_bytes(raw);
            return build_raw(tx, content.data(), content.size());
        });
    }
    py::object sendSimpleCommand(const Whole& address, const Whole& command, bool start) {
        return addressed(address, command, AnswerKind::Result, start);
    }
    py::object sendByteCommand(const Whole& address, const Whole& command, const Whole& argument, bool start) {
        Addressed to(address, command);
        int value = fitted(argument, kByteArgumentRange);
        return prepare(request_of(to.address, to.command), AnswerKind::Result, start,
                       [&](unsigned char* tx) { return build_byte_command(tx, to.address, to.command, value); });
    }
    py::object sendWordCommand(const Whole& address, const Whole& command, const Whole& argument, bool start) {
        Addressed to(address, command);
        int value = fitted(argument, kWordArgumentRange);
        return prepare(request_of(to.address, to.command), AnswerKind::Result, start,
                       [&](unsigned char* tx) { return build_word_command(tx, to.address, to.command, value); });
    }
    py::object sendData(const Whole& address, const py::buffer& bytes, bool start) {
        auto to = static_cast<unsigned int>(fitted(address, kAddressRange));
        auto data = buffer_bytes(bytes, BaseRS485::kBufferSize);
        // The count travels in the command-id position.
        Request request;
        request.address = to;
        if (data) request.command = static_cast<unsigned int>(data->size() & 0xFF);
        return prepare(request, AnswerKind::Result, start, [&](unsigned char* tx) {
            const std::vector<unsigned char>& payload = request_bytes(data);
            return build_data_command(tx, to, payload.size(), payload.data(), payload.size());
        });
    }

    // The device turn for a call: 1 when it is held, 0 when another user holds the device (only
    // without wait), 2 when the call failed (kept in the call). With wait, in a helper thread: as
    // long as RS485 waits, or until stopWaiting(); the turn is then the loop thread's, which runs
    // the exchange.
    int takeTurn(bool wait) {
        int taken;
        if (wait && forkedChild()) {
            call.failure = {Failure::Kind::Fatal, BaseRS485::kForkedText, 0, nullptr};
            return 2;
        }
        {
            std::optional<py::gil_scoped_release> released;
            if (wait) released.emplace();
            std::unique_lock<std::mutex> helper(waiting, std::defer_lock);
            if (wait) helper.lock();
            taken = guarded([&] {
                if (!impl) throw BaseRS485::ErrFatal(kClosedText);
                line->checkUsable();
                if (!line->takeTurn(wait)) return 0;
                if (wait) line->passTurn(loopThread);
                return 1;
            });
        }
        reportEvents();
        if (taken == 1) held = true;
        if (taken == kFailed) closeIfAway();
        return taken == kFailed ? 2 : taken;
    }
    // A turn taken by a helper for a call that no longer wants it.
    void releaseTurn() {
        if (impl && held) line->releaseTurn();
        held = false;
    }

    // The object's call starts: the device opened again first where it went away (kAway: a helper
    // does it, then begin() again), the policy's word on the call, the turn taken without waiting
    // (kBusy when another user holds the device: a helper waits for it, and start() follows), the
    // request written. One call from the loop where several would do the same.
    double begin() {
        loopThread = std::this_thread::get_id();
        // What a try on a fresh transport that failed before it proved itself left.
        call.failure = Failure();
        call.outcome = -1;
        relapsed = false;
        if (impl && keeper.mustReopen()) return kAway;
        if (call.tries == 0 && call.txLen > 0 && impl) {
            // The policy's word on the call, once: an offline module's call ends here, unsent.
            call.admission =
                policy.admit(call.tx[0], ModulePolicy::commandOf(call.tx, call.txLen), ExchangeEngine::now());
            if (call.admission == ModulePolicy::Admission::Refuse) {
                call.failure = failure_of(std::make_exception_ptr(BaseRS485::Offline(*policy.offlineSince(call.tx[0]))));
                return kDone;
            }
        }
        int taken = takeTurn(false);
        if (taken == 0) return kBusy;
        if (taken == 2) return ended(false);
        return start();
    }
    // A call that waited in the queue, or for another try, has the object now and starts.
    double beginQueued(const AsyncCall& queued) {
        call = queued;
        return begin();
    }

    // The exchange, with the turn held: the request goes out now. Kept until it ends, so that an
    // exchange its loop left behind can still be ended.
    double start() {
        running = true;
        return step([&] {
            if (!impl || !held) throw BaseRS485::ErrFatal(kClosedText);
            engine.emplace(*impl, call.tx, call.txLen, call.rx, sizeof call.rx);
            return sendWhenQuiet();
        });
    }
    double writable() {
        return step([&] { return writeRest(); });
    }
    // The timer came: the one for the request to leave, or the one before it may be sent.
    double left() {
        return step([&] { return engine->begun() ? leaving() : sendWhenQuiet(); });
    }
    // Input is ready: a wait for input again while the answer is incomplete (the deadline moved),
    // kDone once it is over.
    double readable() {
        return step([&] {
            ssize_t k = line->read(engine->space(), engine->room());
            if (k < 0 && errno == EAGAIN) return waitFor(Input, engine->deadline() - ExchangeEngine::now());
            if (k < 0) fail_errno();
            if (k == 0) {
                // The loop may report readiness it saw before this exchange discarded stale input:
                // nothing to read then.
                int ready = line->waitInput(0);
                if (ready < 0) fail_errno();
                if (ready == 0) return waitFor(Input, engine->deadline() - ExchangeEngine::now());
                // Ready now: input that came since the read, or a line that hung up, which stays
                // ready with nothing to read. A second read tells them apart.
                k = line->read(engine->space(), engine->room());
                if (k < 0 && errno == EAGAIN) return waitFor(Input, engine->deadline() - ExchangeEngine::now());
                if (k < 0) fail_errno();
                if (k == 0) throw BaseRS485::ErrFatal("Unexpected end of file");
            }
            engine->received(static_cast<std::size_t>(k), ExchangeEngine::now());
            return engine->done() ? Done : waitFor(Input, engine->deadline() - ExchangeEngine::now());
        });
    }
    // The answer timer came: the window has passed, or moved on with a piece that came meanwhile.
    double expired() {
        return step([&] {
            long long left = engine->deadline() - ExchangeEngine::now();
            if (left > 0) return waitFor(Input, left);
            engine->expired();
            return Done;
        });
    }

    // The object's call has ended. With retry, the policy may want another try: the call is then
    // returned (an _AsyncCall) to queue again. Else its value, read by the core's reader as the
    // blocking operation reads it, or its exception with the exchange's context; the trace hook,
    // when there is one, sees the trace and the outcome first, and an exception from it
    // propagates with the call's own exception as its __context__.
    py::object finish(const py::object& hook, bool retry) {
        if (retry && again()) return py::cast(std::make_shared<AsyncCall>(call));
        const bool traced = !hook.is_none();
        if (call.failure.kind == Failure::Kind::Other) {
            try {
                std::rethrow_exception(call.failure.other);
            } catch (const py::error_already_set& e) {
                if (traced) call_trace_hook(hook, call.trace, e.value(), e.value());
                throw;
            }
        }
        if (call.failure.kind != Failure::Kind::None) fail(hook, call.failure);
        long value;
        try {
            value = read_answer(call.kind, call.outcome, call.rx);
        } catch (const BaseRS485::ErrSignal& e) {
            fail(hook, {Failure::Kind::Signal, e.what(), 0, nullptr});
        }
        py::object result;
        if (call.kind == AnswerKind::Data || call.kind == AnswerKind::Raw)
            result = py::bytes(reinterpret_cast<const char*>(call.rx), static_cast<std::size_t>(value));
        else
            result = py::int_(value);
        if (traced) call_trace_hook(hook, call.trace, result, py::object());
        return result;
    }
    // The exception a call gets when the object closes before its turn: the queued call's, or,
    // for None, the object's call.
    py::object closedError(const py::object& queued) const {
        const AsyncCall& of = queued.is_none() ? call : queued.cast<const AsyncCall&>();
        return exchange_error({Failure::Kind::Fatal, kClosedText, 0, nullptr}, of.request, "", device);
    }

    // Passive reception with the device held, never waiting: None when another user holds the
    // device, False when no whole frame has arrived, else (address, count, values).
    // The device went away on a fresh transport that had not proved itself: kAway, for
    // reconnect() and another look.
    py::object takeArrived() {
        try {
            py::object frame = takeArrivedNow();
            linkAfter(nullptr, true);
            reportEvents();
            return frame;
        } catch (const BaseRS485::ErrFatal& e) {
            bool again = linkAfter(&e, false) == LinkKeeper::Change::LostAgain;
            reportEvents();
            closeIfAway();
            if (again) return py::float_(kAway);
            raise_fatal(e, device);
        }
    }
    void resetData() {
        onOpenTransport([](BaseRS485& t) { t.resetData(); });
    }
    std::string logstr() {
        return onOpenTransport([](BaseRS485& t) { return t.logstr; });
    }
    std::uint32_t txCount() {
        return onOpenTransport([](BaseRS485& t) { return t.txCount; });
    }
    std::uint32_t errCount() {
        return onOpenTransport([](BaseRS485& t) { return t.errCount; });
    }
    std::uint32_t strayCount() {
        return onOpenTransport([](BaseRS485& t) { return t.strayCount; });
    }
    double lockTimeoutSeconds() {
        return onOpenTransport([](BaseRS485& t) { return t.lockTimeout() / 1e6; });
    }
    // The value is checked first, as RS485 checks it: ValueError before "Device is closed".
    void setLockTimeoutSeconds(double seconds) {
        long microseconds = lock_timeout(seconds);
        onOpenTransport([&](BaseRS485& t) { t.setLockTimeout(microseconds); });
    }
    double timeoutSeconds() {
        return onOpenTransport([](BaseRS485& t) { return t.answerWindow() / 1e6; });
    }
    bool echo() {
        return onOpenTransport([](BaseRS485& t) { return t.echo(); });
    }
    void setEcho(bool on) {
        onOpenTransport([&](BaseRS485& t) { t.setEcho(on); });
    }
    void setTimeoutSeconds(double seconds) {
        long microseconds = answer_window(seconds);
        onOpenTransport([&](BaseRS485& t) { t.setAnswerWindow(microseconds); });
    }

private:
    py::object takeArrivedNow() {
        if (!impl) throw BaseRS485::ErrFatal(kClosedText);
        BaseRS485& t = *impl;
        line->checkUsable();
        if (!line->takeTurn(false)) return py::none();
        unsigned int address = 0, count = 0;
        unsigned short values[BaseRS485::kBufferSize / 2];
        int n;
        try {
            n = t.takeArrived(address, count, values, sizeof values);
        } catch (...) {
            line->releaseTurn();
            throw;
        }
        line->releaseTurn();
        if (n == 0) return py::bool_(false);
        return frame_tuple(address, count, values, n);
    }


    py::object addressed(const Whole& address, const Whole& command, AnswerKind kind, bool start) {
        Addressed to(address, command);
        return prepare(request_of(to.address, to.command), kind, start,
                       [&](unsigned char* tx) { return build_addressed(tx, to.address, to.command); });
    }

    // Builds a call's request with build(tx), refused now as RS485 refuses it: the object closed,
    // or a request whose frame would not fit ("Request too long").
    template <class Build>
    py::object prepare(const Request& request, AnswerKind kind, bool start, Build build) {
        std::shared_ptr<AsyncCall> queued;
        AsyncCall& made = start ? call : *(queued = std::make_shared<AsyncCall>());
        made.reset(request, kind);
        try {
            made.txLen = build(made.tx);
            onTransport([&](BaseRS485& t) { ExchangeEngine fits(t, made.tx, made.txLen, nullptr, 0); });
        } catch (const BaseRS485::ErrFatal& e) {
            raise(exchange_error({Failure::Kind::Fatal, e.what(), e.errorNumber(), nullptr}, request, "", device));
        }
        if (!start) return py::cast(std::move(queued));
        return py::float_(begin());
    }

    // The call's exception with the exchange's context, shown to the hook first.
    [[noreturn]] void fail(const py::object& hook, const Failure& failure) {
        py::object exception = exchange_error(failure, call.request, call.trace, device);
        if (!hook.is_none()) call_trace_hook(hook, call.trace, exception, exception);
        raise(exception);
    }

    static constexpr int kFailed = -1;
    // Runs f, keeping a failure in the call instead of raising it: kFailed then.
    template <class F>
    int guarded(F f) {
        try {
            return f();
        } catch (const BaseRS485::ErrFatal& e) {
            call.failure = {Failure::Kind::Fatal, e.what(), e.errorNumber(), nullptr};
            relapsed = linkAfter(&e, engine && engine->begun()) == LinkKeeper::Change::LostAgain;
        } catch (...) {
            call.failure = {Failure::Kind::Other, {}, 0, std::current_exception()};
        }
        return kFailed;
    }

    // What a call on the transport made of the link (see LinkKeeper::callEnded); its event is
    // noted for reportEvents().
    LinkKeeper::Change linkAfter(const BaseRS485::ErrFatal* failure, bool reachedLine) {
        LinkKeeper::Change change = keeper.callEnded(failure, reachedLine, reconnectSeconds > 0);
        if (change == LinkKeeper::Change::Lost) events.push_back({"lost", failure->what()});
        if (change == LinkKeeper::Change::Back) events.push_back({"back", keeper.backText()});
        return change;
    }
    // Reports the link events noted so far; with the interpreter lock.
    void reportEvents() {
        if (!events.empty()) report_link_events(events, device);
    }
    // The step after the call's exchange ended: kAway when a fresh transport failed before it
    // proved itself (the call waits for the device again), else kDone.
    double ended(bool reachedLine) {
        if (relapsed) {
            relapsed = false;
            return kAway;
        }
        if (call.failure.kind == Failure::Kind::None) linkAfter(nullptr, reachedLine);
        return kDone;
    }
    // The dead device is closed once no turn is held on it, so that its name and number are free
    // for the adapter when it comes back.
    void closeIfAway() {
        if (keeper.mustReopen() && impl) impl->close();
    }

    // One step of the running exchange; when it ends (however), the turn is released and the
    // outcome, failure and trace are in the call.
    template <class F>
    double step(F f) {
        if (!running) return kDone;  // no exchange runs: a late callback
        int next = guarded([&] { return static_cast<int>(f()); });
        struct Reported {
            AsyncLine& line;
            ~Reported() { line.reportEvents(); }
        } reported{*this};
        if (next == Done && engine && engine->done()) call.outcome = engine->outcome();
        switch (next) {
        case Input:
            return waitSeconds;
        case Writable:
            return kWritable;
        case Timer:
            return kTimer;
        default: {
            const bool reached = engine && engine->begun();
            end();
            return ended(reached);
        }
        }
    }

public:
    // Ends the running exchange at once, as a close does: its loop has ended, or the object goes.
    // The exchange is counted and traced as ended by close, its call fails with "Device is
    // closed", and the turn goes back; so does a turn a helper took for a call that never started.
    void abort() {
        if (running) {
            if (engine) engine->cut();
            call.failure = {Failure::Kind::Fatal, kClosedText, 0, nullptr};
            end();
        }
        releaseTurn();
    }

private:
    // The running exchange has ended: its trace into the call, the turn released.
    void end() {
        bool unanswered = engine && engine->unanswered();
        bool begun = engine && engine->begun();
        engine.reset();  // the trace goes into logstr
        // A request that never had the device leaves logstr as it was and has no trace of its own.
        call.trace = begun && impl ? impl->logstr : std::string();
        if (impl && unanswered) line->expectLateAnswer(call.tx, call.txLen, impl->answerWindow());
        releaseTurn();
        closeIfAway();
        running = false;
    }

    Next waitFor(Next next, long long microseconds) {
        waitSeconds = microseconds > 0 ? microseconds / 1e6 : 0.0;
        return next;
    }

    // After an exchange of this process that had no answer, waits as the blocking driver does
    // until its late signal could no longer come; then the stale input goes and the request out.
    Next sendWhenQuiet() {
        long long quiet = line->quietUntil() - ExchangeEngine::now();
        if (quiet > 0) return waitFor(Timer, quiet);
        line->discardInput();
        engine->begin();
        written = 0;
        return writeRest();
    }

    // Writes what is left of the request, then waits for it to leave the line.
    Next writeRest() {
        const std::size_t length = engine->frameLength();
        while (written < length) {
            ssize_t k = line->write(engine->frame() + written, length - written);
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) return Writable;
            if (k < 0) fail_errno();
            written += static_cast<std::size_t>(k);
        }
        return leaving();
    }

    // Where tcdrain would block: while the driver still queues bytes of the request, a timer for
    // their time on the line. Once it queues none, the rest may still be in the adapter's transmit
    // buffer, at most the whole frame: it has left the line the frame's wire time from now, and
    // the answer window counts from then. The loop waits for input at once; an answer that comes
    // sooner is taken as it comes.
    Next leaving() {
        int queued = line->queuedOutput();
        if (queued < 0) fail_errno();
        if (queued > 0) return waitFor(Timer, line->wireMicroseconds(static_cast<std::size_t>(queued)));
        long long now = ExchangeEngine::now();
        // A line reached over a network says how much later its answer can show: its own wire
        // time and the round trip.
        engine->sent(now + std::max(line->wireMicroseconds(engine->frameLength()),
                                    line->answerDelay(engine->frameLength())));
        return waitFor(Input, engine->deadline() - now);
    }

    std::string filename;
    int rate;
    py::object device;
    std::unique_ptr<BaseRS485> impl;
    Carrier* line = nullptr;
    // Held while impl and line change, and by the loop's reads and settings of the transport, which
    // may come while a helper opens the device again: never for a wait.
    std::mutex transportLock;
    pid_t openedBy = 0;  // the process that opened the device: a forked child's object is not its own
    std::atomic<bool> stopWait{false};
    // Held by a helper thread while it waits on the transport; closing takes it, so the transport
    // never goes under a wait.
    std::mutex waiting;
    bool held = false;                // this object holds the device turn
    std::thread::id loopThread;       // the thread that runs the exchanges: the turn is its own
    AsyncCall call;                   // the call that has the object; its buffers are the engine's
    bool running = false;             // its exchange runs
    std::optional<ExchangeEngine> engine;  // after impl and call: never outlives either
    std::size_t written = 0;
    double waitSeconds = 0;
    ModulePolicy policy;  // silent modules: kept across a reopening
    LinkKeeper keeper;    // the device across its going away
    double reconnectSeconds = 0;
    bool relapsed = false;  // the call's fresh transport failed before it proved itself
    std::vector<LinkEvent> events;  // link events not yet reported
};

}  // namespace

void define_async_line(py::module_& m) {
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
    line.def("askByte", &AsyncLine::askByte);
    line.def("askWord", &AsyncLine::askWord);
    line.def("askLong", &AsyncLine::askLong);
    line.def("askData", &AsyncLine::askData);
    line.def("askRaw", &AsyncLine::askRaw);
    line.def("sendSimpleCommand", &AsyncLine::sendSimpleCommand);
    line.def("sendByteCommand", &AsyncLine::sendByteCommand);
    line.def("sendWordCommand", &AsyncLine::sendWordCommand);
    line.def("sendData", &AsyncLine::sendData);
    line.def("begin", &AsyncLine::begin);
    line.def("beginQueued", &AsyncLine::beginQueued);
    line.def("takeTurn", &AsyncLine::takeTurn);
    line.def("releaseTurn", &AsyncLine::releaseTurn);
    line.def("abort", &AsyncLine::abort);
    line.def("start", &AsyncLine::start);
    line.def("writable", &AsyncLine::writable);
    line.def("left", &AsyncLine::left);
    line.def("readable", &AsyncLine::readable);
    line.def("expired", &AsyncLine::expired);
    line.def("finish", &AsyncLine::finish);
    line.def("closedError", &AsyncLine::closedError);
    line.def("takeArrived", &AsyncLine::takeArrived);
    line.def("resetData", &AsyncLine::resetData);
    line.def("receptionWait", [](AsyncLine&, double timeout) { return reception_wait(timeout) / 1e6; });
    line.def_property_readonly("logstr", &AsyncLine::logstr);
    line.def_property_readonly("txCount", &AsyncLine::txCount);
    line.def_property_readonly("errCount", &AsyncLine::errCount);
    line.def_property_readonly("strayCount", &AsyncLine::strayCount);
    line.def_property("timeout", &AsyncLine::timeoutSeconds, &AsyncLine::setTimeoutSeconds);
    line.def_property("echo", &AsyncLine::echo, &AsyncLine::setEcho);
    line.def_property("lockTimeout", &AsyncLine::lockTimeoutSeconds, &AsyncLine::setLockTimeoutSeconds);
    line.def("reconnect", &AsyncLine::reconnect);
    line.def_property_readonly("gone", &AsyncLine::gone);
    line.def_property_readonly("forkedChild", &AsyncLine::forkedChild);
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
    line.def_property_readonly("rs485", &AsyncLine::rs485);
    line.def("setRS485", &AsyncLine::setRS485);
}

}  // namespace binding
