"""A fake sysfs tree laid out as the kernel lays out serial devices: a USB adapter (ftdi_sio, with
its usb-serial port), a USB modem-class device (cdc_acm), a built-in 16550 port behind the
serial-base layer, a port slot without UART, and a virtual terminal. For the tests of what reads
sysfs: varnctl ports, and pyvarn's look at the adapter behind a device name (PYVARN_SYSFS_ROOT)."""

import os
import shutil
import tempfile


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


def link(path, target):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


class FakeSysfs:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="varnctl-sysfs-")
        self.sys = os.path.join(self.root, "sys")
        self.dev = os.path.join(self.root, "dev")
        os.makedirs(os.path.join(self.sys, "class", "tty"))
        os.makedirs(self.dev)

    def driver(self, folder, bus, name):
        target = os.path.join(self.sys, "bus", bus, "drivers", name)
        os.makedirs(target, exist_ok=True)
        link(os.path.join(folder, "driver"), target)

    def terminal(self, name, device_folder=None, uart_type=None):
        """/sys/class/tty/NAME, a link into devices/, with its device link where there is hardware."""
        parent = device_folder or os.path.join(self.sys, "devices", "virtual")
        folder = os.path.join(parent, "tty", name)
        os.makedirs(folder)
        classes = os.path.join(self.sys, "class", "tty")
        link(os.path.join(classes, name), os.path.relpath(folder, classes))
        if device_folder:
            link(os.path.join(folder, "device"), os.path.relpath(device_folder, folder))
        if uart_type is not None:
            write(os.path.join(folder, "type"), str(uart_type))

    def usb_device(self, path, vendor, product, manufacturer, product_name, serial=None):
        usb = os.path.join(self.sys, "devices", "pci0000:00", "0000:00:14.0", "usb1", path)
        for name, value in (("idVendor", vendor), ("idProduct", product), ("manufacturer", manufacturer),
                            ("product", product_name), ("serial", serial)):
            if value is not None:
                write(os.path.join(usb, name), value)
        return usb

    def ftdi(self, serial="A10K1234", name="ttyUSB0"):
        usb = self.usb_device("1-2", "0403", "6001", "FTDI", "FT232R USB UART", serial)
        interface = os.path.join(usb, "1-2:1.0")
        port = os.path.join(interface, name)
        os.makedirs(port)
        self.driver(interface, "usb", "ftdi_sio")
        self.driver(port, "usb-serial", "ftdi_sio")
        self.terminal(name, port)
        link(os.path.join(self.dev, "serial", "by-id", "usb-FTDI_FT232R_USB_UART_%s-if00-port0" % serial),
             "../../" + name)

    def acm(self):
        usb = self.usb_device("1-3", "2341", "0043", None, "Arduino Uno")
        interface = os.path.join(usb, "1-3:1.0")
        os.makedirs(interface)
        self.driver(interface, "usb", "cdc_acm")
        self.terminal("ttyACM0", interface)

    def builtin(self):
        pnp = os.path.join(self.sys, "devices", "pnp0", "00:05")
        ctrl = os.path.join(pnp, "00:05:0")
        port = os.path.join(ctrl, "00:05:0.0")
        os.makedirs(port)
        self.driver(pnp, "pnp", "serial")
        self.driver(ctrl, "serial-base", "ctrl")
        self.driver(port, "serial-base", "port")
        self.terminal("ttyS0", port, uart_type=4)
        empty = os.path.join(self.sys, "devices", "platform", "serial8250", "serial8250:0", "serial8250:0.1")
        os.makedirs(empty)
        self.driver(empty, "serial-base", "port")
        self.terminal("ttyS1", empty, uart_type=0)

    def remove(self):
        shutil.rmtree(self.root)
