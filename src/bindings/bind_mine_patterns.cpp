/*
 * Exposes the pattern miners to Python together with the PatternEntry and AugmentedPatternsResult
 * result types. Every mining entry point follows the same order: take ytrain as an array, require
 * it to be one-dimensional, validate K (and also L and G for the length-bounded miners), require
 * at least two classes, and convert the labels to 32-bit ints checked against the transaction
 * count. Only after that does it call the native miner inside run_guarded_native, with a message
 * naming that miner. Two templates, run_length_bounded_miner and run_hot_path, hold this sequence
 * for miners whose signatures match. The augmented and relaxed entry points repeat the sequence
 * inline because they take extra arguments. PatternEntry pickles through a (utility, items, ig)
 * tuple.
 */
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

// The tuple order must match the indices that pattern_from_state reads: utility at 0, items at 1,
// ig at 2.
py::tuple pattern_state(const PatternEntry& entry) {
    return py::make_tuple(entry.utility, entry.items, entry.ig);
}

// The pickled state is (utility, items, ig).
PatternEntry pattern_from_state(const py::tuple& state) {
    // A tuple of any other length is refused before any element is read, so a 2-tuple never
    // reaches state[2].
    if (state.size() != 3)
        throw std::runtime_error("PatternEntry.__setstate__: expected 3-tuple, got " +
                                 std::to_string(state.size()));
    PatternEntry entry;
    // Prefix for error messages. Each element check appends its index, e.g.
    // "PatternEntry.__setstate__: state[1]" when the items are not a list of 32-bit ints.
    const char* what = "PatternEntry.__setstate__: state";
    entry.utility = checked_cast<double>(state[0], std::string(what) + "[0]", "a float");
    entry.items = checked_cast<std::vector<std::int32_t>>(state[1], std::string(what) + "[1]",
                                                          "a list of 32-bit ints");
    entry.ig = checked_cast<double>(state[2], std::string(what) + "[2]", "a float");
    return entry;
}

// The K check of the hot-path entry points (which do not check G).
void validate_hot_path_k(int K) {
    // Only the lower bound is tested: K = 1 is the smallest accepted value, and K = 0 or any
    // negative value raises.
    if (K < 1) throw std::invalid_argument("K must be > 0, got " + std::to_string(K));
}

void validate_n_cls(int n_cls) {
    // Binary labels are the smallest accepted case; n_cls of 1 or 0 raises.
    if (n_cls < 2) throw std::invalid_argument("n_cls must be >= 2, got " + std::to_string(n_cls));
}

// The labels as the miners read them: one per transaction at least (the
// miners index them by row), each a whole number inside the 32-bit range.
std::vector<std::int32_t> labels_for_mining(const py::array& ytrain, const TransactionDataCpp& td) {
    // The label count passes the dimension check before it is cast to size_t for the coverage test
    // against td.transactions.size().
    checked_native_dimension(ytrain.shape(0), "label count");
    check_labels_cover_rows(static_cast<std::size_t>(ytrain.shape(0)), td.transactions.size());
    // Labels are read as int64 first so that values outside the 32-bit range can be caught by the
    // loop below, rather than being narrowed before they are checked.
    const Int64ArrayC wide = checked_int64_array(ytrain, "ytrain");
    // n is the full label count, which may exceed the transaction count. All n labels are
    // converted, not only the first td.transactions.size().
    const auto n = static_cast<std::size_t>(wide.shape(0));
    std::vector<std::int32_t> labels(n);
    const std::int64_t* values = wide.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = values[i];
        // Example: 3000000000 exceeds 2147483647 and raises with its index, while -2147483648 is
        // exactly the minimum and passes.
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
            throw std::invalid_argument("ytrain value " + std::to_string(v) + " at index " +
                                        std::to_string(i) + " is outside the 32-bit label range");
        labels[i] = static_cast<std::int32_t>(v);
    }
    return labels;
}

void bind_pattern_entry(py::module_& m) {
    // The properties are read-only, so after construction the only way to set an entry's fields
    // from Python is unpickling through pattern_from_state.
    auto cls =
        py::class_<PatternEntry>(m, "PatternEntry",
                                 "One mined QEV pattern: utility, item IDs, and information gain.")
            .def_property_readonly("utility", [](const PatternEntry& e) { return e.utility; })
            .def_property_readonly("items", [](const PatternEntry& e) { return e.items; })
            .def_property_readonly("ig", [](const PatternEntry& e) { return e.ig; })
            .def(py::pickle(&pattern_state, &pattern_from_state));
    refuse_reinitialisation(cls, typeid(PatternEntry));
}

