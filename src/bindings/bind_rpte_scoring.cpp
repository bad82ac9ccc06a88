// Tree scoring kernels and the raw-pair root search.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/array_results.hpp"
#include "bindings/bindings.hpp"
#include "rpte/partition_kernels.hpp"
#include "rpte/raw_pair_search.hpp"

namespace vormik {
namespace {

// Checks that root_bit and y are 1D and that child_bits is n by p with matching row counts. Each
// input goes through copy_of before the GIL is released, and the kernel reads only those results.
// min_samples_leaf is passed on without a check here.
py::array_t<double> shared_child_scores_py(const CArray<std::uint8_t>& root_bit,
                                           const CArray<std::uint8_t>& child_bits,
                                           const CArray<std::int8_t>& y,
                                           std::int64_t min_samples_leaf) {
    require(root_bit.ndim() == 1, "root_bit must be 1D.");
    require(child_bits.ndim() == 2, "child_bits must be 2D (n, p).");
    require(y.ndim() == 1, "y must be 1D.");
    require(child_bits.shape(0) == root_bit.shape(0), "child_bits row count must match root_bit.");
    require(y.shape(0) == root_bit.shape(0), "y row count must match root_bit.");
    const std::int64_t n = child_bits.shape(0);
    const std::int64_t p = child_bits.shape(1);
    const auto root = copy_of(root_bit);
    const auto children = copy_of(child_bits);
    const auto labels = copy_of(y);
    // The kernel runs without the GIL, and array_copy turns its result into a NumPy float64 array
    // after the GIL is held again.
    return array_copy(run_without_gil([&] {
        return rpte_core::shared_child_scores(root.data(), children.data(), n, p, labels.data(),
                                              min_samples_leaf);
    }));
}

// Works like shared_child_scores_py, but the fixed split is a vector of cell ids with one per row,
// and n_base_cells gives how many cells that partition has.
py::array_t<double> shared_extension_scores_py(const CArray<std::int64_t>& base_codes,
                                               std::int64_t n_base_cells,
                                               const CArray<std::uint8_t>& child_bits,
                                               const CArray<std::int8_t>& y,
                                               std::int64_t min_samples_leaf) {
    require(base_codes.ndim() == 1, "base_codes must be 1D.");
    require(child_bits.ndim() == 2, "child_bits must be 2D (n, p).");
    require(y.ndim() == 1, "y must be 1D.");
    require(child_bits.shape(0) == base_codes.shape(0),
            "child_bits row count must match base_codes.");
    require(y.shape(0) == base_codes.shape(0), "y row count must match base_codes.");
    // Only positivity is enforced. Whether every code lies in [0, n_base_cells) is not checked in
    // this binding.
    require(n_base_cells > 0, "n_base_cells must be positive.");
    const std::int64_t n = child_bits.shape(0);
    const std::int64_t p = child_bits.shape(1);
    const auto codes = copy_of(base_codes);
    const auto children = copy_of(child_bits);
    const auto labels = copy_of(y);
    return array_copy(run_without_gil([&] {
        return rpte_core::shared_extension_scores(codes.data(), n_base_cells, children.data(), n, p,
                                                  labels.data(), min_samples_leaf);
    }));
}

// Unlike the other kernels, partition_ig_bits receives the copied containers themselves, not raw
// pointers and a length.
double partition_ig_bits_py(const CArray<std::int64_t>& codes, const CArray<std::int8_t>& y) {
    require(codes.ndim() == 1, "codes must be 1D.");
    require(y.ndim() == 1, "y must be 1D.");
    require(y.shape(0) == codes.shape(0), "y must match codes in length.");
    const auto cells = copy_of(codes);
    const auto labels = copy_of(y);
    return run_without_gil([&] { return rpte_core::partition_ig_bits(cells, labels); });
}

// Per the docstring, the value for each leaf is sum(r)/(sum(w)+ridge). For example, a leaf with r
// = 0.5 and 1.5, w = 1 and 1, and ridge 1 gets 2/(2+1) ≈ 0.667.
py::dict newton_leaf_values_py(const CArray<std::int64_t>& leaf_ids, const CArray<double>& r,
                               const CArray<double>& w, double ridge) {
    require(leaf_ids.ndim() == 1, "leaf_ids must be 1D.");
    require(r.ndim() == 1, "r must be 1D.");
    require(w.ndim() == 1, "w must be 1D.");
    require(r.shape(0) == leaf_ids.shape(0) && w.shape(0) == leaf_ids.shape(0),
            "r and w must match leaf_ids in length.");
    const auto ids = copy_of(leaf_ids);
    const auto residuals = copy_of(r);
    const auto weights = copy_of(w);
    // The keys are collected and sorted inside the GIL-free lambda, so the returned dict lists
    // leaves in ascending id order rather than in unordered_map iteration order.
    std::vector<std::int64_t> order;
    std::unordered_map<std::int64_t, double> values = run_without_gil([&] {
        auto leaf_values =
            rpte_core::newton_leaf_values(ids.data(), residuals.data(), weights.data(),
                                          static_cast<std::int64_t>(ids.size()), ridge);
        order.reserve(leaf_values.size());
        for (const auto& entry : leaf_values) order.push_back(entry.first);
        std::sort(order.begin(), order.end());
        return leaf_values;
    });
    py::dict out;
    // Every key in order came from values, so operator[] here only reads existing entries and
    // never inserts a zero.
    for (const std::int64_t leaf : order) out[py::int_(leaf)] = py::float_(values[leaf]);
    return out;
}

// eps defaults to 1e-12 in the binding and is passed to the kernel unchanged.
double binomial_deviance_py(const CArray<double>& y, const CArray<double>& p, double eps) {
    require(y.ndim() == 1, "y must be 1D.");
    require(p.ndim() == 1, "p must be 1D.");
    require(p.shape(0) == y.shape(0), "p must match y in length.");
    const auto labels = copy_of(y);
    const auto probabilities = copy_of(p);
    return run_without_gil([&] {
        return rpte_core::binomial_deviance(labels.data(), probabilities.data(),
                                            static_cast<std::int64_t>(labels.size()), eps);
    });
}

// Only the dimensions of Xg, yg, raw_col_positions and Cg_pool, plus their row counts, are checked
// here. raw_thresholds, raw_is_binary and ops are handed over without checks of their own. Xg and
// Cg_pool go to the search as raw pointers into the argument arrays, while yg and the raw-column
// arrays go through copy_of.
py::dict raw_pair_root_search_py(const CArray<double>& Xg, const CArray<std::int8_t>& yg,
                                 const CArray<std::int32_t>& raw_col_positions,
                                 const CArray<double>& raw_thresholds,
                                 const CArray<std::uint8_t>& raw_is_binary,
                                 const CArray<std::uint8_t>& Cg_pool,
                                 const std::vector<std::int32_t>& ops,
                                 std::int64_t max_root_thresholds, std::int64_t min_samples_leaf,
                                 std::int64_t max_pairs, std::int64_t top_children_per_candidate,
                                 std::uint64_t seed) {
    require(Xg.ndim() == 2, "Xg must be 2D (n, p_full).");
    require(yg.ndim() == 1, "yg must be 1D.");
    require(raw_col_positions.ndim() == 1, "raw_col_positions must be 1D.");
    require(Cg_pool.ndim() == 2, "Cg_pool must be 2D (n, m).");
    require(yg.shape(0) == Xg.shape(0), "yg row count must match Xg.");
    require(Cg_pool.shape(0) == Xg.shape(0), "Cg_pool row count must match Xg.");
    const auto labels = copy_of(yg);
    // m is the number of child-candidate columns in the pool.
    const std::int64_t m = Cg_pool.shape(1);
    rpte_core::RawPairSearchInputs search;
    search.Xg = Xg.data();
    search.n = Xg.shape(0);
    search.p_full = Xg.shape(1);
    search.yg = labels.data();
    search.raw_col_positions = copy_of(raw_col_positions);
    search.raw_thresholds = copy_of(raw_thresholds);
    search.raw_is_binary = copy_of(raw_is_binary);
    search.Cg_pool = Cg_pool.data();
    search.m = m;
    search.ops = ops;
    search.max_root_thresholds = max_root_thresholds;
    search.min_samples_leaf = min_samples_leaf;
    search.max_pairs = max_pairs;
    search.top_children_per_candidate = top_children_per_candidate;
    search.seed = seed;
    // Xg.data() and Cg_pool.data() stay valid during the search because the argument arrays are
    // held for the whole call.
    const rpte_core::PairSearchResult result =
        run_without_gil([&] { return rpte_core::raw_pair_root_search_core(search); });
    // Candidates can have different numbers of children, so each row is padded out to
    // child_row_width columns. Padding uses -1 for positions and negative infinity for scores,
    // which ranks below any real score.
    const std::int64_t width = rpte_core::child_row_width(top_children_per_candidate, m);
    py::dict out;
    out["a_idx"] = array_copy(result.a_idx);
    out["b_idx"] = array_copy(result.b_idx);
    out["op"] = array_copy(result.op);
    out["threshold"] = array_copy(result.threshold);
    out["is_binarized"] = array_copy(result.is_binarized);
    out["grow_gain"] = array_copy(result.grow_gain);
    out["child_positions"] = padded_rows<std::int32_t>(result.child_positions, width, -1);
    out["child_scores"] =
        padded_rows<double>(result.child_scores, width, -std::numeric_limits<double>::infinity());
    return out;
}

}  // namespace

// In rpte_raw_pair_root_search, top_children_per_candidate defaults to 3 and seed defaults to 0.
// Every other argument of these bindings has no default, except ridge and eps.
void bind_rpte_scoring(py::module_& m) {
    m.def("rpte_shared_child_scores", &shared_child_scores_py, py::arg("root_bit"),
          py::arg("child_bits"), py::arg("y"), py::arg("min_samples_leaf"),
          "Native 4-cell (root x child) partition-IG scoring for every candidate child column at "
          "once, given a fixed root split.");
    m.def("rpte_shared_extension_scores", &shared_extension_scores_py, py::arg("base_codes"),
          py::arg("n_base_cells"), py::arg("child_bits"), py::arg("y"), py::arg("min_samples_leaf"),
          "Native extension-IG scoring: adds one more shared bit to an existing n_base_cells-cell "
          "partition for every candidate column at once.");
    m.def("rpte_raw_pair_root_search", &raw_pair_root_search_py, py::arg("Xg"), py::arg("yg"),
          py::arg("raw_col_positions"), py::arg("raw_thresholds"), py::arg("raw_is_binary"),
          py::arg("Cg_pool"), py::arg("ops"), py::arg("max_root_thresholds"),
          py::arg("min_samples_leaf"), py::arg("max_pairs"),
          py::arg("top_children_per_candidate") = 3, py::arg("seed") = 0,
          "Native fused hot loop for the raw-pair lookahead root-candidate search: for many "
          "candidate raw-feature pairs x operations x thresholds, scores every combination "
          "against a precomputed child-candidate pool.");
    m.def("rpte_partition_ig_bits", &partition_ig_bits_py, py::arg("codes"), py::arg("y"),
          "Information gain in bits of a partition (arbitrary integer cell ids) against binary y.");
    m.def("rpte_newton_leaf_values", &newton_leaf_values_py, py::arg("leaf_ids"), py::arg("r"),
          py::arg("w"), py::arg("ridge") = 1.0,
          "Exact per-leaf Newton step sum(r)/(sum(w)+ridge) for each distinct leaf id.");
    m.def("rpte_binomial_deviance", &binomial_deviance_py, py::arg("y"), py::arg("p"),
          py::arg("eps") = 1e-12,
          "Mean binomial deviance for binary y and predicted probabilities p.");
}

}  // namespace vormik
