// Utility lists and the information-gain arithmetic shared by the miners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/entropy.hpp"

namespace vormik {

// The miners' entropy is class_histogram_entropy (core/entropy.hpp: nats,
// one reciprocal per histogram, clamped at 0).

// Information gained by splitting `parent_n` rows into the `child_n` rows of
// a pattern and the rest: 0 when the sizes are not a proper split
// (parent_n < child_n, child_n <= 0 or parent_n <= 0), NaN when the child
// covers the whole parent, otherwise H(parent) minus the size-weighted
// entropies of child and rest. Not clamped. A child histogram shorter than
// the parent's counts as zeros beyond its end.
double information_gain_from_counts(const std::int32_t* child_counts, std::size_t child_len,
                                    std::int32_t child_n, const std::int32_t* parent_counts,
                                    std::size_t parent_len, std::int32_t parent_n);

double information_gain_from_child_parent_counts(const std::vector<std::int32_t>& child_counts,
                                                 std::int32_t child_n,
                                                 const std::vector<std::int32_t>& parent_counts,
                                                 std::int32_t parent_n);

// Class histogram of the labels of `rows` (labels outside [0, n_cls) are not
// counted); every row index must lie inside `labels`.
std::vector<std::int32_t> class_histogram_of_rows(const std::int32_t* rows, std::size_t n_rows,
                                                  const std::vector<std::int32_t>& labels,
                                                  std::int32_t n_cls);

// Class histogram of every label.
std::vector<std::int32_t> class_histogram_of_all(const std::vector<std::int32_t>& labels,
                                                 std::int32_t n_cls);

// 64-bit FNV-1a over the four little-endian bytes of each row index; the
// miners use it to find extensions that cover the same rows.
std::uint64_t row_list_hash(const std::int32_t* rows, std::size_t n_rows);

// One element of a utility list: the itemset's utility in row `tid` and the
// remaining utility of the items after it in the processing order.
struct El {
    std::int32_t tid = 0;
    double iu = 0.0;
    double ru = 0.0;
};

// The utility list of one itemset, with rows in strictly ascending order.
// `elems` is the row-wise form used while building; `tids`/`ius`/`rus` the
// column form used by joins and IG, valid once `sealed`.
class UL {
public:
    std::int32_t item = 0;
    double sum_iu = 0.0;
    double sum_ru = 0.0;
    double ig = 0.0;
    std::vector<El> elems;
    std::vector<std::int32_t> tids;
    std::vector<double> ius;
    std::vector<double> rus;
    bool sealed = false;

    UL() = default;
    explicit UL(std::int32_t item_id) : item(item_id) {}

    void add(std::int32_t tid, double iu, double ru);
    // `add` straight into the column form, for a list that is sealed from
    // the start (an empty list is).
    void add_sealed(std::int32_t tid, double iu, double ru);
    void seal();
    void seal_from_arrays(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_ius,
                          std::vector<double>&& new_rus);
    // seal_from_arrays without the row-wise form, for lists that only ever
    // need the column form.
    void adopt_arrays(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_ius,
                      std::vector<double>&& new_rus);

    // IG of this itemset's rows against the rows of `parent`, or against all
    // rows when `parent` is null (0 for an empty list or an empty parent, NaN
    // when the rows equal the parent's). Every tid must index `labels`.
    void compute_ig(const UL* parent, const std::vector<std::int32_t>& labels, std::int32_t n_cls);

    // The same with the parent's histogram and row count already known.
    void compute_ig_against(const std::vector<std::int32_t>& parent_counts, std::int32_t parent_n,
                            const std::vector<std::int32_t>& labels, std::int32_t n_cls);

    // Drops the row-wise form once only the column form is needed.
    void free_elems();

    std::size_t size() const { return sealed ? tids.size() : elems.size(); }
};

}  // namespace vormik