void bind_augmented_patterns_result(py::module_& m) {
    using R = AugmentedPatternsResult;
    // Registered on its own so that bind_mine_patterns can register it just before defining the
    // augmented miner, the one entry point here that returns it.
    auto cls =
        py::class_<R>(m, "AugmentedPatternsResult",
                      "Result of mine_patterns_l2_augmented_patterns: ordinary (utility-ranked) "
                      "patterns plus a separate IG-ranked list of patterns that touch at least one "
                      "relaxed interaction-information survivor item. len(patterns) + "
                      "len(relaxed_patterns) <= K always; relaxed_quota is carved out of K, not "
                      "added to it.")
            .def_property_readonly("patterns", [](const R& r) { return r.patterns; })
            .def_property_readonly("relaxed_patterns",
                                   [](const R& r) { return r.relaxed_patterns; });
    refuse_reinitialisation(cls, typeid(R));
}

// mine_patterns and mine_patterns_generic share their arguments and checks.
template <class Native>
std::vector<PatternEntry> run_length_bounded_miner(const char* oom_message, Native native,
                                                   const TransactionDataCpp& td,
                                                   const py::object& ytrain_arg, int n_cls, int K,
                                                   int L, double G, double timeout_s) {
    // array_of runs before any check so that every check sees an array. The labels are converted
    // last, after all scalar checks, so a bad K, L, G or n_cls is reported without walking the
    // labels.
    const py::array ytrain = array_of(ytrain_arg, "ytrain");
    validate_1d_array(dims_of(ytrain), "ytrain", -1);
    validate_mining_params(K, L, G);
    validate_n_cls(n_cls);
    const std::vector<std::int32_t> labels = labels_for_mining(ytrain, td);
    // The lambda captures by reference. labels and the arguments live on this frame until
    // run_guarded_native returns, so the references stay valid for the whole native call.
    return run_guarded_native(oom_message,
                              [&] { return native(td, labels, n_cls, K, L, G, timeout_s); });
}

// mine_patterns_l2 and mine_patterns_l3 share their arguments and checks.
template <class Native>
std::vector<PatternEntry> run_hot_path(const char* oom_message, Native native,
                                       const TransactionDataCpp& td, const py::object& ytrain_arg,
                                       int n_cls, int K, double G, double timeout_s) {
    // Same sequence as run_length_bounded_miner, except that K is checked with validate_hot_path_k
    // and no L is validated or passed, since the native hot paths take (td, labels, n_cls, K, G,
    // timeout_s).
    const py::array ytrain = array_of(ytrain_arg, "ytrain");
    validate_1d_array(dims_of(ytrain), "ytrain", -1);
    validate_hot_path_k(K);
    validate_n_cls(n_cls);
    const std::vector<std::int32_t> labels = labels_for_mining(ytrain, td);
    return run_guarded_native(oom_message,
                              [&] { return native(td, labels, n_cls, K, G, timeout_s); });
}

}  // namespace

