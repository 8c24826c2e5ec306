# Type stub of the pyvarn extension module: scripts talk to modules on an RS-485 bus through one
# RS485 object per serial device.
from os import PathLike
from types import TracebackType
from typing import Callable, ClassVar

from _typeshed import ReadableBuffer

# The release, as the package metadata, varnctl --version and varnsim --version give it.
__version__: str

# Every exception has address, command, trace and device; each is None where it does not apply
# (an open that failed made no request, and ErrDriver is never raised).

# A failed system call (with the system's error text) or an unusable setting. Raised by an
# exchange, it carries the same context as ErrSignal, and errno: the failing call's error number,
# None for a fixed text ("Request too long", "Device is closed"). Raised while opening, or by a
# member that makes no exchange, it carries device and errno; address, command and trace are None.
class ErrFatal(RuntimeError):
    address: int | None
    command: int | None
    trace: str | None
    device: str | None
    errno: int | None

# Registered for completeness; nothing raises it.
class ErrDriver(RuntimeError):
    address: int | None
    command: int | None
    trace: str | None
    device: str | None

# An answer the method does not accept; the text is its abbreviation ("NOD", "DSC", ...). It
# carries the exchange's context: the request's first two bytes as sent (address, command; None
# where the request was shorter), the exchange's trace as logstr had it right after (empty when the
# request never reached the line) and the device's path.
class ErrSignal(RuntimeError):
    address: int | None
    command: int | None
    trace: str | None
    device: str | None

class RS485:
    # Result codes of the send methods; none returns NONE.
    DONE: ClassVar[int]
    BUSY: ClassVar[int]
    NONE: ClassVar[int]

    # A path with a NUL byte raises ValueError and opens nothing. "tcp://HOST:PORT" and
    # "rfc2217://HOST:PORT" name a serial server (ser2net) instead of a device file; any other
    # SCHEME://, or a malformed URL, raises ValueError before anything is connected.
    def __init__(self, filename: str | bytes | bytearray | PathLike[str] | PathLike[bytes],
                 baudrate: int) -> None: ...
    # An address outside 0..255, a command id outside -128..255, a byte argument outside -128..255
    # or a word argument outside -32768..65535 raises ValueError, naming it, and sends nothing.
    def askByte(self, address: int, command: int) -> int: ...
    def askWord(self, address: int, command: int) -> int: ...
    def askLong(self, address: int, command: int) -> int: ...
    def askData(self, address: int, command: int) -> bytes: ...
    def askRaw(self, bytes: ReadableBuffer) -> bytes: ...
    def sendSimpleCommand(self, address: int, command: int) -> int: ...
    def sendByteCommand(self, address: int, command: int, argument: int) -> int: ...
    def sendWordCommand(self, address: int, command: int, argument: int) -> int: ...
    def sendData(self, address: int, bytes: ReadableBuffer) -> int: ...

    # Restores the line settings found at construction and closes the device; idempotent. Every
    # other call on a closed object raises ErrFatal "Device is closed".
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> RS485: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

    # The trace of the most recent exchange, e.g. "-> 05 10 <- 2a ", and the transport's counters.
    @property
    def logstr(self) -> str: ...
    @property
    def txCount(self) -> int: ...
    @property
    def errCount(self) -> int: ...
    # Frames passed over as no answer to their request (another module's or command's), and late
    # answers that readData dropped.
    @property
    def strayCount(self) -> int: ...
    # The answer window in seconds: more than 0 and at most 10 (ValueError otherwise), 0.01 unless set.
    timeout: float
    # The adapter hears its own requests (local echo): each exchange takes the request's copy off
    # the line before its answer. False unless set.
    echo: bool
    # How long a call waits for a device another user holds, in seconds (0 to 3600; 10.5 unless
    # set); then ErrFatal "Device busy" with errno EBUSY.
    lockTimeout: float
    # Called after every exchange of this object as hook(trace, outcome): the value returned or the
    # exception about to be raised. None by default.
    traceHook: Callable[[str, int | bytes | BaseException], object] | None
    # Unattended operation (docs/unattended.md). Seconds a call waits for a device that went away,
    # 0 (off, the default) or float("inf"); away: None, or since when (epoch seconds).
    reconnect: float
    @property
    def away(self) -> float | None: ...
    # Extra tries of DSC, EER, NAK and COL (0..100); calls in a row without an answer that make a
    # module offline (0: never); seconds between two probes of an offline module (5 unless set).
    retries: int
    offlineAfter: int
    probeInterval: float
    # {address: since} of the offline modules.
    @property
    def offline(self) -> dict[int, float]: ...
    # The kernel's RS-485 mode (docs/hardware.md): None until set; assign {"rtsOnSend": bool,
    # "rtsAfterSend": bool, "delayBeforeSend": ms, "delayAfterSend": ms, "rxDuringTx": bool}, each
    # optional, or None to put back the mode found at open. Reads as the driver applied it.
    rs485: dict[str, bool | int] | None

    # One frame a module sent on its own, waited for up to timeout seconds (0 to 10; 0: do not
    # wait): None, or (address, running frame count, 16-bit values). Broken frames are skipped.
    def readData(self, timeout: float = 0.0) -> tuple[int, int, list[int]] | None: ...
    # Forgets what has been received so far; the frame count starts again from 0.
    def resetData(self) -> None: ...
    # <pyvarn.RS485 device='/dev/ttyUSB0' rate=115 open>
    def __repr__(self) -> str: ...

