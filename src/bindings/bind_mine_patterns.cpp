#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "mining/pattern_entry.hpp"

namespace vormik {
namespace {

py::tuple pattern_state(const PatternEntry& entry) {
    return py::make_tuple(entry.utility, entry.items, entry.ig);
}

// The pickled state is (utility, items, ig).
PatternEntry pattern_from_state(const py::tuple& state) {
    if (state.size() != 3)
        throw std::runtime_error("PatternEntry.__setstate__: expected 3-tuple, got " +
                                 std::to_string(state.size()));
    PatternEntry entry;
    entry.utility = state[0].cast<double>();
    entry.items = state[1].cast<std::vector<std::int32_t>>();
    entry.ig = state[2].cast<double>();
    return entry;
}

void bind_pattern_entry(py::module_& m) {
    py::class_<PatternEntry>(m, "PatternEntry",
                             "One mined QEV pattern: utility, item IDs, and information gain.")
        .def_property_readonly("utility", [](const PatternEntry& e) { return e.utility; })
        .def_property_readonly("items", [](const PatternEntry& e) { return e.items; })
        .def_property_readonly("ig", [](const PatternEntry& e) { return e.ig; })
        .def(py::pickle(&pattern_state, &pattern_from_state));
}

}  // namespace

void bind_mine_patterns(py::module_& m) { bind_pattern_entry(m); }

}  // namespace vormik
