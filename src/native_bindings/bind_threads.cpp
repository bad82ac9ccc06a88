/*
 * Exposes the core's thread controls to Python: the process-wide thread count, a count for the
 * regions the calling thread starts, and the pool's current worker count.
 */
#include "core/parallel.hpp"
#include "native_bindings/native_bindings.hpp"

namespace vormik {

void bind_threads(py::module_& m) {
    m.attr("max_thread_count") = kMaxThreadCount;
    m.def(
        "thread_setting", [] { return thread_setting(); },
        "The process-wide thread count of every parallel region (the one\n"
        "_vormik_core.openmp_get_max_threads reports).");
    // Without the interpreter lock: ending workers waits for a running
    // region, and a region may wait for the lock.
    m.def(
        "set_calling_thread_count",
        [](int n) {
            // Read before the change so that passing the result back restores the caller's earlier
            // count.
            const int previous = calling_thread_count();
            set_calling_thread_count(n);
            // Only a reset to 0 trims the pool, down to the process-wide count that this thread's
            // regions now use. A nonzero n leaves the workers alive.
            if (n == 0) release_workers_beyond(thread_setting());
            return previous;
        },
        py::arg("n"), py::call_guard<py::gil_scoped_release>(),
        "Set the thread count of the regions the calling thread starts (0: the\n"
        "process-wide count) and return the previous one. Setting 0 ends the\n"
        "idle workers the process-wide count does not use.");
    m.def(
        "calling_thread_count", [] { return calling_thread_count(); },
        "The calling thread's own thread count (0: it uses the process-wide count).");
    m.def(
        "pool_worker_count", [] { return pool_worker_count(); },
        "Worker threads the pool holds now.");
}

}  // namespace vormik
