// The line side of pyvarn.AsyncRS485: one transport driven step by step from an event loop, never
// waiting. Each step runs the core's exchange engine over the transport's carrier and says what the
// loop should wait for next; module/async_rs485.py holds the loop side (queue, callbacks, timers).
// Included by pyvarn.cpp, whose argument converters and exception helpers it uses.
#pragma once

#include <fcntl.h>

#include "network.h"

namespace {

[[noreturn]] void fail_errno() {
    int err = errno;
    throw BaseRS485::ErrFatal(std::system_category().message(err), err);
}

// Runs BaseRS485's command operations without a line. Recording, the operation's request is kept
// and the operation stopped at its exchange; answering, the operation is handed the outcome the
// engine found. So awaited calls build their requests and read their answers with the very code of
// the blocking calls, refusals included.
class Replay : public BaseRS485 {
public:
    struct Recorded {};

    int transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx, std::size_t rxLen) override {
        if (answer == nullptr) {
            std::memcpy(request, tx, txLen);  // the operations never pass more than kBufferSize
            requestLength = txLen;
            throw Recorded{};
        }
        if (outcome < 0x80) std::memcpy(rx, answer, std::min(rxLen, static_cast<std::size_t>(outcome)));
        return outcome;
    }
    std::string protocol() override { return "replay"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, std::size_t) override { return 0; }

    unsigned char request[kBufferSize];
    std::size_t requestLength = 0;
    const unsigned char* answer = nullptr;  // null while recording
    int outcome = 0;
};

// One awaited call: its operation, its request as recorded, and how its exchange ended.
struct AsyncCall {
    std::function<py::object(BaseRS485&)> operation;  // runs the operation, converts its value
    Request request;
    unsigned char tx[BaseRS485::kBufferSize];
    std::size_t txLen = 0;
    unsigned char rx[BaseRS485::kBufferSize];
    int outcome = -1;
    Failure failure;
    std::string trace;
    int tries = 0;  // exchanges done for it
    ModulePolicy::Admission admission = ModulePolicy::Admission::Send;
    std::string earlier;  // the traces of its tries before the last
};

class AsyncLine {
public:
    // What the loop waits for before the next step.
    enum Next { Done = 0, Writable = 1, Timer = 2, Input = 3, Busy = 4 };

    AsyncLine(const DevicePath& path, Int baudrate)
        : filename(checked_path(path)),
          rate(baudrate.value),
          device(py::module_::import("os").attr("fsdecode")(py::bytes(filename))),
          keeper(filename) {}
    AsyncLine(const AsyncLine&) = delete;
    AsyncLine& operator=(const AsyncLine&) = delete;

    // Collected with the device still open: put back as RS485 does, waiting without the
    // interpreter lock so that no other thread is held up meanwhile. An exchange that its loop
    // left behind ends first: its engine traces into the transport.
    ~AsyncLine() {
        if (!impl) return;
        stopWait = true;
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
        RS485ImplFactory factory(filename, rate, [this] {
            if (stopWait) throw BaseRS485::ErrFatal(rs485::kClosedText);
        });
        std::unique_ptr<BaseRS485> opened;
        try {
            std::optional<py::gil_scoped_release> released;
            if (wait) released.emplace();
            opened.reset(factory.create(wait ? BaseRS485::kLockTimeoutMicroseconds : 0));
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
            raise_fatal(BaseRS485::ErrFatal(rs485::kClosedText), device);
        }
        // Opened without waiting; from now on a call waits as long as RS485's calls do.
        opened->setLockTimeout(BaseRS485::kLockTimeoutMicroseconds);
        adopt(std::move(opened));
        keeper.opened();
        return true;
    }

