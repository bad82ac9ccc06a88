/*
 * Validates the Python arguments of the transactions builder, turns them into native vectors and
 * passes them to prepare_transactions_cpp through a PrepareOptions value. X_num is checked first
 * because its shape fixes n and p, and every later length check depends on them. The steps run in
 * a set order: labels, column names, the two flag arrays, the categorical data, then the optional
 * precoded flags and the optional interaction pairs. The options hold pointers to local pair
 * vectors, which works only because the native call finishes before this function returns.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.hpp"
#include "bindings/categorical.hpp"
#include "bindings/checked_arrays.hpp"
#include "transactions/prepare_transactions.hpp"

namespace vormik {
namespace {

constexpr const char* kPrepareDoc =
    "Build utility-annotated TransactionDataCpp from training data.\n"
    "\n"
    "is_precoded: optional uint8 array of length p. When is_precoded[j]=1,\n"
    "column j contains pre-computed 0-indexed bin codes; the C++ layer skips\n"
    "re-discretisation and uses the codes directly as bin indices.\n"
    "\n"
    "eu_pair_left, eu_pair_right: optional equal-length int32 arrays of\n"
    "column indices identifying interaction-survivor pairs (e.g. from\n"
    "interaction_relaxed_mining). For each pair, the native layer computes\n"
    "the correlation between the mean-centred PRODUCT of the two columns\n"
    "and y, and uses it as a shared external-utility floor for both\n"
    "columns -- bypassing the per-column marginal-correlation admission\n"
    "gate, which is blind to purely interactive signal by construction.";

using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

TransactionDataCpp prepare_transactions(const F64Array& X_num, const py::object& y_arg, int B,
                                        const py::object& col_names, const py::object& is_cat_arg,
                                        const py::object& is_int_arg, const py::object& X_cat_raw,
                                        const py::object& is_precoded,
                                        const py::object& eu_pair_left,
                                        const py::object& eu_pair_right) {
    // n and p are read from X_num just below, so its 2D check has to pass before any other array
    // is compared against them.
    validate_2d_array(dims_of(X_num), "X_num");
    const py::array y = array_of(y_arg, "y");
    const py::array is_cat = array_of(is_cat_arg, "is_cat");
    const py::array is_int = array_of(is_int_arg, "is_int");
    const std::int64_t n = X_num.shape(0);
    const std::int64_t p = X_num.shape(1);
    validate_1d_array(dims_of(y), "y", n);
    validate_1d_array(dims_of(is_cat), "is_cat", p);
    validate_1d_array(dims_of(is_int), "is_int", p);
    // -1 is the only value below 2 that is accepted. For example, B=1 or B=-3 throws, while B=-1
    // and B=2 pass.
    if (B != -1 && B < 2)
        throw std::invalid_argument("B must be -1 (auto) or >= 2, got " + std::to_string(B));
    const Int64ArrayC labels_array = checked_int64_array(y, "y");

    std::vector<std::string> names;
    // None leaves names empty. Only a Python list is accepted, so a tuple of strings raises
    // type_error.
    if (!col_names.is_none()) {
        if (!py::isinstance<py::list>(col_names))
            throw py::type_error("col_names must be a list of str or None, got " +
                                 type_name_of(col_names));
        names = checked_texts(py::reinterpret_borrow<py::list>(col_names), "col_names");
    }

    const std::vector<bool> cat_bits = checked_flag_values(is_cat, "is_cat");
    const std::vector<bool> int_bits = checked_flag_values(is_int, "is_int");
    CatStrings cat_strs;
    CatValidity cat_valid;
    // cat_strs and cat_valid are out-parameters filled from X_cat_raw, with cat_bits choosing the
    // categorical columns among the p columns.
    extract_cat_data(X_cat_raw, cat_bits, n, p, cat_strs, cat_valid);

    // Starts as p false flags, so omitting is_precoded means no column is treated as precoded. The
    // length is checked by hand because validate_1d_array is not used for this array.
    std::vector<bool> precoded_bits(static_cast<std::size_t>(p), false);
    if (!is_precoded.is_none()) {
        const py::array precoded = array_of(is_precoded, "is_precoded");
        if (precoded.size() != p)
            throw std::invalid_argument("is_precoded length must equal number of columns");
        precoded_bits = checked_flag_values(precoded, "is_precoded");
    }

    std::vector<std::int32_t> eu_left, eu_right;
    // Pairs are read only when both arrays are given. If just one side is passed, both are ignored
    // without an error.
    if (!eu_pair_left.is_none() && !eu_pair_right.is_none()) {
        const py::array left = array_of(eu_pair_left, "eu_pair_left");
        const py::array right = array_of(eu_pair_right, "eu_pair_right");
        if (left.size() != right.size())
            throw std::invalid_argument("eu_pair_left and eu_pair_right must have equal length");
        eu_left = checked_int32_values(left, "eu_pair_left");
        eu_right = checked_int32_values(right, "eu_pair_right");
    }
    // Two empty arrays count the same as None: the options then get null pointers instead of empty
    // vectors.
    const bool pairs = !eu_left.empty();

    // X_num was bound with c_style and forcecast, so its buffer is row-major float64 and can be
    // viewed as n by p without copying.
    const StridedMatrixView X = contiguous_view(X_num.data(), n, p);
    const std::int64_t* labels = labels_array.data();
    // validate_1d_array has already tied y's length to n, so n_labels equals the row count of X.
    const auto n_labels = static_cast<std::size_t>(labels_array.shape(0));
    PrepareOptions options;
    options.B = B;
    options.columns.col_names = std::move(names);
    options.columns.is_cat = cat_bits;
    options.columns.is_int = int_bits;
    options.columns.is_precoded = std::move(precoded_bits);
    options.columns.cat_strs = std::move(cat_strs);
    options.columns.cat_valid = std::move(cat_valid);
    // These point at the local eu_left and eu_right. They stay valid only because
    // prepare_transactions_cpp runs within this function's lifetime.
    options.eu_left = pairs ? &eu_left : nullptr;
    options.eu_right = pairs ? &eu_right : nullptr;
    // The lambda captures by reference, so X, labels and options must outlive the guarded call,
    // which they do as locals.
    return run_guarded_native("VORMIK native OOM while preparing transactions", [&] {
        return prepare_transactions_cpp(X, labels, n_labels, options);
    });
}

}  // namespace

// The last three parameters default to None, so Python callers can leave out precoding and
// interaction pairs entirely.
void bind_prepare_transactions(py::module_& m) {
    m.def("prepare_transactions", &prepare_transactions, py::arg("X_num"), py::arg("y"),
          py::arg("B"), py::arg("col_names"), py::arg("is_cat"), py::arg("is_int"),
          py::arg("X_cat_raw"), py::arg("is_precoded") = py::none(),
          py::arg("eu_pair_left") = py::none(), py::arg("eu_pair_right") = py::none(), kPrepareDoc);
}

}  // namespace vormik
