// The module initialiser: docstring, attributes, then every registration
// function in a fixed order (classes before the functions that use them).
// PYBIND11_MODULE checks the interpreter version and turns errors raised
// while registering into ImportError.
#include "bindings/bindings.hpp"

PYBIND11_MODULE(_vormik_core, m) {
    m.doc() = "VORMIKClassifierNative \u2014 C++ core extension (pybind11)";
    m.attr("csr_index_bits_max") = 64;
    m.attr("mining_row_count_max") = vormik::kNativeDimensionMax;

    vormik::bind_transaction(m);
    vormik::bind_pattern(m);
    vormik::bind_openmp(m);
    vormik::bind_augmented_pair(m);
}
