// The pyvarn extension module: the exceptions that scripts catch, RS485 (rs485.cpp), and
// AsyncRS485, whose loop side is the Python file _pyvarn_async.py beside the module and whose line
// side is _AsyncLine (async_line.cpp). The loop side imports asyncio, which costs a third of a
// short program's start under PyPy, so it is loaded when a script first asks for AsyncRS485.
#include <pybind11/pybind11.h>

#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "async_line.h"
#include "exchange.h"
#include "rs485.h"

namespace py = pybind11;

namespace {

// AsyncRS485's loop side, installed beside the module (build/module, `cmake --install`, the wheel).
constexpr const char* kLoopSideName = "_pyvarn_async";
// What the module takes from its loop side, when a script first asks for one of these names.
constexpr const char* kLoopSideExports[] = {"AsyncRS485"};

// The file of this module, as the dynamic loader opened it.
std::string module_file() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&module_file), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

// Runs the loop side's file as the module _pyvarn_async, with the names it takes from this module
// given first, and returns it. The file is the one beside this module, whatever sys.path holds, so
// that a module never runs another build's loop side; a traceback names it and its lines.
py::module_ load_loop_side(const py::module_& m) {
    std::string file = module_file();
    std::size_t slash = file.rfind('/');
    file = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/" + kLoopSideName + ".py";
    if (::access(file.c_str(), R_OK) != 0)
        throw py::import_error("pyvarn: " + file + " is missing: AsyncRS485's asyncio side is installed beside "
                               "the module (install pyvarn again)");
    py::module_ loopSide = py::module_::import("types").attr("ModuleType")(kLoopSideName);
    loopSide.attr("__file__") = file;
    for (const char* name : {"_AsyncLine", "_AsyncCall", "ErrFatal"}) loopSide.attr(name) = m.attr(name);
    // Compiled under the file's own name, so that tracebacks and linecache find its lines.
    py::object opened = py::module_::import("io").attr("open_code")(file);
    py::object source;
    try {
        source = opened.attr("read")();
    } catch (...) {
        opened.attr("close")();
        throw;
    }
    opened.attr("close")();
    py::module_ builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(source, file, "exec");
    py::object modules = py::module_::import("sys").attr("modules");
    modules[kLoopSideName] = loopSide;
    try {
        builtins.attr("exec")(code, loopSide.attr("__dict__"));
    } catch (...) {
        modules.attr("pop")(kLoopSideName, py::none());  // so that the next access tries afresh
        throw;
    }
    return loopSide;
}

bool is_loop_side_export(const std::string& name) {
    for (const char* exported : kLoopSideExports)
        if (name == exported) return true;
    return false;
}

// Holds a threading.Lock for its lifetime. Acquiring releases the interpreter lock while it waits.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~HeldLock() {
        try {
            lock_.attr("release")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("releasing pyvarn's loop side lock");
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    py::object lock_;
};

py::object new_lock() { return py::module_::import("threading").attr("Lock")(); }

// The module's __getattr__ and __dir__ (PEP 562): the first access of a name of the loop side
// loads it and sets its names on the module, which later lookups find without coming here. The
// lock makes threads that ask at once wait for the one load, so all of them get the same class;
// a load that failed (the file missing) raises ImportError to each access until one succeeds.
// A child forked while another thread loaded starts with a fresh lock, as that thread is not there
// to release it, and loads again.
void define_loop_side_access(py::module_& m) {
    auto lock = std::make_shared<py::object>(new_lock());
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([lock]() { *lock = new_lock(); }));
    m.def("__getattr__", [m, lock](const std::string& name) -> py::object {
        if (!is_loop_side_export(name))
            throw py::attribute_error("module 'pyvarn' has no attribute '" + name + "'");
        HeldLock held(*lock);
        py::dict names = m.attr("__dict__");
        if (!names.contains(name.c_str())) {  // not loaded by a thread that held the lock before
            py::module_ loopSide = load_loop_side(m);
            for (const char* exported : kLoopSideExports) names[exported] = loopSide.attr(exported);
        }
        return names[name.c_str()];
    }, py::arg("name"));
    m.def("__dir__", [m]() {
        py::list listed(m.attr("__dict__"));
        for (const char* exported : kLoopSideExports)
            if (!listed.contains(exported)) listed.append(exported);
        return listed;
    });
}

}  // namespace

PYBIND11_MODULE(pyvarn, m) {
    // No docstring of its own; PyPy would otherwise show its generic module text.
    m.attr("__doc__") = py::none();
    m.attr("__version__") = PYVARN_VERSION;
    py::register_exception<BaseRS485::ErrFatal>(m, "ErrFatal", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrDriver>(m, "ErrDriver", PyExc_RuntimeError);
    py::register_exception<BaseRS485::ErrSignal>(m, "ErrSignal", PyExc_RuntimeError);
    // Every exception has the attributes a script reads to explain it, None where they do not
    // apply (an open that failed made no request), so that an except clause that reads them never
    // meets AttributeError. An exception raised with its context sets them on the instance.
    for (const char* name : {"ErrFatal", "ErrDriver", "ErrSignal"})
        for (const char* attribute : {"address", "command", "trace", "device"})
            py::setattr(m.attr(name), attribute, py::none());
    py::setattr(m.attr("ErrFatal"), "errno", py::none());

    binding::define_rs485(m);
    // Link events go to the logger "pyvarn"; a library leaves showing them to the program.
    py::module_ logging = py::module_::import("logging");
    logging.attr("getLogger")("pyvarn").attr("addHandler")(logging.attr("NullHandler")());

    binding::define_async_line(m);
    // `from pyvarn import *` gives the loop side's names too, loading it.
    py::list all;
    for (py::handle name : m.attr("__dict__"))
        if (name.cast<std::string>()[0] != '_') all.append(name);
    for (const char* exported : kLoopSideExports) all.append(exported);
    m.attr("__all__") = all;
    define_loop_side_access(m);
}
