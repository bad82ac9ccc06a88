/*
 * Exposes adaptive bin selection and three fused L=1 fit paths to Python, along with their result
 * classes ColAdaptResult, AdaptiveBinResult and L1FitResult. Each entry point checks the table
 * shape and mining parameters, reads column names, flags and categorical strings, converts labels
 * to 32-bit ints with row_labels, and only then calls the native routine inside
 * run_guarded_native. The fused paths keep a float32 table as float32 and convert anything else to
 * float64 through FusedTable, whose run method calls one generic lambda with a view of whichever
 * buffer was kept. Result objects expose their nested lists as views tied to the parent result.
 * L1FitResult builds its COO or CSR arrays only when asked.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adaptive/adaptive_bins.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "bindings/array_results.hpp"
#include "bindings/bindings.hpp"
#include "bindings/categorical.hpp"
#include "bindings/checked_arrays.hpp"
#include "matrix/sparse_index.hpp"

namespace vormik {
namespace {

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr const char* kSelectDoc =
    "C++ adaptive B selection.  Returns AdaptiveBinResult with per-column\n"
    "metadata (chosen_b, edges, ig_scores) and the pre-coded X matrix.";
constexpr const char* kFusedDoc =
    "Fused L=1 hot path: Phase-1 column stats + single fused scan\n"
    "(no TransList) + IG + top-K heap + direct COO build.\n"
    "\n"
    "Returns L1FitResult with td (Phase-1 artefacts; td.transactions empty),\n"
    "patterns (PatternEntry list), and coo rows/cols accessible via get_coo().";
constexpr const char* kAdaptiveDoc =
    "Fused adaptive-B + L=1 hot path. Selects adaptive edges and mines L1\n"
    "without materialising X_codes_flat or a Python pre-binned DataFrame.";
constexpr const char* kFixedDoc = "Fast fixed-B dense numeric L=1 hot path.";

// The first n labels as 32-bit ints. Fewer labels than rows, or a label
// outside the 32-bit range, is refused (the native code reads one label per
// row as a 32-bit int); so are labels that are not whole numbers.
std::vector<std::int32_t> row_labels(const py::object& y_arg, std::int64_t n) {
    // The coverage check must come before the loop, which indexes values up to n - 1 with no bound
    // of its own. Extra trailing labels are ignored: 105 labels for 100 rows yields 100.
    const Int64ArrayC y = checked_int64_array(array_of(y_arg, "y"), "y");
    check_labels_cover_x_rows(static_cast<std::size_t>(y.size()), static_cast<std::size_t>(n));
    std::vector<std::int32_t> labels(static_cast<std::size_t>(n));
    const std::int64_t* values = y.data();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t v = values[i];
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
            throw std::invalid_argument("y value " + std::to_string(v) + " at index " +
                                        std::to_string(i) + " is outside the 32-bit label range");
        labels[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(v);
    }
    return labels;
}

std::vector<std::string> names_of(const py::object& col_names) {
    // None gives an empty list rather than an error. Any other object is turned into a Python list
    // and each entry is checked as text, so a tuple of names is accepted as well.
    std::vector<std::string> names;
    if (col_names.is_none()) return names;
    return checked_texts(py::list(col_names), "col_names");
}

std::vector<bool> flags_of(const py::object& flags, const char* name) {
    // The flags may arrive as any array-like object; array_of converts it before each value is
    // checked. name labels the error messages.
    return checked_flag_values(array_of(flags, name), name);
}

// A new list of views of `items`, each keeping `parent` alive.
template <class T>
py::list views_of(std::vector<T>& items, py::handle parent) {
    // Each element is cast by pointer with reference_internal, so each Python object refers to the
    // element inside the vector. The vector must not be resized while views exist, because
    // reallocation would move the elements they point to.
    py::list out;
    for (T& item : items)
        out.append(py::cast(&item, py::return_value_policy::reference_internal, parent));
    return out;
}

// The table in its native element type: float32 kept, anything else float64.
struct FusedTable {
    // Only one of f32 and f64 is filled, chosen by is_f32; the other stays default-constructed.
    py::array_t<float, py::array::c_style> f32;
    F64Array f64;
    bool is_f32 = false;
    // Taken from X_num's shape before any conversion. These are the row and column counts given to
    // both view types.
    std::int64_t rows = 0, cols = 0;

    template <class Work>
    auto run(Work&& work) const {
        // Both branches must yield the same type for auto return deduction, so work has to return
        // one type for float and double views. Each caller here returns an L1FitResult.
        if (is_f32) return work(DenseMatrixView<float>{f32.data(), rows, cols});
        return work(DenseMatrixView<double>{f64.data(), rows, cols});
    }
};

// Example: a float32 input sets is_f32 and fills f32, while a float64 or integer input takes the
// float64 branch through ensure_float64_c.
FusedTable fused_table(const py::array& X_num) {
    FusedTable table;
    table.rows = X_num.shape(0);
    table.cols = X_num.shape(1);
    if (is_float32_array(X_num)) {
        table.f32 = ensure_float32_c(X_num);
        table.is_f32 = true;
    } else {
        table.f64 = ensure_float64_c(X_num);
    }
    return table;
}

// Arguments the three fused entry points share, read under the lock.
L1FitOptions fit_options(const py::array& X_num, int K, double G, const py::object& col_names,
                         const py::object& is_cat, const py::object& is_int,
                         const py::object& X_cat_raw, double timeout_s,
                         bool compute_original_scores) {
    // The shape is validated before X_num.shape(0) and shape(1) are read for extraction. K and G
    // are validated with L fixed at 1. columns.is_cat is assigned before extract_cat_data, because
    // that call reads it.
    validate_2d_shape(dims_of(X_num), "X_num");
    validate_mining_params(K, 1, G);
    L1FitOptions options;
    ColumnInput& columns = options.columns;
    columns.col_names = names_of(col_names);
    columns.is_cat = flags_of(is_cat, "is_cat");
    columns.is_int = flags_of(is_int, "is_int");
    extract_cat_data(X_cat_raw, columns.is_cat, X_num.shape(0), X_num.shape(1), columns.cat_strs,
                     columns.cat_valid);
    options.K = K;
    options.G = G;
    options.timeout_s = timeout_s;
    options.compute_original_scores = compute_original_scores;
    return options;
}

void bind_result_classes(py::module_& m) {
    auto col =
        py::class_<ColAdaptResult>(m, "ColAdaptResult",
                                   "Per-column result from C++ adaptive B selection.")
            .def_property_readonly("chosen_b", [](const ColAdaptResult& c) { return c.chosen_b; })
            .def_property_readonly("edges", [](const ColAdaptResult& c) { return c.edges; })
            .def_property_readonly("ig_scores",
                                   [](const ColAdaptResult& c) { return c.ig_scores; });
    refuse_reinitialisation(col, typeid(ColAdaptResult));

    using A = AdaptiveBinResult;
    // The cols getter takes self as a py::object rather than A&, so views_of can tie each returned
    // ColAdaptResult to this result object.
    auto adaptive =
        py::class_<A>(m, "AdaptiveBinResult",
                      "Result of select_adaptive_bins(): per-column metadata + pre-coded X.")
            .def_property_readonly(
                "cols", [](py::object self) { return views_of(self.cast<A&>().cols, self); })
            .def_property_readonly("n_rows", [](const A& r) { return r.n_rows; })
            .def_property_readonly("n_num_cols", [](const A& r) { return r.n_num_cols; })
            .def_property_readonly("num_col_indices", [](const A& r) { return r.num_col_indices; })
            .def(
                "get_X_codes",
                [](const A& r) {
                    // The shape is (n_rows, n_num_cols) and the copy below is one flat memcpy, so
                    // x_codes is read as row-major with n_num_cols codes per row. For example, 3
                    // rows by 2 columns copies 6 int32 values.
                    py::array_t<std::int32_t> out({static_cast<py::ssize_t>(r.n_rows),
                                                   static_cast<py::ssize_t>(r.n_num_cols)});
                    // When x_codes is non-empty it must hold exactly n_rows * n_num_cols values,
                    // since memcpy copies x_codes.size() codes into an array of that shape. When
                    // x_codes is empty, nothing is copied.
                    if (!r.x_codes.empty())
                        std::memcpy(out.mutable_data(), r.x_codes.data(),
                                    r.x_codes.size() * sizeof(std::int32_t));
                    return out;
                },
                "Return pre-coded X as a (n_rows, n_num_cols) int32 array; -1 means missing.")
            .def(
                "get_X_codes_col",
                [](const A& r, int ci) {
                    // ci is bounded by n_num_cols before any indexing. With 4 numeric columns, ci
                    // = 4 or ci = -1 raises IndexError.
                    if (ci < 0 || ci >= r.n_num_cols)
                        throw py::index_error("ci out of range in get_X_codes_col");
                    const auto rows = static_cast<std::size_t>(r.n_rows);
                    const auto width = static_cast<std::size_t>(r.n_num_cols);
                    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(rows));
                    // Row i of column ci sits at i * width + ci; for example, width 3, ci 1, row 2
                    // gives index 7. The size test returns -1 for every row whenever x_codes does
                    // not hold the full table.
                    std::int32_t* dst = out.mutable_data();
                    // The metadata-only form holds no codes: such a column is all missing.
                    for (std::size_t i = 0; i < rows; ++i)
                        dst[i] = r.x_codes.size() == rows * width
                                     ? r.x_codes[i * width + static_cast<std::size_t>(ci)]
                                     : -1;
                    return out;
                },
                py::arg("ci"), "Return one pre-coded int32 column; -1 means missing.");
    refuse_reinitialisation(adaptive, typeid(A));

    using L = L1FitResult;
    // td is returned by reference with reference_internal, so the Python td object shares this
    // result's storage. patterns and adaptive_cols use views_of for the same tie to the parent.
    auto fit =
        py::class_<L>(m, "L1FitResult",
                      "Result of the fused L=1 hot path: td, patterns, and COO arrays.")
            .def_property_readonly(
                "td", [](L& r) -> TransactionDataCpp& { return r.td; },
                py::return_value_policy::reference_internal)
            .def_property_readonly(
                "patterns",
                [](py::object self) { return views_of(self.cast<L&>().patterns, self); })
            .def_property_readonly(
                "adaptive_cols",
                [](py::object self) { return views_of(self.cast<L&>().adaptive_cols, self); })
            .def_property_readonly("adaptive_num_col_indices",
                                   [](const L& r) { return r.adaptive_num_col_indices; })
            .def_property_readonly("original_feature_names",
                                   [](const L& r) { return r.original_feature_names; })
            .def_property_readonly("original_feature_scores",
                                   [](const L& r) { return r.original_feature_scores; })
            .def(
                "get_coo",
                [](const L& r) {
                    // Both arrays are sized from matrix_entries and allocated while the
                    // interpreter lock is held. l1_fit_coo then fills the raw pointers with the
                    // lock released, which is why it receives pointers rather than arrays.
                    const auto n = static_cast<py::ssize_t>(r.matrix_entries());
                    py::array_t<std::int32_t> rows(n), cols(n);
                    std::int32_t* row_data = rows.mutable_data();
                    std::int32_t* col_data = cols.mutable_data();
                    run_without_gil([&] { l1_fit_coo(r, row_data, col_data); });
                    return py::make_tuple(std::move(rows), std::move(cols));
                },
                "Return (rows, cols) COO arrays for the sparse training matrix.")
            .def(
                "get_csr",
                [](const L& r, std::int64_t n_rows, std::int64_t n_cols) {
                    // Both caller-supplied counts are checked before n_rows is cast to size_t for
                    // the memory estimate below.
                    checked_native_dimension(n_rows, "row count");
                    checked_native_dimension(n_cols, "feature count");
                    // The row count comes from the caller and sizes indptr.
                    const std::string label =
                        "L1FitResult.get_csr(n_rows=" + std::to_string(n_rows) + ")";
                    CsrMatrix csr = run_guarded_native(
                        "VORMIK native OOM during fused prepare_and_mine_l1", [&] {
                            // The estimate is 8 times (n_rows + 1 + entries), computed through
                            // checked_mul_size_t before l1_fit_csr runs. For example, 1000 rows
                            // and 5000 entries gives 8 * 6001 = 48008 bytes. The label puts the
                            // caller's n_rows into any refusal message.
                            ensure_native_memory_available(
                                checked_mul_size_t(
                                    8, static_cast<std::size_t>(n_rows) + 1 + r.matrix_entries(),
                                    label),
                                label);
                            return l1_fit_csr(r, n_rows, n_cols);
                        });
                    return csr_to_tuple(std::move(csr));
                },
                py::arg("n_rows"), py::arg("n_cols"),
                "Return (indptr, indices) CSR structure directly, avoiding Python COO arrays.");
    refuse_reinitialisation(fit, typeid(L));
}

// X_num is an F64Array, so pybind11 has already force-cast it to C-ordered float64 before this
// body runs, and the view below wraps that buffer. sample_frac and random_state are passed through
// without checks here.
AdaptiveBinResult select_adaptive_bins(const F64Array& X_num, const py::object& y, int n_cls,
                                       const py::object& col_names, const py::object& is_cat,
                                       const std::vector<std::int32_t>& candidates, double ratio,
                                       double sample_frac, std::uint64_t random_state) {
    validate_2d_shape(dims_of(X_num), "X_num");
    (void)names_of(col_names);  // checked, not used by the selection
    // An empty candidate list raises before the labels are converted or any flag is read.
    if (candidates.empty()) throw std::invalid_argument("candidates must be non-empty");
    const std::int64_t n = X_num.shape(0);
    const std::vector<std::int32_t> labels = row_labels(y, n);
    AdaptiveBinOptions options;
    options.n_cls = n_cls;
    options.candidates = candidates;
    options.ratio = ratio;
    options.sample_frac = sample_frac;
    options.random_state = random_state;
    const std::vector<bool> cat_bits = flags_of(is_cat, "is_cat");
    const DenseMatrixView<double> X{X_num.data(), n, X_num.shape(1)};
    return run_guarded_native("VORMIK native OOM during adaptive bin selection", [&] {
        return select_adaptive_bins_cpp(X, labels, cat_bits, options);
    });
}

L1FitResult prepare_and_mine_l1(const py::array& X_num, const py::object& y, int B,
                                const py::object& col_names, const py::object& is_cat,
                                const py::object& is_int, const py::object& X_cat_raw,
                                const py::object& is_precoded, int K, double G, double timeout_s,
                                bool compute_original_scores) {
    // fit_options runs first, so its shape check comes before fused_table and row_labels read
    // X_num's shape.
    L1FitOptions options = fit_options(X_num, K, G, col_names, is_cat, is_int, X_cat_raw, timeout_s,
                                       compute_original_scores);
    options.B = B;
    // is_precoded is optional: None leaves columns.is_precoded empty.
    if (!is_precoded.is_none()) options.columns.is_precoded = flags_of(is_precoded, "is_precoded");
    // table is a local that outlives the guarded call, so the view that run hands to the native
    // routine stays valid throughout.
    const FusedTable table = fused_table(X_num);
    const std::vector<std::int32_t> labels = row_labels(y, table.rows);
    return run_guarded_native("VORMIK native OOM during fused prepare_and_mine_l1", [&] {
        return table.run(
            [&](const auto& X) { return prepare_and_mine_l1_cpp(X, labels, options); });
    });
}

L1FitResult prepare_and_mine_l1_adaptive(const py::array& X_num, const py::object& y,
                                         const py::object& col_names, const py::object& is_cat,
                                         const py::object& is_int, const py::object& X_cat_raw,
                                         const std::vector<std::int32_t>& candidates, double ratio,
                                         int K, double G, double timeout_s,
                                         bool compute_original_scores, double sample_frac,
                                         std::uint64_t random_state) {
    L1AdaptiveOptions options;
    options.fit = fit_options(X_num, K, G, col_names, is_cat, is_int, X_cat_raw, timeout_s,
                              compute_original_scores);
    // The candidate check follows fit_options, so a bad shape, K or G is reported before an empty
    // candidate list.
    if (candidates.empty()) throw std::invalid_argument("candidates must be non-empty");
    options.candidates = candidates;
    options.ratio = ratio;
    options.sample_frac = sample_frac;
    options.random_state = random_state;
    const FusedTable table = fused_table(X_num);
    const std::vector<std::int32_t> labels = row_labels(y, table.rows);
    return run_guarded_native("VORMIK native OOM during fused adaptive prepare_and_mine_l1", [&] {
        return table.run(
            [&](const auto& X) { return prepare_and_mine_l1_adaptive_cpp(X, labels, options); });
    });
}

L1FitResult prepare_and_mine_l1_fixed_numeric(const py::array& X_num, const py::object& y, int B,
                                              const py::object& col_names, const py::object& is_int,
                                              int K, double G, double timeout_s,
                                              bool compute_original_scores) {
    // Builds the options by hand instead of calling fit_options. columns.is_cat, cat_strs and
    // cat_valid are left empty, and no categorical data is read.
    validate_2d_shape(dims_of(X_num), "X_num");
    validate_mining_params(K, 1, G);
    L1FitOptions options;
    options.columns.col_names = names_of(col_names);
    options.columns.is_int = flags_of(is_int, "is_int");
    options.B = B;
    options.K = K;
    options.G = G;
    options.timeout_s = timeout_s;
    options.compute_original_scores = compute_original_scores;
    const FusedTable table = fused_table(X_num);
    const std::vector<std::int32_t> labels = row_labels(y, table.rows);
    return run_guarded_native("VORMIK native OOM during fixed numeric prepare_and_mine_l1", [&] {
        return table.run([&](const auto& X) {
            return prepare_and_mine_l1_fixed_numeric_cpp(X, labels, options);
        });
    });
}

}  // namespace

void bind_prepare_mine_l1(py::module_& m) {
    // The result classes are registered before the functions that return them. The defaults below
    // are K 200, G 0.0, timeout 0.0, sample fraction 1.0 and random state 42. The fixed-numeric
    // path takes neither is_cat nor X_cat_raw.
    bind_result_classes(m);

    m.def("select_adaptive_bins", &select_adaptive_bins, py::arg("X_num"), py::arg("y"),
          py::arg("n_cls"), py::arg("col_names"), py::arg("is_cat"), py::arg("candidates"),
          py::arg("ratio"), py::arg("adaptive_binning_sample_frac") = 1.0,
          py::arg("adaptive_binning_sample_random_state") = std::uint64_t{42}, kSelectDoc);

    m.def("prepare_and_mine_l1", &prepare_and_mine_l1, py::arg("X_num"), py::arg("y"), py::arg("B"),
          py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"), py::arg("X_cat_raw"),
          py::arg("is_precoded") = py::none(), py::arg("K") = 200, py::arg("G") = 0.0,
          py::arg("timeout_s") = 0.0, py::arg("compute_original_scores") = false, kFusedDoc);

    m.def("prepare_and_mine_l1_adaptive", &prepare_and_mine_l1_adaptive, py::arg("X_num"),
          py::arg("y"), py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"),
          py::arg("X_cat_raw"), py::arg("candidates"), py::arg("ratio"), py::arg("K") = 200,
          py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false, py::arg("adaptive_binning_sample_frac") = 1.0,
          py::arg("adaptive_binning_sample_random_state") = std::uint64_t{42}, kAdaptiveDoc);

    m.def("prepare_and_mine_l1_fixed_numeric", &prepare_and_mine_l1_fixed_numeric, py::arg("X_num"),
          py::arg("y"), py::arg("B"), py::arg("col_names"), py::arg("is_int"), py::arg("K") = 200,
          py::arg("G") = 0.0, py::arg("timeout_s") = 0.0,
          py::arg("compute_original_scores") = false, kFixedDoc);
}

}  // namespace vormik
