/*
 * Holds the information-gain arithmetic, class histograms, the row-list hash and the two storage
 * forms of a utility list. A list is built either row-wise with add and then converted by seal, or
 * column-wise with add_sealed, seal_from_arrays or adopt_arrays. compute_ig and compute_ig_against
 * seal the list first, because they read the column form. They take the parent's class histogram
 * either from all labels or from the parent's rows, and pass it with the child's histogram to
 * information_gain_from_counts.
 */
#include "mining/utility_list.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace vormik {

double information_gain_from_counts(const std::int32_t* child_counts, std::size_t child_len,
                                    std::int32_t child_n, const std::int32_t* parent_counts,
                                    std::size_t parent_len, std::int32_t parent_n) {
    // Improper splits return 0 before any entropy is computed.
    if (parent_n < child_n || child_n <= 0 || parent_n <= 0) return 0.0;
    // The child covers every parent row, so the rest would be empty.
    if (child_n == parent_n) return std::numeric_limits<double>::quiet_NaN();
    // The rest's histogram is the parent's minus the child's, class by class. Child entries past
    // parent_len are ignored, and parent classes past child_len keep their full count.
    std::vector<std::int32_t> rest(parent_counts, parent_counts + parent_len);
    for (std::size_t c = 0; c < parent_len && c < child_len; ++c) rest[c] -= child_counts[c];
    const std::int32_t rest_n = parent_n - child_n;
    const double h_parent = class_histogram_entropy(parent_counts, parent_len, parent_n);
    const double h_child = class_histogram_entropy(child_counts, child_len, child_n);
    const double h_rest = class_histogram_entropy(rest.data(), rest.size(), rest_n);
    const double pn = static_cast<double>(parent_n);
    // Example: parent counts {2,2} over 4 rows and child {2,0} over 2 rows. The rest is {0,2}, so
    // both sides have entropy 0 and the gain is ln 2, about 0.693 nats.
    return h_parent - ((static_cast<double>(child_n) / pn) * h_child +
                       (static_cast<double>(rest_n) / pn) * h_rest);
}

double information_gain_from_child_parent_counts(const std::vector<std::int32_t>& child_counts,
                                                 std::int32_t child_n,
                                                 const std::vector<std::int32_t>& parent_counts,
                                                 std::int32_t parent_n) {
    return information_gain_from_counts(child_counts.data(), child_counts.size(), child_n,
                                        parent_counts.data(), parent_counts.size(), parent_n);
}

std::vector<std::int32_t> class_histogram_of_rows(const std::int32_t* rows, std::size_t n_rows,
                                                  const std::vector<std::int32_t>& labels,
                                                  std::int32_t n_cls) {
    // With n_cls <= 0 the histogram is empty and no label is counted.
    std::vector<std::int32_t> counts(n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0, 0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        // The row index is not bounds-checked against labels.
        const std::int32_t label = labels[static_cast<std::size_t>(rows[i])];
        if (label >= 0 && label < n_cls) ++counts[static_cast<std::size_t>(label)];
    }
    return counts;
}

std::vector<std::int32_t> class_histogram_of_all(const std::vector<std::int32_t>& labels,
                                                 std::int32_t n_cls) {
    std::vector<std::int32_t> counts(n_cls > 0 ? static_cast<std::size_t>(n_cls) : 0, 0);
    for (const std::int32_t label : labels)
        if (label >= 0 && label < n_cls) ++counts[static_cast<std::size_t>(label)];
    return counts;
}

std::uint64_t row_list_hash(const std::int32_t* rows, std::size_t n_rows) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < n_rows; ++i) {
        // The cast makes negative indices hash by their bit pattern. Bytes are fed low first, and
        // the rows in list order, so the same rows in another order give a different hash.
        const auto value = static_cast<std::uint32_t>(rows[i]);
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (value >> (8 * byte)) & 0xFFU;
            hash *= 1099511628211ULL;
        }
    }
    return hash;
}

