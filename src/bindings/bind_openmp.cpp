#include "bindings/bindings.hpp"
#include "core/parallel.hpp"

namespace vormik {

void bind_openmp(py::module_& m) {
    m.def(
        "openmp_available", [] { return true; },
        "Returns True if the extension was compiled with OpenMP support.");
    m.def(
        "openmp_get_max_threads", [] { return thread_setting(); },
        "Return the maximum number of OpenMP threads.");
    // Without the interpreter lock: lowering the count waits for a running
    // region to end its idle workers, and a region may wait for the lock.
    m.def(
        "openmp_set_num_threads", [](int n) { set_thread_setting(n); }, py::arg("n"),
        py::call_guard<py::gil_scoped_release>(),
        "Set the number of OpenMP threads for matrix construction.");
}

}  // namespace vormik
