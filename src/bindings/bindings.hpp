// Registration functions of the extension module, one per binding unit, and
// the small conversion helpers they share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bindings/augmented_pair_cache.hpp"
#include "adaptive/adaptive_bins.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "core/deadline.hpp"
#include "core/memory_guard.hpp"
#include "core/validation.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/pattern_entry.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

namespace py = pybind11;

// Instances made by T.__new__ alone (as pickle does before __setstate__)
// hold no C++ object, and pybind11 would hand a method uninitialised memory.
// Every bound class is therefore loaded through StatefulCaster, which refuses
// such an instance with ValueError before any method or entry point sees it.
// A reference handed out as a view of a parent object owns no holder but
// does point at a live object; it passes.
bool instance_has_state(py::handle object, const std::type_info& type);
void require_instance_state(py::handle object, const std::type_info& type);

template <class T>
class StatefulCaster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle src, bool convert) {
        require_instance_state(src, typeid(T));
        return py::detail::type_caster_base<T>::load(src, convert);
    }
};

// Replaces the class's __init__ and __setstate__ with wrappers that raise
// TypeError on an instance that already holds state (pybind11 itself would
// ignore the second call silently), keeping their docstrings. Call it once,
// after the class is fully defined.
void refuse_reinitialisation(py::handle cls, const std::type_info& type);

}  // namespace vormik

// One line per bound class: its arguments and `self` are loaded through the
// state check above.
#define VORMIK_STATEFUL_CLASS(T)                                                       \
    namespace pybind11::detail {                                                       \
    template <>                                                                        \
    class type_caster<T> : public vormik::StatefulCaster<T> {};                        \
    }

VORMIK_STATEFUL_CLASS(vormik::TransactionDataCpp)
VORMIK_STATEFUL_CLASS(vormik::PatternEntry)
VORMIK_STATEFUL_CLASS(vormik::AugmentedPatternsResult)
VORMIK_STATEFUL_CLASS(vormik::AugmentedPairCache)
VORMIK_STATEFUL_CLASS(vormik::ColAdaptResult)
VORMIK_STATEFUL_CLASS(vormik::AdaptiveBinResult)
VORMIK_STATEFUL_CLASS(vormik::L1FitResult)

namespace vormik {

void bind_transaction(py::module_& m);
void bind_pattern(py::module_& m);
void bind_prepare_transactions(py::module_& m);
void bind_mine_patterns(py::module_& m);
void bind_build_matrix(py::module_& m);
void bind_prepare_mine_l1(py::module_& m);
void bind_openmp(py::module_& m);
void bind_augmented_pair(py::module_& m);
void bind_rpte_scoring(py::module_& m);
void bind_rpte_tree(py::module_& m);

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
    auto converted =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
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

}  // namespace vormik
