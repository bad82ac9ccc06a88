// What every extension module of the package shares: conversion helpers,
// the one place that releases the interpreter lock around native work, and
// the process-wide thread runtime. Includes no algorithm's header and
// registers nothing.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/deadline.hpp"
#include "core/memory_guard.hpp"
#include "core/parallel.hpp"
#include "core/validation.hpp"

namespace vormik {

namespace py = pybind11;

// The shape facts of a NumPy array, for the shared validators.
inline ArrayDims dims_of(const py::array& array) {
    ArrayDims dims;
    dims.ndim = array.ndim();
    if (dims.ndim >= 1) dims.rows = array.shape(0);
    if (dims.ndim >= 2) dims.cols = array.shape(1);
    dims.c_contiguous = (array.flags() & py::array::c_style) != 0;
    return dims;
}

// True when the array's dtype is float32 itself (native byte order).
inline bool is_float32_array(const py::array& array) {
    return array.dtype().is(py::dtype::of<float>());
}

// A C-contiguous float32 view of `array`, converted without dtype casting.
inline py::array_t<float, py::array::c_style> ensure_float32_c(const py::array& array) {
    auto converted = py::array_t<float, py::array::c_style>::ensure(array);
    if (!converted) {
        PyErr_Clear();
        throw std::invalid_argument("X_num float32 input must be C-contiguous");
    }
    return converted;
}

// A C-contiguous float64 copy or view of `array`, with casting.
inline py::array_t<double, py::array::c_style | py::array::forcecast> ensure_float64_c(
    const py::array& array) {
    auto converted = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!converted) {
        PyErr_Clear();
        throw std::invalid_argument("X_num must be convertible to a C-contiguous float64 array");
    }
    return converted;
}

// A NumPy argument as a C-contiguous array of T, converted by NumPy's casts.
template <class T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// ValueError with `message` unless `condition` holds.
inline void require(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}

// ValueError with `message` unless the array has `ndim` dimensions.
inline void require_ndim(const py::array& array, py::ssize_t ndim, const char* message) {
    require(array.ndim() == ndim, message);
}

// A native copy of the array's elements, taken while the interpreter lock is
// held, so that native work never reads Python-owned memory without it.
template <class T>
std::vector<T> copy_of(const CArray<T>& array) {
    const T* data = array.data();
    return std::vector<T>(data, data + array.size());
}

// Ctrl-C while native work runs: the poll takes the interpreter lock and runs
// Python's signal handlers; the error a handler raises (KeyboardInterrupt)
// stays set for the binding to raise when the work has ended.
inline bool python_interrupt_pending(void*) {
    py::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() != 0;
}

// Installs the interrupt poll for the calling thread while it lives.
class InterruptScope {
public:
    InterruptScope() : previous_(install_interrupt_poll(&poll())) {}
    ~InterruptScope() { install_interrupt_poll(previous_); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    static const InterruptPoll& poll() {
        static const InterruptPoll instance{&python_interrupt_pending, nullptr};
        return instance;
    }
    const InterruptPoll* previous_;
};

// Thrown when work ended because of an interrupt; the Python error is set.
struct NativeInterrupted {};

template <class Work>
auto finish_unless_interrupted(Work&& work) -> decltype(work()) {
    if constexpr (std::is_void_v<decltype(work())>) {
        std::forward<Work>(work)();
        if (interrupt_reported()) throw NativeInterrupted{};
    } else {
        auto result = std::forward<Work>(work)();
        if (interrupt_reported()) throw NativeInterrupted{};
        return result;
    }
}

// Runs native work with the interpreter lock released and takes it back
// before returning or throwing; native exceptions reach pybind11's own
// translation unchanged. A Ctrl-C during the work ends it at its next
// checkpoint and raises KeyboardInterrupt. For work whose failures carry no
// memory label of their own (run_guarded_native below gives them one).
template <class Work>
auto run_without_gil(Work&& work) -> decltype(work()) {
    InterruptScope scope;
    try {
        py::gil_scoped_release release;
        return finish_unless_interrupted(std::forward<Work>(work));
    } catch (...) {
        if (interrupt_reported()) throw py::error_already_set();
        throw;
    }
}

// Runs guarded native work with the interpreter lock released. A refusal of
// the memory guard becomes MemoryError with the guard's message, a plain
// allocation failure MemoryError with `oom_message`; the Python error is set
// after the lock is taken back, so no native exception is chained to it. A
// Ctrl-C during the work raises KeyboardInterrupt, as in run_without_gil.
template <class Work>
auto run_guarded_native(const char* oom_message, Work&& work) -> decltype(work()) {
    InterruptScope scope;
    std::string message;
    try {
        py::gil_scoped_release release;
        return finish_unless_interrupted(std::forward<Work>(work));
    } catch (const NativeMemoryError& error) {
        if (interrupt_reported()) throw py::error_already_set();
        message = error.what();
    } catch (const std::bad_alloc&) {
        if (interrupt_reported()) throw py::error_already_set();
        message = oom_message;
    } catch (...) {
        if (interrupt_reported()) throw py::error_already_set();
        throw;
    }
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
}

// Makes the extension modules of the process share one thread setting, one
// worker pool and one fork flag (each module links its own copy of the
// library). The first module to start publishes its copy's runtime in the
// interpreter's state dictionary under a versioned key, as pybind11 shares
// its own internals; a module that finds it there adopts it. Call it first
// in the module's initialiser.
inline void share_thread_runtime() {
    static constexpr const char* key = "vormik.thread_runtime.v1";
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) throw std::runtime_error("the interpreter has no state dictionary");
    py::dict shared = py::reinterpret_borrow<py::dict>(state);
    if (!shared.contains(key)) {
        shared[key] = py::capsule(static_cast<const void*>(local_thread_runtime()), key);
        return;
    }
    py::object published = shared[key];
    void* runtime = PyCapsule_GetPointer(published.ptr(), key);
    if (runtime == nullptr) throw py::error_already_set();
    if (!adopt_thread_runtime(static_cast<const ThreadRuntime*>(runtime)))
        throw std::runtime_error(
            "another vormik module of a different build is loaded in this process");
}

}  // namespace vormik
