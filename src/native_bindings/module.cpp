// vormik._native: what the Python package needs from native code beyond the
// core module's public surface, built from the same static library with the
// same binding rules.
#include "native_bindings/native_bindings.hpp"

PYBIND11_MODULE(_native, m) {
    vormik::share_thread_runtime();
    m.doc() = "Native helpers of the vormik package";
    vormik::bind_linear_solver(m);
    vormik::bind_threads(m);
}
