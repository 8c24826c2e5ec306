# The event-loop side of pyvarn.AsyncRS485, installed beside the extension module, which runs this
# file when it is imported, with _AsyncLine, _AsyncCall (module/async_line.cpp) and ErrFatal given
# to its namespace first: import pyvarn, not this module. The line side makes every exchange step
# without waiting; this side waits for what each step asks for, on the loop: the descriptor for
# input or room to write, and timers. It starts no thread, except one to wait for a device that
# another program holds: flock(2) has no descriptor to watch.
import asyncio
import atexit
import collections
import threading
import warnings
import weakref

# What a step of the line returns: the seconds to wait for input (0 or more), or what to do next.
_DONE, _WRITABLE, _TIMER, _BUSY_DEVICE, _AWAY = -1.0, -2.0, -3.0, -4.0, -5.0
_TAKEN, _BUSY, _FAILED = 1, 0, 2
# What a place in the queue is for, besides a call: passive reception, or a close waiting for the
# object to be free.
_RECEPTION = object()
_IDLE = object()

# Objects whose device is open, for closing them at exit as RS485 objects are.
_open_objects = weakref.WeakSet()


@atexit.register
def _close_all():
    for bus in list(_open_objects):
        bus._line.stopWaiting(True)
        bus._join_helper()
        bus._line.close(True)


