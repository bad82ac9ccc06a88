#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "bindings/checked_arrays.hpp"
#include "mining/class_labels.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/pattern_entry.hpp"
#include "transactions/transaction_data.hpp"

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

void validate_n_cls(int n_cls) {
    if (n_cls < 2) throw std::invalid_argument("n_cls must be >= 2, got " + std::to_string(n_cls));
}

// The labels as the miners read them: one per transaction at least (the
// miners index them by row), each inside the 32-bit range.
// The labels as the miners read them: one per transaction at least (the
// miners index them by row), each a whole number inside the 32-bit range.
std::vector<std::int32_t> labels_for_mining(const py::array& ytrain,
                                            const TransactionDataCpp& td) {
    checked_native_dimension(ytrain.shape(0), "label count");
    check_labels_cover_rows(static_cast<std::size_t>(ytrain.shape(0)), td.transactions.size());
    const Int64ArrayC wide = checked_int64_array(ytrain, "ytrain");
    const auto n = static_cast<std::size_t>(wide.shape(0));
    std::vector<std::int32_t> labels(n);
    const std::int64_t* values = wide.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = values[i];
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
            throw std::invalid_argument("ytrain value " + std::to_string(v) + " at index " +
                                        std::to_string(i) + " is outside the 32-bit label range");
        labels[i] = static_cast<std::int32_t>(v);
    }
    return labels;
}

void bind_pattern_entry(py::module_& m) {
    auto cls = py::class_<PatternEntry>(m, "PatternEntry",
                             "One mined QEV pattern: utility, item IDs, and information gain.")
        .def_property_readonly("utility", [](const PatternEntry& e) { return e.utility; })
        .def_property_readonly("items", [](const PatternEntry& e) { return e.items; })
        .def_property_readonly("ig", [](const PatternEntry& e) { return e.ig; })
        .def(py::pickle(&pattern_state, &pattern_from_state));
    refuse_reinitialisation(cls, typeid(PatternEntry));
}

void bind_augmented_patterns_result(py::module_& m) {
    using R = AugmentedPatternsResult;
    py::class_<R>(m, "AugmentedPatternsResult",
                  "Result of mine_patterns_l2_augmented_patterns: ordinary (utility-ranked) "
                  "patterns plus a separate IG-ranked list of patterns that touch at least one "
                  "relaxed interaction-information survivor item. len(patterns) + "
                  "len(relaxed_patterns) <= K always; relaxed_quota is carved out of K, not "
                  "added to it.")
        .def_property_readonly("patterns", [](const R& r) { return r.patterns; })
        .def_property_readonly("relaxed_patterns", [](const R& r) { return r.relaxed_patterns; });
}

// mine_patterns and mine_patterns_generic share their arguments and checks.
template <class Native>
std::vector<PatternEntry> run_length_bounded_miner(const char* oom_message, Native native,
                                                   const TransactionDataCpp& td,
                                                   const py::object& ytrain_arg, int n_cls, int K,
                                                   int L, double G, double timeout_s) {
    const py::array ytrain = array_of(ytrain_arg);
    validate_1d_array(dims_of(ytrain), "ytrain", -1);
    validate_mining_params(K, L, G);
    validate_n_cls(n_cls);
    const std::vector<std::int32_t> labels = labels_for_mining(ytrain, td);
    return run_guarded_native(oom_message, [&] {
        return native(td, labels, n_cls, K, L, G, timeout_s);
    });
}

}  // namespace

void bind_mine_patterns(py::module_& m) {
    bind_pattern_entry(m);

    m.def(
        "mine_patterns",
        [](const TransactionDataCpp& td, const py::object& ytrain_arg, int n_cls, int K, int L,
           double G, double timeout_s) {
            return run_length_bounded_miner("VORMIK native OOM during pattern mining",
                                            &mine_patterns_cpp, td, ytrain_arg, n_cls, K, L, G,
                                            timeout_s);
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"),
        py::arg("G"), py::arg("timeout_s") = 0.0,
        "Run top-K HUI mining; returns list of PatternEntry.\n"
        "\n"
        "timeout_s: wall-clock seconds before mining is aborted gracefully\n"
        "(0 = no limit; partial results are returned on timeout).");

    m.def(
        "mine_patterns_generic",
        [](const TransactionDataCpp& td, const py::object& ytrain_arg, int n_cls, int K, int L,
           double G, double timeout_s) {
            return run_length_bounded_miner("VORMIK native OOM during generic pattern mining",
                                            &mine_patterns_generic_cpp, td, ytrain_arg, n_cls, K, L,
                                            G, timeout_s);
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"),
        py::arg("G"), py::arg("timeout_s") = 0.0,
        "Run the generic recursive top-K HUI miner; intended for regression tests/benchmarks.");

    // mine_patterns_l2 and mine_patterns_l3 are registered here.

    bind_augmented_patterns_result(m);

    // The augmented and relaxed variants follow.
}

}  // namespace vormik
