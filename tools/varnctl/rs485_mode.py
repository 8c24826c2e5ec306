"""The kernel's RS-485 mode of a serial driver, for varnctl doctor: whether the driver has
one and what it holds now (TIOCGRS485). Built-in UARTs with a transceiver on RTS need it switched
on (pyvarn's rs485); USB adapters have none, since they turn the line themselves, and answer ENOTTY,
as a pseudo-terminal does."""

import errno
import fcntl
import os
import stat
import struct

TIOCGRS485 = 0x542E
SER_RS485_ENABLED = 1 << 0
SER_RS485_RTS_ON_SEND = 1 << 1
SER_RS485_RTS_AFTER_SEND = 1 << 2
SER_RS485_RX_DURING_TX = 1 << 4
# struct serial_rs485: the u32 flags, delay_rts_before_send and delay_rts_after_send (ms), then 20
# bytes of addresses and padding.
SERIAL_RS485 = struct.Struct("=III20x")
# What a driver without the mode answers: ENOTTY (no rs485_config), EINVAL (refused).
NO_MODE = (errno.ENOTTY, errno.EINVAL)


def read_mode(fd):
    """The driver's RS-485 mode: {"available": False}, or {"available": True, "enabled": bool} with
    the settings pyvarn's rs485 takes while it is on; None when the driver could not be asked."""
    buffer = bytearray(SERIAL_RS485.size)
    try:
        fcntl.ioctl(fd, TIOCGRS485, buffer)
    except OSError as e:
        return {"available": False} if e.errno in NO_MODE else None
    flags, before, after = SERIAL_RS485.unpack(buffer)
    mode = {"available": True, "enabled": bool(flags & SER_RS485_ENABLED)}
    if mode["enabled"]:
        mode.update(rtsOnSend=bool(flags & SER_RS485_RTS_ON_SEND), rtsAfterSend=bool(flags & SER_RS485_RTS_AFTER_SEND),
                    delayBeforeSend=before, delayAfterSend=after, rxDuringTx=bool(flags & SER_RS485_RX_DURING_TX))
    return mode


def mode_at(device):
    """The mode of the device's driver, opening it without waiting for a carrier; None when it cannot
    be opened or asked. Only a character device is opened: a listing never blocks on another file."""
    try:
        if not stat.S_ISCHR(os.stat(device).st_mode):
            return None
        fd = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        return read_mode(fd)
    finally:
        os.close(fd)


def describe(mode):
    """The mode as doctor's row says it."""
    if mode is None:
        return "could not be asked"
    if not mode["available"]:
        return "no RS-485 mode in the driver: the adapter turns the line itself (USB adapters do)"
    if not mode["enabled"]:
        return "available, off (pyvarn's rs485 switches it on: see docs/hardware.md)"
    return "on: " + settings_text(mode)


def settings_text(mode):
    flags = [name for name in ("rtsOnSend", "rtsAfterSend", "rxDuringTx") if mode[name]]
    return "%s, delays %d/%d ms" % (" ".join(flags) or "no RTS flag", mode["delayBeforeSend"], mode["delayAfterSend"])

