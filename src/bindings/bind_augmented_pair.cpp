// Augmented pair features (candidate scoring, the transform, source
// selection, pair-aware bin counts, the per-dataset cache) and the strict
// top-K column filter.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/array_results.hpp"
#include "bindings/bindings.hpp"
#include "bindings/checked_arrays.hpp"
#include "matrix/strict_topk_filter.hpp"
#include "pairs/pair_cache_keys.hpp"
#include "pairs/pair_candidates.hpp"
#include "pairs/pair_features.hpp"

namespace vormik {
namespace {

using XArray = CArray<double>;
using YArray = Int64ArrayC;
using Names = std::vector<std::string>;

// Labels as C-contiguous int64, each checked before any narrowing (a label
// of 0.7 is refused rather than read as 0).
YArray labels_of(const py::object& y) { return checked_int64_array(array_of(y, "y"), "y"); }

// ---------------------------------------------------------------------------
// Candidate scoring.

void check_scoring_arguments(const XArray& X, const YArray& y, const Names& col_names) {
    // Checks run in this order, so the first broken rule is the one reported. They run while the
    // interpreter lock is still held, before any native scoring, so the scorer can rely on one
    // label per row and one name per column.
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    if (X.shape(0) != y.shape(0)) throw std::invalid_argument("X and y row counts do not match.");
    if (static_cast<py::ssize_t>(col_names.size()) != X.shape(1))
        throw std::invalid_argument("col_names length does not match X columns.");
}

// record.left and record.right index col_names directly, so they must be columns of the scored X;
// check_scoring_arguments has already matched the name count to X's column count.
py::dict pair_candidate_to_dict(const PairCandidateRecord& record, const Names& col_names) {
    const std::string& a = col_names[static_cast<std::size_t>(record.left)];
    const std::string& b = col_names[static_cast<std::size_t>(record.right)];
    py::dict d;
    d["name"] = pair_candidate_name(record, col_names);
    d["operation"] = pair_operation_name(record.op);
    d["inputs"] = py::make_tuple(a, b);
    d["formula"] = pair_formula(record.op, a, b);
    d["transform_ig"] = record.transform_ig;
    // A candidate with no transform edges is reported with None rather than an empty list.
    if (record.transform_bin_edges.empty())
        d["transform_bin_edges"] = py::none();
    else
        d["transform_bin_edges"] = py::cast(record.transform_bin_edges);
    d["eligible_count"] = record.eligible_count;
    d["eligible_rate"] = record.eligible_rate;
    d["missing_pair_rate"] = record.missing_pair_rate;
    d["reference_raw_value"] = record.reference_raw_value;
    // Every candidate carries this same fixed policy tag; the transform fills unavailable pairs
    // with the per-pair reference value.
    d["pair_missing_policy"] = "reference_value_for_unavailable_pair";
    return d;
}

// Validation happens with the lock held, where it can raise ValueError-style errors. Only the
// native scorer, which gets raw pointers and the shape, runs inside run_without_gil. A negative
// top_k is passed through as given.
PairCandidates score_candidates(const XArray& X, const YArray& y, const Names& col_names,
                                std::int64_t top_k, bool sort_result) {
    check_scoring_arguments(X, y, col_names);
    return run_without_gil([&] {
        return compute_pair_candidates_native(X.data(), y.data(), X.shape(0), X.shape(1), col_names,
                                              top_k, sort_result);
    });
}

// Keeps the scorer's record order, so a sorted result stays sorted in the list.
py::list candidates_to_list(const PairCandidates& candidates, const Names& col_names) {
    py::list out;
    for (const PairCandidateRecord& record : candidates.records)
        out.append(pair_candidate_to_dict(record, col_names));
    return out;
}

// sort_result is true here, so the list is in the scorer's sorted order. total_candidate_count is
// returned with it because top_k may leave fewer records than candidates were counted.
py::tuple score_pair_candidates_bounded(const XArray& X, const YArray& y, const Names& col_names,
                                        std::int64_t top_k) {
    const PairCandidates candidates = score_candidates(X, y, col_names, top_k, true);
    return py::make_tuple(candidates_to_list(candidates, col_names),
                          candidates.total_candidate_count);
}

// ---------------------------------------------------------------------------
// Source selection.

// None (-1), or the int the caller gave: TypeError for any other value,
// OverflowError beyond 64 bits.
std::int64_t partner_limit_of(const py::object& ii_partner_size) {
    // For example, None gives -1 and 3 gives 3. A float or a string raises before any selection
    // runs.
    return ii_partner_size.is_none() ? -1
                                     : checked_int64_scalar(ii_partner_size, "ii_partner_size");
}

py::list select_interaction_information_features(const XArray& X, const YArray& y,
                                                 const Names& col_names,
                                                 std::int64_t aug_feature_size,
                                                 const py::object& ii_partner_size) {
    // The array access layer rejects the wrong dimensionality first.
    const auto x_view = X.unchecked<2>();
    const auto y_view = y.unchecked<1>();
    if (x_view.shape(0) != y_view.shape(0))
        throw std::invalid_argument("X and y row counts do not match.");
    if (static_cast<py::ssize_t>(col_names.size()) != x_view.shape(1))
        throw std::invalid_argument("col_names length does not match X columns.");
    // Converted before the early return below, so a bad ii_partner_size raises even when the
    // result would be an empty list.
    const std::int64_t partner_limit = partner_limit_of(ii_partner_size);
    // A non-positive aug_feature_size, zero rows or zero columns give an empty list without a
    // native call. The shape checks above still apply first.
    if (aug_feature_size <= 0 || x_view.shape(0) == 0 || x_view.shape(1) == 0) return py::list();
    const std::vector<InteractionSelection> selected = run_without_gil([&] {
        return select_interaction_information_cpp(X.data(), y.data(), X.shape(0), X.shape(1),
                                                  col_names, aug_feature_size, partner_limit);
    });
    py::list out;
    // Ranks are 1-based in the order the native selection returned, so the first entry gets rank
    // 1.
    for (std::size_t t = 0; t < selected.size(); ++t) {
        const InteractionSelection& s = selected[t];
        py::dict d;
        d["name"] = col_names[static_cast<std::size_t>(s.column)];
        // score and interaction_score carry the same value under two keys.
        d["score"] = s.interaction_score;
        d["interaction_score"] = s.interaction_score;
        d["marginal_ig"] = s.marginal_ig;
        // A negative best_partner means no partner was found, and it is reported as None instead
        // of indexing col_names.
        if (s.best_partner < 0)
            d["best_partner"] = py::none();
        else
            d["best_partner"] = col_names[static_cast<std::size_t>(s.best_partner)];
        d["mode"] = "interaction_information";
        d["rank"] = static_cast<std::int64_t>(t + 1);
        out.append(std::move(d));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Pair-aware bin counts.

py::dict candidate_map(const std::vector<std::int64_t>& candidates,
                       const std::vector<double>& values) {
    // Pairs candidates[t] with values[t], so values must be at least as long as candidates. For
    // example, candidates [4, 8] with values [0.1, 0.3] give {4: 0.1, 8: 0.3}.
    py::dict d;
    for (std::size_t t = 0; t < candidates.size(); ++t) d[py::int_(candidates[t])] = values[t];
    return d;
}

py::dict select_pair_aware_adaptive_bins(const XArray& X, const YArray& y, const Names& col_names,
                                         PairAwareOptions options) {
    const auto x_view = X.unchecked<2>();
    const auto y_view = y.unchecked<1>();
    const std::int64_t n = x_view.shape(0);
    const std::int64_t p = x_view.shape(1);
    // Empty inputs or no candidate bins return an empty dict before the name and row checks below.
    // A mismatched col_names therefore goes unreported in those cases.
    if (n == 0 || p == 0 || options.candidate_bins.empty()) return py::dict();
    if (static_cast<std::int64_t>(col_names.size()) != p)
        throw std::invalid_argument("col_names length does not match X columns.");
    // One label per row is read; a y of another length would be read past
    // its end or only in part.
    if (y_view.shape(0) != n) throw std::invalid_argument("X and y row counts do not match.");
    // The result for column j is read with col_names[j], so the native call must return at most
    // one entry per column of X.
    const std::vector<PairAwareColumn> columns = run_without_gil(
        [&] { return select_pair_aware_adaptive_bins_cpp(X.data(), y.data(), n, p, options); });
    py::dict chosen, scores, evidence;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const PairAwareColumn& col = columns[j];
        const std::string& name = col_names[j];
        // These dicts are keyed by column name, so two columns sharing a name leave only the later
        // column's entries.
        chosen[py::str(name)] = col.chosen_b;
        scores[py::str(name)] = candidate_map(col.candidates, col.scores);
        py::dict e;
        // The mode is pair_aware only when the column had partners; otherwise its score is
        // marginal.
        e["mode"] = col.has_partners ? "pair_aware" : "marginal";
        e["feature"] = name;
        e["chosen_b"] = col.chosen_b;
        e["score"] = col.score;
        e["best_score"] = col.best_score;
        // With no partner, both best_partner and partner_bins are None, so callers never see a
        // partner count without a partner.
        if (col.best_partner < 0) {
            e["best_partner"] = py::none();
            e["partner_bins"] = py::none();
        } else {
            e["best_partner"] = col_names[static_cast<std::size_t>(col.best_partner)];
            e["partner_bins"] = col.partner_bins;
        }
        e["marginal_scores"] = candidate_map(col.candidates, col.marginal_scores);
        evidence[py::str(name)] = std::move(e);
    }
    py::dict out;
    out["chosen_b"] = std::move(chosen);
    out["scores"] = std::move(scores);
    out["evidence"] = std::move(evidence);
    return out;
}

// ---------------------------------------------------------------------------
// Transform.

py::array_t<float> transform_pair_features(const XArray& X, const py::object& left_indices,
                                           const py::object& right_indices,
                                           const py::object& op_code_values,
                                           const CArray<double>& reference_values,
                                           const CArray<double>& means,
                                           const CArray<double>& scales) {
    // The index arrays and the op codes are read as int64 and checked before
    // any narrowing, so that a code such as 256 cannot wrap round to a valid
    // one.
    const Int64ArrayC left =
        checked_int64_array(array_of(left_indices, "left_indices"), "left_indices");
    // All three arrays are converted before any shape check, so a non-integer index or op code
    // raises before a dimension error on X.
    const Int64ArrayC right =
        checked_int64_array(array_of(right_indices, "right_indices"), "right_indices");
    const Int64ArrayC op_codes =
        checked_int64_array(array_of(op_code_values, "op_codes"), "op_codes");
    // The dimension of X is checked only after the metadata conversions above.
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    // The first three arrays are the int64 conversions and the last three are double arrays. All
    // six must be 1-D and as long as left; for example, three pairs need six arrays of length 3.
    const py::array* metadata[] = {&left, &right, &op_codes, &reference_values, &means, &scales};
    for (const py::array* a : metadata)
        if (a->ndim() != 1)
            throw std::invalid_argument("Pair transform metadata arrays must be 1D.");
    for (const py::array* a : metadata)
        if (a->shape(0) != left.shape(0))
            throw std::invalid_argument("Array lengths do not match.");
    PairFeatureRequest request;
    request.left = left.data();
    request.right = right.data();
    request.op_codes = op_codes.data();
    request.reference_values = reference_values.data();
    request.means = means.data();
    request.scales = scales.data();
    // The pair count comes from left; the loop above guarantees every other metadata array has
    // this length.
    request.count = static_cast<std::size_t>(left.shape(0));
    const std::int64_t n = X.shape(0);
    const std::int64_t p = X.shape(1);
    // Receives the column count p so the pair metadata can be checked against X. It runs before
    // the output is allocated and before the lock is released.
    validate_pair_transform(request, p);
    // One float32 column per pair. For example, 1000 rows and 3 pairs give a 1000x3 array.
    py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(request.count)});
    float* buffer = out.mutable_data();
    // The native transform writes straight into the array's buffer without the lock. out is held
    // by this frame for the whole call.
    run_without_gil([&] { transform_pair_features_cpp(X.data(), n, p, request, buffer); });
    return out;
}

// ---------------------------------------------------------------------------
// The cache.

ArrayBytes bytes_of(const py::array& array) {
    // Records the array's data pointer, item size and every dimension for the digest; the same
    // bytes in another shape give a different record.
    ArrayBytes bytes;
    bytes.data = array.data();
    bytes.itemsize = array.itemsize();
    for (py::ssize_t d = 0; d < array.ndim(); ++d) bytes.shape.push_back(array.shape(d));
    return bytes;
}

// Builds the parts of a cache key: shapes, a digest of X's and y's contents, and the joined column
// names. X and y row counts are not compared here; on a miss, the computation itself raises for a
// mismatch.
PairRequestArrays request_arrays(const XArray& X, const YArray& y, const Names& col_names) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    PairRequestArrays arrays;
    arrays.n_rows = X.shape(0);
    arrays.n_cols = X.shape(1);
    arrays.y_size = y.shape(0);
    arrays.x_digest = array_digest_key(bytes_of(X));
    arrays.y_digest = array_digest_key(bytes_of(y));
    arrays.col_key = join_col_key(col_names);
    return arrays;
}

