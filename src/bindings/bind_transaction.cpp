/*
 * Exposes the native transaction-data class to Python with a default constructor, a constructor
 * that builds it from rows of (item, utility) pairs, read-only properties and two methods. The
 * building constructor passes its arguments to make_transaction_data_from_transactions inside
 * run_guarded_native, together with an out-of-memory message. Each property getter returns a new
 * Python object: the helpers below rebuild the rows, the item map and the bool masks element by
 * element, and the other getters copy the member through a by-value lambda. Changing a returned
 * object therefore leaves the C++ object unchanged. The reinitialisation guard is installed last,
 * once every method is defined.
 */
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bindings/bindings.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {
namespace {

// [[(item_id, utility), ...], ...]; the marker row [-1] becomes [(-1, 0.0)].
py::list transactions_as_list(const TransactionDataCpp& td) {
    // The outer list is sized up front and filled by index, so every slot must be assigned before
    // it is returned.
    py::list rows(td.transactions.size());
    for (std::size_t r = 0; r < td.transactions.size(); ++r) {
        const auto& items = td.transactions[r];
        py::list row(items.size());
        for (std::size_t pos = 0; pos < items.size(); ++pos) {
            const int item = items[pos];
            // The utility is not read from stored pairs; td.utility_at recomputes it from the row
            // index, the position in the row and the item id.
            row[pos] = py::make_tuple(item, td.utility_at(r, pos, item));
        }
        // Moving the row hands its reference to the outer list instead of copying the handle.
        rows[r] = std::move(row);
    }
    return rows;
}

py::dict item_map_as_dict(const TransactionDataCpp& td) {
    py::dict labels;
    // Keys become Python ints and labels Python strs, in the iteration order of item_map.
    for (const auto& [item, label] : td.item_map) labels[py::int_(item)] = py::str(label);
    return labels;
}

// std::vector<bool> has no contiguous storage; hand it out as a list of bool.
py::list mask_as_list(const std::vector<bool>& mask) {
    py::list out(mask.size());
    // Each proxy bit of std::vector<bool> is converted to a real Python bool.
    for (std::size_t j = 0; j < mask.size(); ++j) out[j] = py::bool_(mask[j]);
    return out;
}

}  // namespace

void bind_transaction(py::module_& m) {
    using TD = TransactionDataCpp;
    // The class object is kept in a variable because the guard at the end must be applied to it
    // after the whole definition chain.
    auto cls =
        py::class_<TD>(m, "TransactionDataCpp",
                       "C++ counterpart of _TransactionData; holds all training-time artefacts.")
            .def(py::init<>())
            .def(py::init([](const std::vector<UtilityRow>& transactions, std::int64_t n_items,
                             const std::vector<std::int32_t>& item_col) {
                     // The build runs inside run_guarded_native, which is given the out-of-memory
                     // message shown for this class.
                     return run_guarded_native(
                         "VORMIK native OOM while building TransactionDataCpp", [&] {
                             // n_items and item_col are passed through unchanged, including their
                             // defaults of 0 and an empty list.
                             return make_transaction_data_from_transactions(transactions, n_items,
                                                                            item_col);
                         });
                 }),
                 py::arg("transactions"), py::arg("n_items") = 0,
                 py::arg("item_col") = std::vector<std::int32_t>{},
                 "Build TransactionDataCpp directly from [[(item, utility), ...], ...].")
            .def_property_readonly("transactions", &transactions_as_list,
                                   "Raw transaction list as [(item_id, utility), ...] per row; "
                                   "utilities are reconstructed from item_iu.")
            .def_property_readonly(
                "RIU", [](const TD& td) { return td.RIU; },
                "Real item utilities per item (0-indexed).")
            .def_property_readonly(
                "item_iu", [](const TD& td) { return td.item_iu; },
                "Normalized instantaneous utility per item/bin (0-indexed).")
            .def_property_readonly("item_map", &item_map_as_dict,
                                   "dict {item_id (int) -> label (str)}")
            .def_property_readonly(
                "item_twu", [](const TD& td) { return td.item_twu; },
                "Transaction-Weighted Utility per item (0-indexed).")
            .def_property_readonly(
                "item_col", [](const TD& td) { return td.item_col; },
                "Original source column for each item (0-indexed by item ID - 1).")
            .def_property_readonly(
                "nb_col", [](const TD& td) { return td.nb_col; },
                "Number of bins / categories per column.")
            .def_property_readonly(
                "all_edges", [](const TD& td) { return td.all_edges; }, "Raw bin edges per column.")
            .def_property_readonly(
                "col_min", [](const TD& td) { return td.col_min; },
                "Per-column minimum for MinMax scaling.")
            .def_property_readonly(
                "col_range", [](const TD& td) { return td.col_range; },
                "Per-column range for MinMax scaling.")
            .def_property_readonly(
                "is_cat_v", [](const TD& td) { return mask_as_list(td.is_cat_v); },
                "Boolean mask: True for categorical columns.")
            .def_property_readonly(
                "is_int_v", [](const TD& td) { return mask_as_list(td.is_int_v); },
                "Boolean mask: True for integer columns.")
            .def_property_readonly(
                "is_precoded_v", [](const TD& td) { return mask_as_list(td.is_precoded_v); },
                "Boolean mask: True for pre-coded adaptive-binning columns.")
            .def_property_readonly(
                "cat_categories", [](const TD& td) { return td.cat_categories; },
                "Sorted category labels per categorical column.")
            .def_property_readonly(
                "bn2id", [](const TD& td) { return td.bn2id; },
                "Bin-key to item-ID mapping (bkey = bi*stride+j).")
            .def_property_readonly(
                "bkey_stride", [](const TD& td) { return td.bkey_stride; },
                "Stride used in bin-key encoding: bkey(bi, j) = bi * stride + j.")
            .def("riu_thresh", &TD::riu_thresh, py::arg("k"),
                 "Return the k-th largest RIU value (0.0 when k exceeds list length).")
            .def("memory_usage_bytes", &TD::memory_usage_bytes,
                 "Estimate the memory footprint of this object in bytes.");
    // This must come after every def above, because it wraps the __init__ and __setstate__ that
    // already exist so they raise TypeError on an instance that already holds state.
    refuse_reinitialisation(cls, typeid(TD));
}

}  // namespace vormik