void bind_mine_patterns(py::module_& m) {
    // PatternEntry is registered first, so the class exists when the functions that return lists
    // of it are defined.
    bind_pattern_entry(m);

    m.def(
        "mine_patterns",
        [](const TransactionDataCpp& td, const py::object& ytrain_arg, int n_cls, int K, int L,
           double G, double timeout_s) {
            // mine_patterns and mine_patterns_generic differ only in the native function and the
            // OOM message. timeout_s defaults to 0.0, which the docstring defines as no limit.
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

    m.def(
        "mine_patterns_l2",
        [](const TransactionDataCpp& td, const py::object& ytrain, int n_cls, int K, double G,
           double timeout_s) {
            // mine_patterns_l2 and mine_patterns_l3 share run_hot_path and differ only in the
            // native function and the message text.
            return run_hot_path("VORMIK native OOM during L=2 pattern mining hotpath",
                                &mine_patterns_l2_cpp, td, ytrain, n_cls, K, G, timeout_s);
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("timeout_s") = 0.0,
        "Run the exact L=2 top-K HUI hot path; intended for regression tests/benchmarks.");

    m.def(
        "mine_patterns_l3",
        [](const TransactionDataCpp& td, const py::object& ytrain, int n_cls, int K, double G,
           double timeout_s) {
            return run_hot_path("VORMIK native OOM during L=3 pattern mining hotpath",
                                &mine_patterns_l3_cpp, td, ytrain, n_cls, K, G, timeout_s);
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("timeout_s") = 0.0,
        "Run the L=3 top-K HUI hot path; intended for regression tests/benchmarks.");

    // Registered here, right before the only entry point in this function that returns an
    // AugmentedPatternsResult.
    bind_augmented_patterns_result(m);

    m.def(
        "mine_patterns_l2_augmented_patterns",
        [](const TransactionDataCpp& td, const py::object& ytrain_arg, int n_cls, int K, double G,
           const std::vector<std::int32_t>& relaxed_cols, int relaxed_quota, double timeout_s) {
            // The hot-path checks are repeated inline because this entry point takes relaxed_cols
            // and relaxed_quota in addition to the run_hot_path arguments.
            const py::array ytrain = array_of(ytrain_arg, "ytrain");
            validate_1d_array(dims_of(ytrain), "ytrain", -1);
            validate_hot_path_k(K);
            validate_n_cls(n_cls);
            // Zero, the default, is accepted; relaxed_quota = -1 raises. This test runs before the
            // labels are converted.
            if (relaxed_quota < 0)
                throw std::invalid_argument("relaxed_quota must be >= 0, got " +
                                            std::to_string(relaxed_quota));
            const std::vector<std::int32_t> labels = labels_for_mining(ytrain, td);
            // The native argument order differs from the Python order: relaxed_cols and
            // relaxed_quota come before G here.
            return run_guarded_native(
                "VORMIK native OOM during L=2 augmented_patterns hot path", [&] {
                    return mine_patterns_l2_augmented_patterns_cpp(
                        td, labels, n_cls, K, relaxed_cols, relaxed_quota, G, timeout_s);
                });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("relaxed_quota") = 0, py::arg("timeout_s") = 0.0,
        "Extended: L=2 hot path where items whose source column is in relaxed_cols bypass "
        "G-based and RIU/TWU-seed gates so interaction-information survivors are mined even "
        "below G, without generating any augmented-pair operator features.\n"
        "\n"
        "relaxed_quota is a CARVE-OUT of K, not an addition: ordinary patterns are capped at K - "
        "relaxed_quota (utility-ranked, same as mine_patterns_l2) and relaxed-survivor patterns "
        "are capped at relaxed_quota (IG-ranked, since utility-based ranking would crowd them "
        "out). len(patterns) + len(relaxed_patterns) <= K always. A pattern touching a relaxed "
        "item is routed only to relaxed_patterns, never both. relaxed_quota=0 with empty "
        "relaxed_cols is exactly output-equivalent to mine_patterns_l2. Returns an "
        "AugmentedPatternsResult with .patterns and .relaxed_patterns.");

    m.def(
        "mine_patterns_l2_augmented_patterns_v2",
        [](const TransactionDataCpp& td, const py::object& ytrain_arg, int n_cls, int K, double G,
           const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
            // Same checks as the quota-based entry point, minus relaxed_quota. Here the native
            // call takes G before relaxed_cols, matching the Python argument order.
            const py::array ytrain = array_of(ytrain_arg, "ytrain");
            validate_1d_array(dims_of(ytrain), "ytrain", -1);
            validate_hot_path_k(K);
            validate_n_cls(n_cls);
            const std::vector<std::int32_t> labels = labels_for_mining(ytrain, td);
            return run_guarded_native("VORMIK native OOM during L=2 augmented_patterns_v2 hot path",
                                      [&] {
                                          return mine_patterns_l2_augmented_patterns_v2_cpp(
                                              td, labels, n_cls, K, G, relaxed_cols, timeout_s);
                                      });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("G"),
        py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0,
        "Extended v2: like mine_patterns_l2_augmented_patterns but with no relaxed_quota "
        "parameter. The ordinary (utility-ranked) heap and the relaxed-survivor (IG-ranked) heap "
        "each run at full capacity K, producing up to 2K raw candidates; the union is then "
        "re-ranked globally by IG and truncated to the final top-K. Returns a plain "
        "list[PatternEntry] of length <= K (no .patterns/.relaxed_patterns split, since the "
        "final selection is a single IG-sorted list).");

    m.def(
        "mine_patterns_relaxed",
        [](const TransactionDataCpp& td, const py::object& ytrain_arg, int n_cls, int K, int L,
           double G, const std::vector<std::int32_t>& relaxed_cols, double timeout_s) {
            const py::array ytrain = array_of(ytrain_arg, "ytrain");
            validate_1d_array(dims_of(ytrain), "ytrain", -1);
            // Uses validate_mining_params like the length-bounded miners because L is an argument
            // here. relaxed_cols is passed to the native miner as given.
            validate_mining_params(K, L, G);
            validate_n_cls(n_cls);
            const std::vector<std::int32_t> labels = labels_for_mining(ytrain, td);
            return run_guarded_native("VORMIK native OOM during relaxed pattern mining", [&] {
                return mine_patterns_relaxed_cpp(td, labels, n_cls, K, L, G, relaxed_cols,
                                                 timeout_s);
            });
        },
        py::arg("td"), py::arg("ytrain"), py::arg("n_cls"), py::arg("K"), py::arg("L"),
        py::arg("G"), py::arg("relaxed_cols"), py::arg("timeout_s") = 0.0,
        "interaction_relaxed_mining for supported L values (dispatches to the L2 hotpath's v2 "
        "relaxed variant when L==2, otherwise to the generic recursive path). Items whose source "
        "column is in relaxed_cols are admitted as depth-0 (root) candidates even if they fail "
        "the ordinary TWU/RIU seed filter -- this is the ONLY relaxation applied; every gate at "
        "depth 1+ (G checks, pair construction) is unmodified, so a relaxed item can only ever "
        "anchor a pattern as its root, never appear spliced in deeper. Ordinary and relaxed-root "
        "patterns are tracked in independent K-sized pools (utility-ranked and IG-ranked "
        "respectively), then merged and globally re-ranked by IG, truncated to the final top-K. "
        "With relaxed_cols empty this is output-equivalent to mine_patterns. Returns a plain "
        "list[PatternEntry] of length <= K.");
}

}  // namespace vormik