// Counts the request, returns the cached object on a hit; on a miss counts
// it, computes, stores the result by a fresh insert-or-assign (no map
// position is held across the computation, which releases the interpreter
// lock) and returns it.
template <class Compute>
py::object cached(std::map<std::string, py::object>& cache, PairCacheCounters& counters,
                  const std::string& key, Compute&& compute) {
    // requests always equals hits plus misses, because each request takes exactly one of the two
    // branches below.
    ++counters.requests;
    const auto found = cache.find(key);
    if (found != cache.end()) {
        ++counters.hits;
        return found->second;
    }
    ++counters.misses;
    // If compute throws, nothing is stored and the miss stays counted, so the same failing request
    // runs again in full next time.
    py::object result = compute();
    // insert_or_assign is used because another call may have stored this key while the lock was
    // released. The later result replaces it.
    cache.insert_or_assign(key, result);
    return result;
}

void bind_cache(py::module_& m) {
    auto cls =
        py::class_<AugmentedPairCache>(m, "AugmentedPairCache")
            .def(py::init<>())
            .def(
                "select_interaction_information_features",
                [](AugmentedPairCache& self, const XArray& X, const py::object& y_arg,
                   const Names& col_names, std::int64_t aug_feature_size,
                   const py::object& ii_partner_size) {
                    const YArray y = labels_of(y_arg);
                    const PairRequestArrays arrays = request_arrays(X, y, col_names);
                    // None becomes "none" and an int becomes its decimal text. An explicit -1 and
                    // None therefore get different keys, even though both select with limit -1.
                    const std::string partner =
                        ii_partner_size.is_none()
                            ? std::string("none")
                            : std::to_string(partner_limit_of(ii_partner_size));
                    const std::string key = select_request_key(arrays, aug_feature_size, partner);
                    // The lambda captures by reference and runs only on a miss. On a hit, the
                    // first call's list object itself is returned, not a copy.
                    return cached(self.select_cache, self.select, key, [&]() -> py::object {
                        return select_interaction_information_features(
                            X, y, col_names, aug_feature_size, ii_partner_size);
                    });
                },
                py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("aug_feature_size"),
                py::arg("ii_partner_size") = py::none(),
                "Dataset/fold-scoped native cache for interaction-information source selection.")
            .def(
                "score_pair_candidates",
                [](AugmentedPairCache& self, const XArray& X, const py::object& y_arg,
                   const Names& col_names, std::int64_t top_k) {
                    const YArray y = labels_of(y_arg);
                    const PairRequestArrays arrays = request_arrays(X, y, col_names);
                    // top_k is part of the key, so the same data with top_k 5 and top_k 10 is
                    // cached twice.
                    const std::string key = score_request_key(arrays, top_k);
                    return cached(self.score_cache, self.score, key, [&]() -> py::object {
                        return score_pair_candidates_bounded(X, y, col_names, top_k);
                    });
                },
                py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("top_k") = -1,
                "Dataset/fold-scoped native cache for exact bounded pair-candidate scoring.")
            .def("clear",
                 [](AugmentedPairCache& self) {
                     // Clearing empties both maps and resets both counter sets together, so stats
                     // starts from zero afterwards.
                     self.select_cache.clear();
                     self.score_cache.clear();
                     self.select = PairCacheCounters{};
                     self.score = PairCacheCounters{};
                 })
            .def("stats", [](const AugmentedPairCache& self) {
                py::dict d;
                d["select_requests"] = self.select.requests;
                d["select_hits"] = self.select.hits;
                d["select_misses"] = self.select.misses;
                // Entry counts are the number of distinct keys stored, which can be fewer than the
                // misses when a key was stored twice.
                d["select_entries"] = static_cast<std::int64_t>(self.select_cache.size());
                d["score_requests"] = self.score.requests;
                d["score_hits"] = self.score.hits;
                d["score_misses"] = self.score.misses;
                d["score_entries"] = static_cast<std::int64_t>(self.score_cache.size());
                return d;
            });
    refuse_reinitialisation(cls, typeid(AugmentedPairCache));
}

