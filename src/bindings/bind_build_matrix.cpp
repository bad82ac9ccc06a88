/*
 * Registers four Python entry points that turn mined patterns into a sparse binary matrix, in COO
 * (rows, cols) or CSR (indptr, indices) form, either for training transactions or for a raw test
 * table. Each entry point validates its arguments, runs the native builder inside
 * run_guarded_native with an out-of-memory message naming the train or test phase, and converts
 * the native matrix to a Python tuple. The test paths first collect the table view and categorical
 * strings in read_test_input, and these depend on the binning state stored in td.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/array_results.hpp"
#include "bindings/bindings.hpp"
#include "bindings/categorical.hpp"
#include "matrix/new_rows.hpp"
#include "matrix/pattern_matrix.hpp"
#include "matrix/sparse_index.hpp"
#include "mining/pattern_entry.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {
namespace {

using RawArray = CArray<double>;
using Patterns = std::vector<PatternEntry>;

// Out-of-memory messages for run_guarded_native. Both train entry points share the first and both
// test entry points share the second, so the message names the phase that failed.
constexpr char kTrainOom[] = "VORMIK native OOM while building the training pattern matrix";
constexpr char kTestOom[] = "VORMIK native OOM while building the test pattern matrix";

// The count goes through checked_native_dimension before the emptiness test. An empty list raises
// invalid_argument before any native builder is reached.
void check_patterns(const Patterns& patterns) {
    checked_native_dimension(static_cast<std::int64_t>(patterns.size()), "pattern count");
    if (patterns.empty())
        throw std::invalid_argument("patterns list is empty \u2014 nothing to build");
}

// Train-side checks run in this order, the transaction count and then the pattern list, and they
// finish before any native work starts.
void check_train_arguments(const TransactionDataCpp& td, const Patterns& patterns) {
    checked_native_dimension(static_cast<std::int64_t>(td.transactions.size()),
                             "transaction count");
    check_patterns(patterns);
}

// The test table and its categorical strings, read while the interpreter lock
// is held.
struct TestInput {
    // Built from X_raw's data pointer with n rows and p columns. It must not outlive X_raw, which
    // holds here because both live within one bound call.
    StridedMatrixView table;
    // Filled by extract_cat_data_for_test from X_cat_raw, using the columns that td.is_cat_v marks
    // as categorical.
    CatStrings cat_strs;
    CatValidity cat_valid;
};

TestInput read_test_input(const RawArray& X_raw, const TransactionDataCpp& td, py::handle X_cat_raw,
                          const Patterns& patterns) {
    // The shape is validated before shape(0) and shape(1) are read. The binning state is checked
    // against p before the categorical extraction reads td.is_cat_v with that same p.
    validate_2d_array(dims_of(X_raw), "X_raw");
    check_patterns(patterns);
    const std::int64_t n = X_raw.shape(0);
    const std::int64_t p = X_raw.shape(1);
    // The per-column arrays of td are indexed by X_raw's columns.
    check_new_row_binning_state(td, p);
    TestInput input;
    input.table = contiguous_view(X_raw.data(), n, p);
    extract_cat_data_for_test(X_cat_raw, td.is_cat_v, n, p, input.cat_strs, input.cat_valid);
    return input;
}

}  // namespace

void bind_build_matrix(py::module_& m) {
    m.def(
        "build_train_matrix",
        [](const TransactionDataCpp& td, const Patterns& patterns) {
            check_train_arguments(td, patterns);
            CooMatrix coo =
                run_guarded_native(kTrainOom, [&] { return build_train_matrix_cpp(td, patterns); });
            return coo_to_tuple(std::move(coo));
        },
        py::arg("td"), py::arg("patterns"),
        "Build COO (rows, cols) arrays for the training binary pattern matrix.");

    m.def(
        "build_train_matrix_csr",
        [](const TransactionDataCpp& td, const Patterns& patterns) {
            check_train_arguments(td, patterns);
            CsrMatrix csr = run_guarded_native(
                kTrainOom, [&] { return build_train_matrix_csr_cpp(td, patterns); });
            return csr_to_tuple(std::move(csr));
        },
        py::arg("td"), py::arg("patterns"),
        "Build CSR (indptr, indices) arrays for the training binary pattern matrix.");

    m.def(
        "build_test_matrix",
        [](const RawArray& X_raw, const TransactionDataCpp& td, py::object X_cat_raw,
           const Patterns& patterns) {
            const TestInput input = read_test_input(X_raw, td, X_cat_raw, patterns);
            CooMatrix coo = run_guarded_native(kTestOom, [&] {
                return build_test_matrix_cpp(input.table, td, input.cat_strs, input.cat_valid,
                                             patterns);
            });
            return coo_to_tuple(std::move(coo));
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"),
        "Apply training bins to test data and build pattern matrix in one pass.");

    m.def(
        "build_test_matrix_csr",
        [](const RawArray& X_raw, const TransactionDataCpp& td, py::object X_cat_raw,
           const Patterns& patterns) {
            const TestInput input = read_test_input(X_raw, td, X_cat_raw, patterns);
            CsrMatrix csr = run_guarded_native(kTestOom, [&] {
                return build_test_matrix_csr_cpp(input.table, td, input.cat_strs, input.cat_valid,
                                                 patterns);
            });
            return csr_to_tuple(std::move(csr));
        },
        py::arg("X_raw"), py::arg("td"), py::arg("X_cat_raw"), py::arg("patterns"),
        "Apply training bins to test data and build CSR (indptr, indices) arrays.");
}

}  // namespace vormik
