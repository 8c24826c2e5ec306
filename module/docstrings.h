// The docstrings of RS485 and its members (AsyncRS485's are in its Python file).
#pragma once

namespace docstrings {

// extern is needed because a const pointer at namespace scope otherwise has internal linkage;
// define_rs485() passes these to pybind11 beside the members they describe.
extern const char* const RS485;
extern const char* const init;
extern const char* const askByte;
extern const char* const askWord;
extern const char* const askLong;
extern const char* const askData;
extern const char* const askRaw;
extern const char* const sendSimpleCommand;
extern const char* const sendByteCommand;
extern const char* const sendWordCommand;
extern const char* const sendData;
extern const char* const close;
extern const char* const closed;
// For __enter__ and, below, __exit__; the namespace keeps exit apart from the C library's
// function.
extern const char* const enter;
extern const char* const exit;
extern const char* const logstr;
extern const char* const txCount;
extern const char* const errCount;
extern const char* const strayCount;
// A property's one text covers both reading and setting.
extern const char* const timeout;
extern const char* const echo;
extern const char* const readData;
extern const char* const resetData;
extern const char* const traceHook;
extern const char* const lockTimeout;
extern const char* const reconnect;
extern const char* const away;
extern const char* const retries;
extern const char* const offlineAfter;
extern const char* const probeInterval;
extern const char* const offline;
// The property for the kernel's RS-485 mode; only case separates it from RS485, the class's text.
extern const char* const rs485;

}  // namespace docstrings