// ---------------------------------------------------------------------------
// The strict top-K column filter (runs with the interpreter lock held).

py::tuple filter_result(const TopKFilterResult& result) {
    // Both result vectors are copied into fresh arrays; the native result is not moved.
    return py::make_tuple(array_copy(result.scores), array_copy(result.keep));
}

template <class T>
py::tuple strict_topk_filter_csc(const CArray<float>& data, const CArray<T>& indices,
                                 const CArray<T>& indptr, std::int64_t n_rows, std::int64_t n_cols,
                                 const py::object& y_arg, const CArray<std::uint8_t>& discrete_mask,
                                 std::int64_t top_k, std::int64_t max_bins) {
    // The labels are converted to int64 and checked first, so a fractional label raises before any
    // CSC array is read.
    const YArray y = labels_of(y_arg);
    CscInput<T> csc;
    csc.data = data.data();
    // unchecked<1> raises for any array that is not 1-D. Each length is passed along so the native
    // filter can compare it with n_rows, n_cols and the index values.
    csc.data_len = data.unchecked<1>().shape(0);
    csc.indices = indices.data();
    // The template keyword is required because the type of indices depends on T.
    csc.indices_len = indices.template unchecked<1>().shape(0);
    csc.indptr = indptr.data();
    csc.indptr_len = indptr.template unchecked<1>().shape(0);
    csc.n_rows = n_rows;
    csc.n_cols = n_cols;
    const std::int64_t y_len = y.unchecked<1>().shape(0);
    const std::int64_t mask_len = discrete_mask.unchecked<1>().shape(0);
    // The native filter is given every array length and runs with the interpreter lock held, as
    // the section heading states.
    return filter_result(strict_topk_filter_csc_cpp(csc, y.data(), y_len, discrete_mask.data(),
                                                    mask_len, top_k, max_bins));
}

