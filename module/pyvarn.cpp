// The pyvarn extension module: the script-visible class RS485, one serial transport per object,
// with its docstrings and result codes, and the exceptions that scripts catch.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "exchange.h"

namespace py = pybind11;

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
// and released before this returns.
std::vector<unsigned char> buffer_bytes(const py::buffer& buffer) {
    py::buffer_info view = buffer.request();
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(view.size * view.itemsize));
    append_items(static_cast<const char*>(view.ptr), view, 0, bytes);
    return bytes;
}

py::bytes to_bytes(const std::vector<unsigned char>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

// The object behind each script-visible RS485: owns one transport and turns every method call
// into exactly one exchange on it.
class rs485 {
public:
    // baudrate in kbit/s. Opens and configures the device; the transport closes it again on every
    // failure, so a failed construction leaves nothing open.
    rs485(const std::string& filename, int baudrate)
        : impl(RS485ImplFactory(filename, baudrate).create()) {}
    rs485(const rs485&) = delete;
    rs485& operator=(const rs485&) = delete;

    // Addresses and command ids are passed whole; the core sends their low 8 bits.
    int askByte(unsigned int address, int command) {
        return impl->askByte(address, static_cast<AByte>(command));
    }
    int askWord(unsigned int address, int command) {
        return impl->askWord(address, static_cast<AWord>(command));
    }
    int askLong(unsigned int address, int command) {
        return impl->askLong(address, static_cast<ALong>(command));
    }
    py::bytes askData(unsigned int address, int command) {
        return to_bytes(impl->askData(address, static_cast<AData>(command)));
    }
    py::bytes askRaw(const py::buffer& bytes) { return to_bytes(impl->askRaw(buffer_bytes(bytes))); }
    int sendSimpleCommand(unsigned int address, int command) {
        return impl->sendSimpleCommand(address, static_cast<SComm>(command));
    }
    int sendByteCommand(unsigned int address, int command, int argument) {
        return impl->sendByteCommand(address, static_cast<SByte>(command), static_cast<char>(argument));
    }
    int sendWordCommand(unsigned int address, int command, int argument) {
        return impl->sendWordCommand(address, static_cast<SWord>(command), static_cast<short>(argument));
    }
    // The count is the buffer's whole byte length: the core refuses what does not fit a request
    // ("Request too long") instead of sending a count that disagrees with the payload.
    int sendData(unsigned int address, const py::buffer& bytes) {
        std::vector<unsigned char> data = buffer_bytes(bytes);
        return impl->sendData(address, static_cast<SData>(data.size()), data);
    }

    static const char* const docstring;
    static const char* const init_docstring;
    static const char* const askByte_docstring;
    static const char* const askWord_docstring;
    static const char* const askLong_docstring;
    static const char* const askData_docstring;
    static const char* const askRaw_docstring;
    static const char* const sendSimpleCommand_docstring;
    static const char* const sendByteCommand_docstring;
    static const char* const sendWordCommand_docstring;
    static const char* const sendData_docstring;

private:
    std::unique_ptr<BaseRS485> impl;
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
PYBIND11_MODULE(pyvarn, m) {
    py::register_exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError);

    py::class_<rs485> cls(m, "RS485", rs485::docstring);
    cls.def(py::init<const std::string&, int>(), rs485::init_docstring, py::arg("filename"),
            py::arg("baudrate"));
    cls.def("askByte", &rs485::askByte, rs485::askByte_docstring, py::arg("address"), py::arg("command"));
    cls.def("askWord", &rs485::askWord, rs485::askWord_docstring, py::arg("address"), py::arg("command"));
    cls.def("askLong", &rs485::askLong, rs485::askLong_docstring, py::arg("address"), py::arg("command"));
    cls.def("askData", &rs485::askData, rs485::askData_docstring, py::arg("address"), py::arg("command"));
    cls.def("askRaw", &rs485::askRaw, rs485::askRaw_docstring, py::arg("bytes"));
    cls.def("sendSimpleCommand", &rs485::sendSimpleCommand, rs485::sendSimpleCommand_docstring,
            py::arg("address"), py::arg("command"));
    cls.def("sendByteCommand", &rs485::sendByteCommand, rs485::sendByteCommand_docstring,
            py::arg("address"), py::arg("command"), py::arg("argument"));
    cls.def("sendWordCommand", &rs485::sendWordCommand, rs485::sendWordCommand_docstring,
            py::arg("address"), py::arg("command"), py::arg("argument"));
    cls.def("sendData", &rs485::sendData, rs485::sendData_docstring, py::arg("address"),
            py::arg("bytes"));

    // Result codes of the send methods; no method returns NONE.
    cls.attr("DONE") = 0;
    cls.attr("BUSY") = 1;
    cls.attr("NONE") = 2;
}