    // Opens the device again after it went away (in a helper thread, without the interpreter
    // lock), waiting for it as long as reconnect says; see RS485.reconnect. True when it is open;
    // a failure is kept in the call and false returned, or, without a call, raised.
    bool reconnect(AsyncCall* call) {
        if (!impl) throw BaseRS485::ErrFatal(rs485::kClosedText);
        if (!keeper.away()) return true;
        std::vector<LinkEvent> events;
        try {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> helper(waiting);  // the transport does not go meanwhile
            RS485ImplFactory factory(filename, rate, [] {});
            adopt(keeper.reopen(factory, *impl, reconnect_wait(reconnectSeconds)));
        } catch (const BaseRS485::ErrFatal& e) {
            if (dynamic_cast<const LinkKeeper::OtherAdapter*>(&e) != nullptr) {
                events.push_back({"refused", e.what()});
                report_link_events(events, device);
            }
            if (call == nullptr) raise_fatal(e, device);
            call->failure = failure_of(std::current_exception());
            return false;
        }
        events.push_back({"back", keeper.backText()});
        report_link_events(events, device);
        return true;
    }
    py::object away() const { return keeper.away() ? py::object(py::float_(keeper.awaySince())) : py::object(py::none()); }
    double reconnectTime() const { return reconnectSeconds; }
    void setReconnectTime(double seconds) {
        reconnect_wait(seconds);
        reconnectSeconds = seconds;
    }
    // The policy for silent modules: refused once the object is closed, as every member is.
    ModulePolicy& modulePolicy() {
        open_transport();
        return policy;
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

    // After an exchange of the call: true when it is to be tried again (the policy says so);
    // else the policy hears how the call ended, and the call's trace holds every try.
    bool again(AsyncCall& call) {
        ++call.tries;
        const bool exchanged = call.failure.kind == Failure::Kind::None && call.outcome >= 0;
        if (exchanged && policy.tryAgain(call.outcome, call.tries, call.admission)) {
            call.earlier += call.trace;
            call.outcome = -1;
            return true;
        }
        if (exchanged && call.txLen > 0) policy.settle(call.tx[0], call.outcome);
        if (!call.earlier.empty()) {
            call.trace.insert(0, call.earlier);
            if (impl) impl->logstr = call.trace;
        }
        return false;
    }

private:
    // Makes an opened transport the object's: non-blocking, its lock timeout and cancel flag set.
    void adopt(std::unique_ptr<BaseRS485> opened) {
        Carrier* carrier = opened->carrier();
        // Writes and reads from the loop must never block: a full output queue waits for the
        // descriptor to become writable instead.
        int flags = ::fcntl(carrier->descriptor(), F_GETFL);
        if (flags < 0 || ::fcntl(carrier->descriptor(), F_SETFL, flags | O_NONBLOCK) < 0) {
            try {
                fail_errno();
            } catch (const BaseRS485::ErrFatal& e) {
                raise_fatal(e, device);
            }
        }
        opened->setCancelFlag(&stopWait);
        opened->setPolicy(&policy);
        impl = std::move(opened);
        line = carrier;
    }

public:

    bool closed() const { return !impl; }
    int fileno() const { return impl ? line->descriptor() : -1; }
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

    // The nine operations: each checks its arguments and records its request now, before anything
    // is sent, and raises what RS485 raises for it.
    py::object askByte(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return prepare(request_of(to.address, to.command), [=](BaseRS485& t) {
            return as_object(t.askByte(to.address, static_cast<AByte>(to.command)));
        });
    }
    py::object askWord(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return prepare(request_of(to.address, to.command), [=](BaseRS485& t) {
            return as_object(t.askWord(to.address, static_cast<AWord>(to.command)));
        });
    }
    py::object askLong(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return prepare(request_of(to.address, to.command), [=](BaseRS485& t) {
            return as_object(t.askLong(to.address, static_cast<ALong>(to.command)));
        });
    }
    py::object askData(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return prepare(request_of(to.address, to.command), [=](BaseRS485& t) {
            return py::object(to_bytes(t.askData(to.address, static_cast<AData>(to.command))));
        });
    }
    py::object askRaw(const py::buffer& bytes) {
        auto raw = buffer_bytes(bytes, BaseRS485::kBufferSize);
        return prepare(request_of(raw), [raw](BaseRS485& t) {
            return py::object(to_bytes(t.askRaw(request_bytes(raw))));
        });
    }
    py::object sendSimpleCommand(const Whole& address, const Whole& command) {
        Addressed to(address, command);
        return prepare(request_of(to.address, to.command), [=](BaseRS485& t) {
            return as_object(t.sendSimpleCommand(to.address, static_cast<SComm>(to.command)));
        });
    }
    py::object sendByteCommand(const Whole& address, const Whole& command, const Whole& argument) {
        Addressed to(address, command);
        int value = fitted(argument, kByteArgumentRange);
        return prepare(request_of(to.address, to.command), [=](BaseRS485& t) {
            return as_object(t.sendByteCommand(to.address, static_cast<SByte>(to.command), static_cast<char>(value)));
        });
    }
    py::object sendWordCommand(const Whole& address, const Whole& command, const Whole& argument) {
        Addressed to(address, command);
        int value = fitted(argument, kWordArgumentRange);
        return prepare(request_of(to.address, to.command), [=](BaseRS485& t) {
            return as_object(t.sendWordCommand(to.address, static_cast<SWord>(to.command), static_cast<short>(value)));
        });
    }
    py::object sendData(const Whole& address, const py::buffer& bytes) {
        auto to = static_cast<unsigned int>(fitted(address, kAddressRange));
        auto data = buffer_bytes(bytes, BaseRS485::kBufferSize);
        Request request;
        request.address = to;
        if (data) request.command = static_cast<unsigned int>(data->size() & 0xFF);
        return prepare(request, [=](BaseRS485& t) {
            const std::vector<unsigned char>& payload = request_bytes(data);
            return as_object(t.sendData(to, static_cast<SData>(payload.size()), payload));
        });
    }

    // The device turn for a call: 1 when it is held, 0 when another user holds the device (only
    // without wait), 2 when the call failed (kept in the call). With wait, in a helper thread: as
    // long as RS485 waits, or until stopWaiting(); the turn is then the loop thread's, which runs
    // the exchange.
    int takeTurn(AsyncCall& call, bool wait) {
        int taken;
        {
            std::optional<py::gil_scoped_release> released;
            if (wait) released.emplace();
            std::unique_lock<std::mutex> helper(waiting, std::defer_lock);
            if (wait) helper.lock();
            taken = guarded(call, [&] {
                if (!impl) throw BaseRS485::ErrFatal(rs485::kClosedText);
                line->checkUsable();
                if (!line->takeTurn(wait)) return 0;
                if (wait) line->passTurn(loopThread);
                return 1;
            });
        }
        if (taken == 1) held = true;
        if (taken == kFailed) closeIfAway();
        return taken == kFailed ? 2 : taken;
    }
    // A turn taken by a helper for a call that no longer wants it.
    void releaseTurn() {
        if (impl && held) line->releaseTurn();
        held = false;
    }

    // The turn taken without waiting, and the exchange started: its first step, or Busy when
    // another user holds the device (a helper then waits for it, and start() follows). One call
    // from the loop where two would do the same: crossing into the module is what costs most.
    int begin(const std::shared_ptr<AsyncCall>& call) {
        loopThread = std::this_thread::get_id();
        if (call->tries == 0 && call->txLen > 0 && impl) {
            // The policy's word on the call, once: an offline module's call ends here, unsent.
            call->admission = policy.admit(call->tx[0], ExchangeEngine::now());
            if (call->admission == ModulePolicy::Admission::Refuse) {
                call->failure = failure_of(std::make_exception_ptr(BaseRS485::Offline(*policy.offlineSince(call->tx[0]))));
                return Done;
            }
        }
        int taken = takeTurn(*call, false);
        if (taken == 0) return Busy;
        if (taken == 2) return Done;
        return start(call);
    }

    // The exchange, with the turn held: the request goes out now. Kept until it ends, so that an
    // exchange its loop left behind can still be ended.
    int start(const std::shared_ptr<AsyncCall>& running) {
        current = running;
        AsyncCall& call = *running;
        return step([&] {
            if (!impl || !held) throw BaseRS485::ErrFatal(rs485::kClosedText);
            engine.emplace(*impl, call.tx, call.txLen, call.rx, sizeof call.rx);
            return sendWhenQuiet();
        });
    }
    int writable() {
        return step([&] { return writeRest(); });
    }
    // The timer came: the one for the request to leave, or the one before it may be sent.
    int left() {
        return step([&] { return engine->begun() ? leaving() : sendWhenQuiet(); });
    }
    // Input is ready: Input again while the answer is incomplete (the deadline moved: wait()
    // says how far), Done once it is over.
    int readable() {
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
    int expired() {
        return step([&] {
            long long left = engine->deadline() - ExchangeEngine::now();
            if (left > 0) return waitFor(Input, left);
            engine->expired();
            return Done;
        });
    }

    // The call's value, or its exception with the exchange's context: the blocking operation's
    // own reading of the outcome.
    py::object result(AsyncCall& call) {
        if (call.failure.kind == Failure::Kind::Other) std::rethrow_exception(call.failure.other);
        if (call.failure.kind != Failure::Kind::None)
            raise(exchange_error(call.failure, call.request, call.trace, device));
        replay.answer = call.rx;
        replay.outcome = call.outcome;
        try {
            return call.operation(replay);
        } catch (const BaseRS485::ErrSignal& e) {
            raise(exchange_error({Failure::Kind::Signal, e.what(), 0, nullptr}, call.request, call.trace, device));
        }
    }
    const std::string& trace(const AsyncCall& call) const { return call.trace; }
    // The exception a call gets when the object closes before its turn.
    py::object closedError(const AsyncCall& call) const {
        return exchange_error({Failure::Kind::Fatal, rs485::kClosedText, 0, nullptr}, call.request, "", device);
    }

    // Passive reception with the device held, never waiting: None when another user holds the
    // device, False when no whole frame has arrived, else (address, count, values).
    py::object takeArrived() {
        try {
            return takeArrivedNow();
        } catch (const BaseRS485::ErrFatal& e) {
            noteVanished(e);
            closeIfAway();
            raise_fatal(e, device);
        }
    }
    void resetData() { open_transport().resetData(); }
    std::string logstr() { return open_transport().logstr; }
    std::uint32_t txCount() { return open_transport().txCount; }
    std::uint32_t errCount() { return open_transport().errCount; }
    std::uint32_t strayCount() { return open_transport().strayCount; }
    double lockTimeoutSeconds() { return open_transport().lockTimeout() / 1e6; }
    // The value is checked first, as RS485 checks it: ValueError before "Device is closed".
    void setLockTimeoutSeconds(double seconds) {
        long microseconds = lock_timeout(seconds);
        open_transport().setLockTimeout(microseconds);
    }
    double timeoutSeconds() { return open_transport().answerWindow() / 1e6; }
    void setTimeoutSeconds(double seconds) {
        long microseconds = answer_window(seconds);
        open_transport().setAnswerWindow(microseconds);
    }

private:
    py::object takeArrivedNow() {
        if (!impl) throw BaseRS485::ErrFatal(rs485::kClosedText);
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

    BaseRS485& open_transport() {
        if (!impl) raise_fatal(BaseRS485::ErrFatal(rs485::kClosedText), device);
        return *impl;
    }

    template <class F>
    py::object prepare(const Request& request, F operation) {
        auto call = std::make_shared<AsyncCall>();
        call->request = request;
        call->operation = operation;
        try {
            if (!impl) throw BaseRS485::ErrFatal(rs485::kClosedText);
            replay.answer = nullptr;
            try {
                operation(replay);
            } catch (const Replay::Recorded&) {
            }
            // A request whose frame would not fit is refused now, as RS485 refuses it.
            ExchangeEngine fits(replay, replay.request, replay.requestLength, nullptr, 0);
        } catch (const BaseRS485::ErrFatal& e) {
            raise(exchange_error({Failure::Kind::Fatal, e.what(), e.errorNumber(), nullptr}, request, "", device));
        }
        std::memcpy(call->tx, replay.request, replay.requestLength);
        call->txLen = replay.requestLength;
        return py::cast(call);
    }

    static constexpr int kFailed = -1;
    // Runs f, keeping a failure in the call instead of raising it: kFailed then.
    template <class F>
    int guarded(AsyncCall& call, F f) {
        try {
            return f();
        } catch (const BaseRS485::ErrFatal& e) {
            call.failure = {Failure::Kind::Fatal, e.what(), e.errorNumber(), nullptr};
            noteVanished(e);
        } catch (...) {
            call.failure = {Failure::Kind::Other, {}, 0, std::current_exception()};
        }
        return kFailed;
    }

    // A failure that says the device went away makes the object away, with reconnect on.
    void noteVanished(const BaseRS485::ErrFatal& e) {
        if (reconnectSeconds <= 0 || keeper.away() || !LinkKeeper::vanished(e)) return;
        keeper.lost();
        std::vector<LinkEvent> events{{"lost", e.what()}};
        report_link_events(events, device);
    }
    // The dead device is closed once no turn is held on it, so that its name and number are free
    // for the adapter when it comes back.
    void closeIfAway() {
        if (keeper.away() && impl) impl->close();
    }

    // One step of the running exchange; when it ends (however), the turn is released and the
    // outcome, failure and trace are in the call.
    template <class F>
    int step(F f) {
        if (!current) return Done;  // no exchange runs: a late callback
        AsyncCall& call = *current;
        int next = guarded(call, [&] { return static_cast<int>(f()); });
        if (next == Done && engine && engine->done()) call.outcome = engine->outcome();
        if (next != Done && next != kFailed) return next;
        end();
        return Done;
    }

public:
    // Ends the running exchange at once, as a close does: its loop has ended, or the object goes.
    // The exchange is counted and traced as ended by close, its call fails with "Device is
    // closed", and the turn goes back; so does a turn a helper took for a call that never started.
    void abort() {
        if (current) {
            if (engine) engine->cut();
            current->failure = {Failure::Kind::Fatal, rs485::kClosedText, 0, nullptr};
            end();
        }
        releaseTurn();
    }

private:
    // The running exchange has ended: its trace into the call, the turn released.
    void end() {
        AsyncCall& call = *current;
        bool unanswered = engine && engine->unanswered();
        bool begun = engine && engine->begun();
        engine.reset();  // the trace goes into logstr
        // A request that never had the device leaves logstr as it was and has no trace of its own.
        call.trace = begun && impl ? impl->logstr : std::string();
        if (impl && unanswered) line->expectLateAnswer(call.tx, call.txLen, impl->answerWindow());
        releaseTurn();
        closeIfAway();
        current.reset();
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
    std::atomic<bool> stopWait{false};
    // Held by a helper thread while it waits on the transport; closing takes it, so the transport
    // never goes under a wait.
    std::mutex waiting;
    bool held = false;                // this object holds the device turn
    std::thread::id loopThread;       // the thread that runs the exchanges: the turn is its own
    std::optional<ExchangeEngine> engine;  // after impl: never outlives the transport
    std::shared_ptr<AsyncCall> current;  // the call whose exchange runs
    std::size_t written = 0;
    double waitSeconds = 0;
    Replay replay;
    ModulePolicy policy;  // silent modules: kept across a reopening
    LinkKeeper keeper;    // the device across its going away
    double reconnectSeconds = 0;
};

}  // namespace