// One docstring shared by the 32-bit and 64-bit CSC bindings.
constexpr char kCscDoc[] =
    "Score final downstream CSC columns by IG and return scores plus a topK mask.";

template <class T>
void def_csc_filter(py::module_& m, const char* name) {
    // Each instantiation registers the same argument names under its own Python name, so callers
    // choose by index width.
    m.def(name, &strict_topk_filter_csc<T>, py::arg("data"), py::arg("indices"), py::arg("indptr"),
          py::arg("n_rows"), py::arg("n_cols"), py::arg("y"), py::arg("discrete_mask"),
          py::arg("top_k"), py::arg("max_bins"), kCscDoc);
}

}  // namespace

void bind_augmented_pair(py::module_& m) {
    m.def(
        "score_pair_candidates",
        [](const XArray& X, const py::object& y, const Names& col_names) {
            // The unbounded form passes top_k -1 and sort_result false, returning every candidate
            // in the scorer's unsorted order with no total count.
            const PairCandidates candidates =
                score_candidates(X, labels_of(y), col_names, -1, false);
            return candidates_to_list(candidates, col_names);
        },
        py::arg("X"), py::arg("y"), py::arg("col_names"),
        "Score product/absolute-difference/sum/signed-difference pair candidates on observed "
        "source pairs with adaptive-binned IG.");
    m.def(
        "score_pair_candidates_bounded",
        [](const XArray& X, const py::object& y, const Names& col_names, std::int64_t top_k) {
            return score_pair_candidates_bounded(X, labels_of(y), col_names, top_k);
        },
        py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("top_k") = -1,
        "Score pair candidates natively and return (candidates, total_candidate_count). When "
        "top_k >= 0, every candidate is still scored exactly, but only the same sorted top-k "
        "candidates are materialized as Python dictionaries.");
    // Bound directly, so Python arguments go through the same conversion and checks as
    // transform_pair_features.
    m.def("transform_pair_features", &transform_pair_features, py::arg("X"),
          py::arg("left_indices"), py::arg("right_indices"), py::arg("op_codes"),
          py::arg("reference_values"), py::arg("means"), py::arg("scales"),
          "Generate standardized augmented pair features natively; unavailable pairs use "
          "per-pair reference values.");
    m.def(
        "select_interaction_information_features",
        [](const XArray& X, const py::object& y, const Names& col_names,
           std::int64_t aug_feature_size, const py::object& ii_partner_size) {
            return select_interaction_information_features(X, labels_of(y), col_names,
                                                           aug_feature_size, ii_partner_size);
        },
        py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("aug_feature_size"),
        py::arg("ii_partner_size") = py::none(),
        "Select source features for augmented pair generation using native "
        "interaction-information scoring.");
    m.def(
        "select_pair_aware_adaptive_bins",
        [](const XArray& X, const py::object& y, const Names& col_names,
           const std::vector<std::int64_t>& candidate_bins,
           const std::vector<std::pair<std::int64_t, std::int64_t>>& pair_indices,
           double min_marginal_gain_ratio, double pair_aware_threshold_ratio,
           std::int64_t pair_aware_max_bins) {
            // The five Python arguments are copied into one options value, which is moved into the
            // selection.
            PairAwareOptions options;
            options.candidate_bins = candidate_bins;
            options.pair_indices = pair_indices;
            options.min_marginal_gain_ratio = min_marginal_gain_ratio;
            options.pair_aware_threshold_ratio = pair_aware_threshold_ratio;
            options.pair_aware_max_bins = pair_aware_max_bins;
            return select_pair_aware_adaptive_bins(X, labels_of(y), col_names, std::move(options));
        },
        py::arg("X"), py::arg("y"), py::arg("col_names"), py::arg("candidate_bins"),
        py::arg("pair_indices"), py::arg("min_marginal_gain_ratio"),
        py::arg("pair_aware_threshold_ratio"), py::arg("pair_aware_max_bins"),
        "Native pair-aware adaptive bin-count selection for interaction_relaxed_mining: scores "
        "candidate bin counts per column by joint information against its known best-partner "
        "column(s) instead of purely marginal information against the target.");
    // Registers the AugmentedPairCache class alongside the free functions.
    bind_cache(m);
    m.def(
        "strict_topk_filter_dense",
        [](const CArray<float>& X, const py::object& y_arg,
           const CArray<std::uint8_t>& discrete_mask, std::int64_t top_k, std::int64_t max_bins) {
            // The labels are converted first; X must be 2-D, and unchecked<2> raises otherwise.
            const YArray y = labels_of(y_arg);
            const auto x_view = X.unchecked<2>();
            const std::int64_t y_len = y.unchecked<1>().shape(0);
            // Only the lengths of y and the mask are passed, not compared here, so the native
            // filter checks them against X's shape.
            const std::int64_t mask_len = discrete_mask.unchecked<1>().shape(0);
            return filter_result(strict_topk_filter_dense_cpp(
                X.data(), x_view.shape(0), x_view.shape(1), y.data(), y_len, discrete_mask.data(),
                mask_len, top_k, max_bins));
        },
        py::arg("X"), py::arg("y"), py::arg("discrete_mask"), py::arg("top_k"), py::arg("max_bins"),
        "Score dense downstream columns by IG and return scores plus a topK mask.");
    // 32-bit CSC index arrays are served by strict_topk_filter_csc, and 64-bit ones by
    // strict_topk_filter_csc64.
    def_csc_filter<std::int32_t>(m, "strict_topk_filter_csc");
    def_csc_filter<std::int64_t>(m, "strict_topk_filter_csc64");
}

}  // namespace vormik
