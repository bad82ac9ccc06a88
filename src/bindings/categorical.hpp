// Reading raw categorical columns from Python objects into strings and
// validity bits, shared by preparation and the test-matrix builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"

namespace vormik {

using CatStrings = std::vector<std::vector<std::string>>;
using CatValidity = std::vector<std::vector<bool>>;

// Fills n strings and validity bits from one column entry: the entry is made
// a NumPy array and listed; None and values that convert to a float NaN are
// missing, str values are kept verbatim, anything else is kept as its str().
void extract_cat_column(py::handle entry, std::int64_t n, std::vector<std::string>& strings,
                        std::vector<bool>& valid);

// Training-time extraction: p (empty) columns; every categorical column whose
// entry in X_cat_raw is not None gets n strings and validity bits.
void extract_cat_data(py::handle X_cat_raw, const std::vector<bool>& is_cat, std::int64_t n,
                      std::int64_t p, CatStrings& cat_strs, CatValidity& cat_valid);

// Test-time extraction against the training column kinds: nothing at all when
// X_cat_raw is None, p <= 0 or p differs from the training column count.
void extract_cat_data_for_test(py::handle X_cat_raw, const std::vector<bool>& is_cat,
                               std::int64_t n, std::int64_t p, CatStrings& cat_strs,
                               CatValidity& cat_valid);

}  // namespace vormik