class AsyncRS485:
    """RS485 for asyncio: the same methods and attributes, awaited.

    Building the object does no I/O; ``await bus.open()`` or ``async with`` opens the
    device, taking the device turn as RS485(...) does and raising what it raises.
    Calls on one object are served one exchange at a time, in the order they were
    made; each exchange takes the same device turn as RS485, so sync and async
    objects, threads and processes on one adapter never interleave. The event loop
    never waits on the bus: the request, its leaving the line and the answer window
    are driven from the device's descriptor and the loop's timers. Only while
    another program (or another object of this process) holds the device does one
    helper thread wait for it, since a lock has no descriptor to watch; the turn is
    then handed back to the loop.

    Cancellation (task.cancel(), asyncio.wait_for): a call cancelled before its
    request was written sends nothing, and the next caller goes on. A call cancelled
    after it runs to its end (answer or window), with the device held, counted and
    traced; its result is dropped, and traceHook sees the real outcome. An exchange
    still running when its loop ends is cut then, traced "closed". No later
    call ever receives the answer of a cancelled one.

    Example
    -------

    >>> async with AsyncRS485("/dev/ttyUSB0", 115) as bus:
    ...     value = await bus.askWord(5, 0x11)
    """

    __module__ = "pyvarn"

    DONE = 0
    BUSY = 1
    NONE = 2

    def __init__(self, filename, baudrate):
        """Create an AsyncRS485 object; nothing is opened until open().

        Parameters
        ----------
        filename : str
        \tThe path to the device file.
        baudrate : int
        \tWorking baudrate in Kbps.
        """
        self._line = _AsyncLine(filename, baudrate)
        self._hook = None
        self._waiters = collections.deque()  # (future, call) of the calls waiting for their turn
        self._busy = False  # a call has the object: its exchange, or its wait for the device
        self._helper = None  # the future of a helper thread's wait, while one runs
        self._helper_thread = None
        self._loop = None  # the loop the object was last used on
        self._guard = None  # ends a dropped exchange when its loop shuts down
        self._closing = False
        self._wakeup = None  # wakes a readData that waits for input, when the object closes
        # The running exchange: the future its caller awaits, its loop and its timer.
        self._done = None
        self._step_loop = None
        self._timer = None
        self._fd = -1
        # The loop that watches the descriptor for input. The watch stays from one exchange to the
        # next, which saves two calls into the selector per exchange; input that comes between
        # exchanges (another user's answer) ends it.
        self._reading = None
        self._awaiting_input = False

    def __repr__(self):
        return "<pyvarn.AsyncRS485 device=%r rate=%d %s>" % (
            self._line.device, self._line.rate, "closed" if self._line.closed else "open")

    def __del__(self):
        if getattr(self, "_done", None) is not None:  # an exchange its loop left behind
            self._abort_step()
        if getattr(self, "_guard", None) is not None:
            self._end_guard()
        line = getattr(self, "_line", None)
        if line is not None and not line.closed:
            warnings.warn("unclosed AsyncRS485 device %r" % (line.device,), ResourceWarning, source=self)
            # Now rather than when the line goes, which PyPy leaves to a later collection.
            line.stopWaiting(True)
            line.close(True)

    @property
    def closed(self):
        """True until the device is opened, and again once it is closed."""
        return self._line.closed

    async def open(self):
        """Open the device, taking the device turn as RS485(...) does.

        Returns the object itself. Raises ErrFatal, or RuntimeError for a file that is
        no terminal, as RS485(...) does. Opening an open object does nothing.
        """
        loop = asyncio.get_running_loop()
        self._recover(loop)
        if not self._line.closed:
            return self
        self._closing = False
        if not self._line.open(False):
            await self._in_helper(loop, self._open_unwanted, self._open_undone, self._line.open, True)
        if self._closing:  # close() came while the helper opened it; close() closes it again
            raise self._closed_error()
        self._fd = self._line.fileno()
        _open_objects.add(self)
        return self

    async def close(self):
        """Close the device: wait for the running exchange, end every call still waiting
        with ErrFatal "Device is closed", put the line back and close the device file. Puts
        the line back only with the device held: another program that keeps it for 2 s
        leaves it as it is. An open() still waiting for the device ends with ErrFatal "Device is
        closed". Calling close again does nothing."""
        loop = asyncio.get_running_loop()
        if self._line.forkedChild:  # the helper thread and the device's turn are the parent's
            self._closing = True
            self._line.close(True)
            _open_objects.discard(self)
            return
        self._recover(loop)
        if self._line.closed and self._helper is None:
            return
        self._closing = True
        while self._waiters:
            future, call = self._waiters.popleft()
            if not future.done():
                future.set_exception(self._closed_error() if call is _RECEPTION or call is _IDLE
                                     else self._line.closedError(call))
        self._line.stopWaiting(True)
        if self._wakeup is not None and not self._wakeup.done():
            self._wakeup.set_result(None)
        while self._busy or self._helper is not None:
            # The running call ends within its answer window, a helper's wait within 50 ms.
            idle = loop.create_future()
            self._waiters.append((idle, _IDLE))
            await asyncio.shield(idle)
        self._stop_reading()
        if not self._line.closed and not self._line.close(False):
            await self._in_helper(loop, lambda result, error: None, lambda result: None,
                                  self._line.close, True)
        _open_objects.discard(self)

    async def __aenter__(self):
        return await self.open()

    async def __aexit__(self, exc_type, exc_value, traceback):
        await self.close()

    # The nine operations: the same arguments, results and exceptions as RS485's.

    async def askByte(self, address, command):
        """Ask the device for a byte of data (awaited RS485.askByte)."""
        return await self._exchange(self._line.askByte, address, command)

    async def askWord(self, address, command):
        """Ask the device for a word of data (awaited RS485.askWord)."""
        return await self._exchange(self._line.askWord, address, command)

    async def askLong(self, address, command):
        """Ask the device for a double word of data (awaited RS485.askLong)."""
        return await self._exchange(self._line.askLong, address, command)

    async def askData(self, address, command):
        """Ask the device for a variable length data (awaited RS485.askData)."""
        return await self._exchange(self._line.askData, address, command)

    async def askRaw(self, bytes):
        """Ask the device with a raw request (awaited RS485.askRaw)."""
        return await self._exchange(self._line.askRaw, bytes)

    async def sendSimpleCommand(self, address, command):
        """Send a nullary command to the device (awaited RS485.sendSimpleCommand)."""
        return await self._exchange(self._line.sendSimpleCommand, address, command)

    async def sendByteCommand(self, address, command, argument):
        """Send an unary command to the device (awaited RS485.sendByteCommand)."""
        return await self._exchange(self._line.sendByteCommand, address, command, argument)

    async def sendWordCommand(self, address, command, argument):
        """Send an unary command to the device (awaited RS485.sendWordCommand)."""
        return await self._exchange(self._line.sendWordCommand, address, command, argument)

    async def sendData(self, address, bytes):
        """Send variable length data to the device (awaited RS485.sendData)."""
        return await self._exchange(self._line.sendData, address, bytes)

    async def readData(self, timeout=0.0):
        """Receive a frame that a module sent on its own (awaited RS485.readData).

        Waits up to timeout seconds (0 to 10) for input, on the loop; reads only with the
        device held. Returns None or (address, count, values)."""
        wait = self._line.receptionWait(timeout)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + wait
        await self._queue(loop, _RECEPTION)
        try:
            while True:
                if self._line.gone:
                    await self._reachable(loop)
                self._check_open()
                frame = self._line.takeArrived()
                if frame == _AWAY:  # a fresh connection failed before it proved itself: wait again
                    continue
                if frame:
                    return frame
                left = deadline - loop.time()
                if left <= 0:
                    return None
                if frame is None:  # another user holds the device: look again shortly
                    await asyncio.sleep(min(left, 0.001))
                else:
                    await self._input_or_timeout(loop, left)
        finally:
            self._next()

    async def resetData(self):
        """Forget the frames received so far (awaited RS485.resetData)."""
        self._line.resetData()

    @property
    def logstr(self):
        """The trace of the most recent exchange, as RS485.logstr."""
        return self._line.logstr

    @property
    def txCount(self):
        """The number of requests written to the line, as RS485.txCount."""
        return self._line.txCount

    @property
    def errCount(self):
        """The number of exchanges without a usable answer, as RS485.errCount."""
        return self._line.errCount

    @property
    def strayCount(self):
        """The number of frames that were no answer to the request they came after, as
        RS485.strayCount."""
        return self._line.strayCount

    @property
    def timeout(self):
        """The answer window in seconds, as RS485.timeout."""
        return self._line.timeout

    @timeout.setter
    def timeout(self, seconds):
        self._line.timeout = seconds

    @property
    def echo(self):
        """Whether the adapter hears its own requests (local echo), as RS485.echo."""
        return self._line.echo

    @echo.setter
    def echo(self, on):
        self._line.echo = on

    @property
    def lockTimeout(self):
        """How long a call waits for the device while another user holds it, in seconds, as
        RS485.lockTimeout; the helper thread does that wait, never the loop."""
        return self._line.lockTimeout

    @lockTimeout.setter
    def lockTimeout(self, seconds):
        self._line.lockTimeout = seconds

    @property
    def reconnect(self):
        """How long a call waits for a device that went away, in seconds (0: off), as
        RS485.reconnect; the device is opened again in the helper thread, never on the loop."""
        return self._line.reconnectTime

    @reconnect.setter
    def reconnect(self, seconds):
        self._line.reconnectTime = seconds

    @property
    def away(self):
        """None, or since when the device is away (seconds since the epoch), as RS485.away."""
        return self._line.away

    @property
    def retries(self):
        """Extra tries of an exchange that ended in DSC, EER, NAK or COL, as RS485.retries; a
        retry queues again behind the calls made meanwhile."""
        return self._line.retries

    @retries.setter
    def retries(self, count):
        self._line.retries = count

    @property
    def offlineAfter(self):
        """Calls in a row without an answer that make a module offline, as RS485.offlineAfter."""
        return self._line.offlineAfter

    @offlineAfter.setter
    def offlineAfter(self, calls):
        self._line.offlineAfter = calls

    @property
    def probeInterval(self):
        """Seconds between two probes of an offline module, as RS485.probeInterval."""
        return self._line.probeInterval

    @probeInterval.setter
    def probeInterval(self, seconds):
        self._line.probeInterval = seconds

    @property
    def offline(self):
        """The offline modules, {address: since}, as RS485.offline."""
        return self._line.offline

    @property
    def rs485(self):
        """The kernel's RS-485 mode, as RS485.rs485, once the object is open. Set between calls:
        the loop never waits for the device, so while a call of this object runs or another user
        holds the device, the assignment raises ErrFatal "Device busy" (errno EBUSY) and changes
        nothing."""
        return self._line.rs485

    @rs485.setter
    def rs485(self, settings):
        self._line.setRS485(settings, self._busy or self._helper is not None)

    @property
    def traceHook(self):
        """A callable that sees every exchange, or None, as RS485.traceHook. Called in the
        loop's thread: by the awaiting task, or, for a call cancelled after its request was
        written, when its exchange ends (an exception from it then goes to the loop's
        exception handler)."""
        return self._hook

    @traceHook.setter
    def traceHook(self, hook):
        if hook is not None and not callable(hook):
            raise TypeError("traceHook must be callable or None")
        self._hook = hook

    # The queue: one call at a time, in the order of calling.

    def _check_open(self):
        if self._closing or self._line.closed:
            raise self._closed_error()

    def _closed_error(self):
        """ErrFatal "Device is closed" for a call that made no request: with the device only."""
        error = ErrFatal("Device is closed")
        error.device = self._line.device
        return error

    async def _queue(self, loop, call):
        self._recover(loop)
        if self._closing or self._line.closed:
            if call is _RECEPTION:
                raise self._closed_error()
            raise self._line.closedError(call)
        if not self._busy and not self._waiters:
            self._busy = True
            return
        future = loop.create_future()
        self._waiters.append((future, call))
        try:
            await future
        except asyncio.CancelledError:
            if future.done() and not future.cancelled() and future.exception() is None:
                self._next()  # handed the turn just as it was cancelled: pass it on
            raise

    def _wake_closing(self):
        """Wakes a close that waits for the object to be free, leaving the object as it is."""
        while self._waiters:
            future, call = self._waiters.popleft()
            if not future.done():
                future.set_result(None)

    def _next(self):
        """Hands the object to the next waiting call, or leaves it free."""
        while self._waiters:
            future, call = self._waiters.popleft()
            if not future.done():
                future.set_result(None)
                if call is not _IDLE:
                    return
        self._busy = False

    # One exchange.

    async def _exchange(self, operation, *args):
        """One call: its request built now (refused now, before the line, as RS485 refuses it),
        then its exchange once it has the object, tried again where the policy says so."""
        loop = asyncio.get_running_loop()
        if self._loop is not loop:
            self._recover(loop)
        if self._busy or self._waiters or self._closing:
            call = self._build(operation, args, False)
            await self._queue(loop, call)
            step = self._line.beginQueued(call)
        else:
            # The object is free: the call starts as it is built, in one call into the line.
            self._busy = True
            try:
                step = self._build(operation, args, True)
            except BaseException:
                self._next()
                raise
        while True:
            while step != _DONE:
                if step <= _BUSY_DEVICE:  # away, or another user holds the device: a helper waits
                    step = await self._waited(loop, step)
                else:
                    step = await self._run(loop, step)
            try:
                result = self._line.finish(self._hook, True)
            except BaseException:
                self._next()
                raise
            self._next()
            if type(result) is not _AsyncCall:
                return result
            # Another try queues again: calls to other modules go first, none is held up by it.
            await self._queue(loop, result)
            step = self._line.beginQueued(result)

    async def _run(self, loop, step):
        """The request has gone out: from here the exchange runs to its end whatever happens to
        the caller, or until its loop ends. Its last step: _DONE, or _AWAY where a fresh
        connection failed before it proved itself (the call waits for the device again)."""
        done = loop.create_future()
        self._done = done
        self._step_loop = loop
        self._timer = None
        self._advance(step)
        try:
            return await done
        except asyncio.CancelledError:
            if self._done is done:  # still running: ended with its loop, if that ends first
                self._guard = self._loop_guard(loop)
            elif not done.cancelled():  # it ended just as its caller was cancelled
                self._dropped(loop)
                self._next()
            raise

    def _build(self, operation, args, start):
        """The call's request. A request refused before the line (closed object, "Request too
        long") is shown to traceHook with an empty trace, as RS485 shows it."""
        try:
            return operation(*args, start)
        except ErrFatal as error:
            if self._hook is not None:
                self._hook("", error)
            raise

    async def _reachable(self, loop, call=None):
        """With the object's turn: opens the device again, in a helper thread, if it went away.
        False when that failed for a call (the failure is the call's, and the turn is passed on
        when it raised), or, without a call, the failure raised."""
        if not self._line.gone:
            return True
        self._stop_reading()
        try:
            opened = await self._in_helper(loop, lambda result, error: None, lambda result: None,
                                           self._line.reconnect, call is not None)
        except BaseException:
            if call is not None:
                self._next()
            raise
        if not opened:
            return False
        self._fd = self._line.fileno()
        return True

    async def _waited(self, loop, step):
        """The object's call waits in a helper thread: for the device that went away (opened
        again), then for the device another user holds; its next step then, _DONE when it failed.
        A call cancelled meanwhile sends nothing and passes the object on."""
        if step == _AWAY:
            if not await self._reachable(loop, True):
                return _DONE
            step = self._line.begin()
        if step == _BUSY_DEVICE:
            # Cancelled here, the helper's end passes the object on, and a turn it took goes back.
            taken = await self._in_helper(loop, self._turn_unwanted, self._turn_undone,
                                          self._line.takeTurn, True)
            if taken == _FAILED:
                return _DONE
            if self._closing:  # the helper took the device just as close() began: nothing is sent
                self._line.releaseTurn()
                self._next()
                raise self._line.closedError(None)
            step = self._line.start()
        return step

    def _advance(self, step):
        loop = self._step_loop
        if step >= 0:  # input, for at most `step` seconds
            self._awaiting_input = True
            if self._reading is not loop:
                self._stop_reading()
                loop.add_reader(self._fd, self._on_input)
                self._reading = loop
            self._timer = loop.call_later(step, self._on_timer)
            return
        self._awaiting_input = False
        if step == _TIMER:
            self._timer = loop.call_later(self._line.wait, self._on_left)
        elif step == _WRITABLE:
            loop.add_writer(self._fd, self._on_writable)
        else:
            done = self._done
            self._done = self._timer = None
            self._end_guard()
            if done.cancelled():
                self._dropped(loop)
                self._next()
            else:
                done.set_result(step)

    def _stop_reading(self):
        if self._reading is not None:
            if not self._reading.is_closed():
                self._reading.remove_reader(self._fd)
            self._reading = None

    def _on_writable(self):
        self._step_loop.remove_writer(self._fd)
        self._advance(self._line.writable())

    def _on_left(self):
        self._advance(self._line.left())

    def _on_input(self):
        if not self._awaiting_input:  # between exchanges, or before the request has left: not yet
            self._stop_reading()
            return
        step = self._line.readable()
        if step >= 0:
            return  # the timer looks at the moved deadline when it comes
        self._timer.cancel()
        self._advance(step)

    def _on_timer(self):
        step = self._line.expired()
        if step >= 0:
            self._timer = self._step_loop.call_later(step, self._on_timer)
            return
        self._advance(step)

    def _dropped(self, loop):
        """The result of a call cancelled after its request was written: the hook sees it."""
        try:
            self._line.finish(self._hook, False)
        except RuntimeError:
            pass
        except Exception as error:
            loop.call_exception_handler({"message": "traceHook raised", "exception": error})

    # The end of a loop that left something running here.

    def _loop_guard(self, loop):
        """An asynchronous generator that the loop closes as it shuts down (asyncio.run shuts the
        loop's generators down before it closes the loop): it ends the dropped exchange then."""
        async def guard():
            try:
                yield
            finally:
                self._guard = None
                if self._done is not None and self._step_loop is loop:
                    self._abort_step()
                    self._next()
                    self._dropped(loop)

        generator = guard()
        try:
            generator.asend(None).send(None)  # to its yield: the loop knows it from here on
        except StopIteration:
            pass
        return generator

    def _end_guard(self):
        generator, self._guard = self._guard, None
        if generator is not None:
            try:
                generator.asend(None).send(None)  # past its yield: it ends with nothing to do
            except StopAsyncIteration:
                pass

    def _abort_step(self):
        """Ends the running exchange at once, as a close does."""
        loop, timer = self._step_loop, self._timer
        self._done = self._timer = None
        self._awaiting_input = False
        if timer is not None:
            timer.cancel()
        if not loop.is_closed():
            loop.remove_writer(self._fd)
        self._stop_reading()
        self._line.abort()

    def _recover(self, loop):
        """Before the object serves `loop`: when the loop it served last has closed, ends what that
        loop left behind (a running exchange, a helper's wait, calls queued on it) at once."""
        last, self._loop = self._loop, loop
        if last is None or last is loop or not last.is_closed():
            return
        self._line.stopWaiting(True)
        self._join_helper()  # it undoes what it took itself
        if self._done is not None:
            self._abort_step()
        self._end_guard()
        self._line.abort()
        self._waiters.clear()
        self._busy = False
        self._reading = None
        self._wakeup = None
        self._closing = False

    def _join_helper(self):
        thread = self._helper_thread
        if thread is not None:
            thread.join()
        self._helper = self._helper_thread = None

    # Waits with no descriptor to watch, and waits for input.

    def _turn_unwanted(self, taken, error):
        if taken == _TAKEN:
            self._line.releaseTurn()
        self._next()

    def _turn_undone(self, taken):
        if taken == _TAKEN:
            self._line.releaseTurn()

    def _open_undone(self, opened):
        if opened:
            self._line.close(True)

    def _open_unwanted(self, opened, error):
        if opened:
            self._line.stopWaiting(True)
            if not self._line.close(False):
                self._line.close(True)

    def _in_helper(self, loop, unwanted, undo, function, *args):
        """Runs a wait for the device in one helper thread and hands its result back to the
        loop. A cancelled caller leaves the thread to end (stopWaiting ends it within 50 ms);
        unwanted(result, error) then undoes what it did, on the loop. When the loop has closed
        meanwhile, the thread undoes it at once with undo(result), which touches the line alone."""
        future = loop.create_future()
        self._helper = future
        self._line.stopWaiting(False)

        def finished(result, error):
            if self._helper is future:
                self._helper = self._helper_thread = None
            if future.cancelled():
                unwanted(result, error)
            elif error is not None:
                future.set_exception(error)
            else:
                future.set_result(result)
            if self._closing:
                self._wake_closing()

        def run():
            result, error = None, None
            try:
                result = function(*args)
            except BaseException as e:
                error = e
            try:
                loop.call_soon_threadsafe(finished, result, error)
            except RuntimeError:  # the loop has closed: nobody waits any more
                undo(result)

        thread = threading.Thread(target=run, name="pyvarn device wait", daemon=True)
        self._helper_thread = thread
        thread.start()
        future.add_done_callback(lambda f: f.cancelled() and self._line.stopWaiting(True))
        return future

    def _input_or_timeout(self, loop, seconds):
        fd = self._fd
        self._stop_reading()
        wakeup = loop.create_future()
        self._wakeup = wakeup

        def ready():
            if not wakeup.done():
                wakeup.set_result(None)

        loop.add_reader(fd, ready)
        timer = loop.call_later(seconds, ready)

        def cleanup(_):
            loop.remove_reader(fd)
            timer.cancel()
            self._wakeup = None

        wakeup.add_done_callback(cleanup)
        return wakeup