// Only the row-wise form grows here. The column arrays stay unchanged until seal copies elems into
// them.
void UL::add(std::int32_t tid, double iu, double ru) {
    sum_iu += iu;
    sum_ru += ru;
    elems.push_back(El{tid, iu, ru});
}

// elems is left untouched, so after add_sealed only the column form holds the new row.
void UL::add_sealed(std::int32_t tid, double iu, double ru) {
    sum_iu += iu;
    sum_ru += ru;
    tids.push_back(tid);
    ius.push_back(iu);
    rus.push_back(ru);
}

// Returns at once on a sealed list. Otherwise it copies every element into the three column arrays
// and keeps elems until free_elems.
void UL::seal() {
    if (sealed) return;
    const std::size_t n = elems.size();
    tids.resize(n);
    ius.resize(n);
    rus.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        tids[i] = elems[i].tid;
        ius[i] = elems[i].iu;
        rus[i] = elems[i].ru;
    }
    sealed = true;
}

void UL::seal_from_arrays(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_ius,
                          std::vector<double>&& new_rus) {
    // Sums are recomputed from the adopted arrays. elems is then rebuilt, so both forms hold the
    // same rows.
    adopt_arrays(std::move(new_tids), std::move(new_ius), std::move(new_rus));
    elems.reserve(tids.size());
    for (std::size_t i = 0; i < tids.size(); ++i) elems.push_back(El{tids[i], ius[i], rus[i]});
}

void UL::adopt_arrays(std::vector<std::int32_t>&& new_tids, std::vector<double>&& new_ius,
                      std::vector<double>&& new_rus) {
    tids = std::move(new_tids);
    ius = std::move(new_ius);
    rus = std::move(new_rus);
    // Any earlier sums are discarded, and the totals come only from the new arrays.
    sum_iu = 0.0;
    for (const double v : ius) sum_iu += v;
    sum_ru = 0.0;
    for (const double v : rus) sum_ru += v;
    // Swapping with an empty vector releases the row-wise storage, not just its contents.
    std::vector<El>().swap(elems);
    sealed = true;
}

void UL::compute_ig(const UL* parent, const std::vector<std::int32_t>& labels, std::int32_t n_cls) {
    // Returns 0 before sealing, so an empty list stays unsealed.
    if (size() == 0 || (parent != nullptr && parent->size() == 0)) {
        ig = 0.0;
        return;
    }
    seal();
    if (parent == nullptr) {
        // The parent row count is labels.size(), which includes labels outside [0, n_cls) even
        // though the histogram skips them.
        compute_ig_against(class_histogram_of_all(labels, n_cls),
                           static_cast<std::int32_t>(labels.size()), labels, n_cls);
        return;
    }
    std::vector<std::int32_t> parent_tids;
    const std::vector<std::int32_t>* rows = &parent->tids;
    // The parent is const and cannot be sealed here, so its row ids are copied out of elems
    // instead.
    if (!parent->sealed) {
        parent_tids.reserve(parent->elems.size());
        for (const El& e : parent->elems) parent_tids.push_back(e.tid);
        rows = &parent_tids;
    }
    compute_ig_against(class_histogram_of_rows(rows->data(), rows->size(), labels, n_cls),
                       static_cast<std::int32_t>(rows->size()), labels, n_cls);
}

void UL::compute_ig_against(const std::vector<std::int32_t>& parent_counts, std::int32_t parent_n,
                            const std::vector<std::int32_t>& labels, std::int32_t n_cls) {
    seal();
    if (tids.empty() || parent_n == 0) {
        ig = 0.0;
        return;
    }
    const auto child_n = static_cast<std::int32_t>(tids.size());
    // Only the row counts are compared. Equal counts are taken to mean the rows equal the
    // parent's.
    if (child_n == parent_n) {
        ig = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const std::vector<std::int32_t> child_counts =
        class_histogram_of_rows(tids.data(), tids.size(), labels, n_cls);
    ig = information_gain_from_child_parent_counts(child_counts, child_n, parent_counts, parent_n);
}

// For a sealed list size() is unchanged. For an unsealed one it drops to 0.
void UL::free_elems() { std::vector<El>().swap(elems); }

}  // namespace vormik
