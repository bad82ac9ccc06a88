#include "bindings/bindings.hpp"
#include "core/parallel.hpp"

namespace vormik {

void bind_openmp(py::module_& m) {
    m.def("openmp_available", [] { return true; },
          "Returns True if the extension was compiled with OpenMP support.");
    m.def("openmp_get_max_threads", [] { return thread_setting(); },
          "Return the maximum number of OpenMP threads.");
    m.def("openmp_set_num_threads", [](int n) { set_thread_setting(n); }, py::arg("n"),
          "Set the number of OpenMP threads for matrix construction.");
}

}  // namespace vormik
