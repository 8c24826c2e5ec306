"""varnctl ports: the serial devices present, from sysfs. It opens no device."""

import os

from varnctl.bus import EXIT_OK, NO_DEVICE_HINT

def sysfs_root():
    # The same tree pyvarn reads the adapter behind a device name from (PYVARN_SYSFS_ROOT).
    return os.environ.get("VARNCTL_SYSFS") or os.environ.get("PYVARN_SYSFS_ROOT") or "/sys"


def dev_root():
    return os.environ.get("VARNCTL_DEV", "/dev")


def read_attribute(folder, name):
    try:
        with open(os.path.join(folder, name)) as attribute:
            return attribute.read().strip() or None
    except OSError:
        return None


def usb_device_of(folder, sys_root):
    """The USB device above a terminal's device folder (the one with idVendor), or None."""
    sys_root = os.path.realpath(sys_root)
    while folder.startswith(sys_root + os.sep):
        if os.path.isfile(os.path.join(folder, "idVendor")):
            return folder
        folder = os.path.dirname(folder)
    return None


def driver_of(folder, sys_root):
    """The driver of the port's hardware: the first one above the terminal's device folder that is
    not the kernel's generic serial port layer (serial-base, whose drivers are "port" and "ctrl")."""
    sys_root = os.path.realpath(sys_root)
    while folder.startswith(sys_root + os.sep):
        link = os.path.join(folder, "driver")
        if os.path.exists(link):
            driver = os.path.realpath(link)
            if os.path.basename(os.path.dirname(os.path.dirname(driver))) != "serial-base":
                return os.path.basename(driver)
        folder = os.path.dirname(folder)
    return None


def by_id_links(dev):
    """The names under /dev/serial/by-id, by the device they point to."""
    folder = os.path.join(dev, "serial", "by-id")
    links = {}
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return links
    for name in names:
        path = os.path.join(folder, name)
        target = os.path.basename(os.path.realpath(path))
        links.setdefault(target, []).append(path)
    return links


def serial_ports():
    """The serial devices the kernel knows: USB adapters with their identity, and built-in ports
    with a UART behind them (the 8250 driver lists ports without one, of type 0)."""
    sys_root, dev = sysfs_root(), dev_root()
    classes = os.path.join(sys_root, "class", "tty")
    try:
        names = sorted(os.listdir(classes))
    except OSError:
        return []
    links = by_id_links(dev)
    ports = []
    for name in names:
        folder = os.path.join(classes, name)
        device = os.path.join(folder, "device")
        if not os.path.exists(device):
            continue  # a virtual terminal, a console, a pseudo-terminal: no device behind it
        real = os.path.realpath(device)
        driver = driver_of(real, sys_root)
        usb = usb_device_of(real, sys_root)
        if usb is None and read_attribute(folder, "type") == "0":
            continue  # a built-in port slot without a UART
        port = {"device": os.path.join(dev, name), "kind": "usb" if usb else "built-in", "driver": driver,
                "by_id": links.get(name, [])}
        if usb:
            port.update({key: read_attribute(usb, name) for key, name in (
                ("vendor_id", "idVendor"), ("product_id", "idProduct"), ("manufacturer", "manufacturer"),
                ("product", "product"), ("serial", "serial"))})
        ports.append(port)
    return ports


def port_text(port):
    words = [port["device"]]
    if port["kind"] == "usb":
        words.append("usb %s:%s" % (port["vendor_id"] or "?", port["product_id"] or "?"))
        label = " ".join(filter(None, (port["manufacturer"], port["product"])))
        if label:
            words.append(label)
        if port["serial"]:
            words.append("serial %s" % port["serial"])
    else:
        words.append("built-in")
    if port["driver"]:
        words.append("driver %s" % port["driver"])
    words += port["by_id"]
    return "  ".join(words)


def run_ports(args, out, signals):
    ports = serial_ports()
    text = "\n".join(port_text(port) for port in ports) or "no serial devices found (%s)" % NO_DEVICE_HINT
    out.result({"request": "ports", "ports": ports}, text)
    return EXIT_OK