# RS485 for asyncio: the same methods and attributes, awaited; the event loop never waits on the
# bus. Building does no I/O; open() (or async with) opens the device. Calls on one object are served
# in the order they were made. A call cancelled before its request went out sends nothing; one
# cancelled after runs to its end, counted and traced, and its result is dropped.
class AsyncRS485:
    DONE: ClassVar[int]
    BUSY: ClassVar[int]
    NONE: ClassVar[int]

    def __init__(self, filename: str | bytes | bytearray | PathLike[str] | PathLike[bytes],
                 baudrate: int) -> None: ...
    async def open(self) -> AsyncRS485: ...
    # Ends every call still waiting with ErrFatal "Device is closed"; idempotent.
    async def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    async def __aenter__(self) -> AsyncRS485: ...
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...
    async def askByte(self, address: int, command: int) -> int: ...
    async def askWord(self, address: int, command: int) -> int: ...
    async def askLong(self, address: int, command: int) -> int: ...
    async def askData(self, address: int, command: int) -> bytes: ...
    async def askRaw(self, bytes: ReadableBuffer) -> bytes: ...
    async def sendSimpleCommand(self, address: int, command: int) -> int: ...
    async def sendByteCommand(self, address: int, command: int, argument: int) -> int: ...
    async def sendWordCommand(self, address: int, command: int, argument: int) -> int: ...
    async def sendData(self, address: int, bytes: ReadableBuffer) -> int: ...
    async def readData(self, timeout: float = 0.0) -> tuple[int, int, list[int]] | None: ...
    async def resetData(self) -> None: ...
    @property
    def logstr(self) -> str: ...
    @property
    def txCount(self) -> int: ...
    @property
    def errCount(self) -> int: ...
    @property
    def strayCount(self) -> int: ...
    timeout: float
    echo: bool
    lockTimeout: float
    # Called in the loop's thread after every exchange, also one whose caller was cancelled.
    traceHook: Callable[[str, int | bytes | BaseException], object] | None
    # Unattended operation (docs/unattended.md). Seconds a call waits for a device that went away,
    # 0 (off, the default) or float("inf"); away: None, or since when (epoch seconds).
    reconnect: float
    @property
    def away(self) -> float | None: ...
    # Extra tries of DSC, EER, NAK and COL (0..100); calls in a row without an answer that make a
    # module offline (0: never); seconds between two probes of an offline module (5 unless set).
    retries: int
    offlineAfter: int
    probeInterval: float
    # {address: since} of the offline modules.
    @property
    def offline(self) -> dict[int, float]: ...
    # The kernel's RS-485 mode (docs/hardware.md): None until set; assign {"rtsOnSend": bool,
    # "rtsAfterSend": bool, "delayBeforeSend": ms, "delayAfterSend": ms, "rxDuringTx": bool}, each
    # optional, or None to put back the mode found at open. Reads as the driver applied it.
    rs485: dict[str, bool | int] | None
    # <pyvarn.AsyncRS485 device='/dev/ttyUSB0' rate=115 open>
    def __repr__(self) -> str: ...
