// Registration functions of the core extension module, one per binding unit,
// and the casters of its classes. The helpers every extension module shares
// are in kit.hpp.
#pragma once

#include <typeinfo>

#include "adaptive/adaptive_bins.hpp"
#include "adaptive/prepare_mine_l1.hpp"
#include "bindings/augmented_pair_cache.hpp"
#include "bindings/kit.hpp"
#include "mining/mine_patterns.hpp"
#include "mining/pattern_entry.hpp"
#include "transactions/transaction_data.hpp"

namespace vormik {

// Instances made by T.__new__ alone (as pickle does before __setstate__)
// hold no C++ object, and pybind11 would hand a method uninitialised memory.
// Every bound class is therefore loaded through StatefulCaster, which refuses
// such an instance with ValueError before any method or entry point sees it.
// A reference handed out as a view of a parent object owns no holder but
// does point at a live object; it passes.
bool instance_has_state(py::handle object, const std::type_info& type);
void require_instance_state(py::handle object, const std::type_info& type);

template <class T>
class StatefulCaster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle src, bool convert) {
        require_instance_state(src, typeid(T));
        return py::detail::type_caster_base<T>::load(src, convert);
    }
};

// Replaces the class's __init__ and __setstate__ with wrappers that raise
// TypeError on an instance that already holds state (pybind11 itself would
// ignore the second call silently), keeping their docstrings. Call it once,
// after the class is fully defined.
void refuse_reinitialisation(py::handle cls, const std::type_info& type);

}  // namespace vormik

// One line per bound class: its arguments and `self` are loaded through the
// state check above.
#define VORMIK_STATEFUL_CLASS(T)                                \
    namespace pybind11::detail {                                \
    template <>                                                 \
    class type_caster<T> : public vormik::StatefulCaster<T> {}; \
    }

VORMIK_STATEFUL_CLASS(vormik::TransactionDataCpp)
VORMIK_STATEFUL_CLASS(vormik::PatternEntry)
VORMIK_STATEFUL_CLASS(vormik::AugmentedPatternsResult)
VORMIK_STATEFUL_CLASS(vormik::AugmentedPairCache)
VORMIK_STATEFUL_CLASS(vormik::ColAdaptResult)
VORMIK_STATEFUL_CLASS(vormik::AdaptiveBinResult)
VORMIK_STATEFUL_CLASS(vormik::L1FitResult)

namespace vormik {

void bind_transaction(py::module_& m);
void bind_pattern(py::module_& m);
void bind_prepare_transactions(py::module_& m);
void bind_mine_patterns(py::module_& m);
void bind_build_matrix(py::module_& m);
void bind_prepare_mine_l1(py::module_& m);
void bind_openmp(py::module_& m);
void bind_augmented_pair(py::module_& m);
void bind_rpte_scoring(py::module_& m);
void bind_rpte_tree(py::module_& m);

}  // namespace vormik
