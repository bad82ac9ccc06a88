// The module initialiser: docstring, attributes, then every registration
// function in a fixed order (classes before the functions that use them).
// PYBIND11_MODULE checks the interpreter version and turns errors raised
// while registering into ImportError.
#include "bindings/bindings.hpp"

PYBIND11_MODULE(_vormik_core, m) {
    vormik::share_thread_runtime();
    m.doc() = "VORMIKClassifierNative \u2014 C++ core extension (pybind11)";
    m.attr("csr_index_bits_max") = 64;
    m.attr("mining_row_count_max") = vormik::kNativeDimensionMax;

    // A refusal of the memory guard outside the guarded native calls (while
    // arguments are converted) is a MemoryError with the guard's message too.
    pybind11::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const vormik::NativeMemoryError& refusal) {
            PyErr_SetString(PyExc_MemoryError, refusal.what());
        }
    });

    vormik::bind_transaction(m);
    vormik::bind_pattern(m);
    vormik::bind_openmp(m);
    vormik::bind_augmented_pair(m);
    vormik::bind_rpte_scoring(m);
    vormik::bind_rpte_tree(m);
}
