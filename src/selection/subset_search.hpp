// What the stochastic subset searches share: lists of features in the order of a
// ranking, index lists of byte masks, and the component count lowered to a subset's width.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/config.hpp"
#include "core/view.hpp"
#include "selection/selection_frame.hpp"

namespace qmx::core::selection {

// A fixed ranking of all p features (higher score first, the lower index on ties) with
// each feature's place in it, so that any set of features can be listed best first or in
// the exact reverse without comparing scores again.
class FeatureRanking {
 public:
  explicit FeatureRanking(const std::vector<double>& scores)
      : order_(rank_descending(scores)), place_(order_.size()), member_(order_.size(), 0) {
    for (size_t r = 0; r < order_.size(); ++r) place_[static_cast<size_t>(order_[r])] = static_cast<int64_t>(r);
  }

  const std::vector<int64_t>& order() const noexcept { return order_; }

  // The features not in `subset`, best first.
  void outside(const std::vector<int64_t>& subset, std::vector<int64_t>& out) {
    for (const int64_t f : subset) member_[static_cast<size_t>(f)] = 1;
    out.clear();
    for (const int64_t f : order_) {
      if (member_[static_cast<size_t>(f)] == 0) out.push_back(f);
    }
    for (const int64_t f : subset) member_[static_cast<size_t>(f)] = 0;
  }

  void sort_best_first(std::vector<int64_t>& features) const {
    std::sort(features.begin(), features.end(), [this](int64_t a, int64_t b) { return place(a) < place(b); });
  }

  // Lower score first, the higher index first among equal scores.
  void sort_worst_first(std::vector<int64_t>& features) const {
    std::sort(features.begin(), features.end(), [this](int64_t a, int64_t b) { return place(a) > place(b); });
  }

 private:
  int64_t place(int64_t f) const noexcept { return place_[static_cast<size_t>(f)]; }

  std::vector<int64_t> order_, place_;
  std::vector<uint8_t> member_;
};

// 0 .. p-1.
inline std::vector<int64_t> all_features(int64_t p) {
  std::vector<int64_t> all(static_cast<size_t>(p));
  std::iota(all.begin(), all.end(), int64_t{0});
  return all;
}

// The coefficient score of each listed column, in list order: the columns copied (and
// checked) into `scratch`, the configured model fitted on them.
inline qmx_status_t column_scores(Context& ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y, const std::vector<int64_t>& columns, const char* method,
                                  std::vector<double>& scratch, std::vector<double>& scores) {
  if (const qmx_status_t s = copy_columns(ctx, X, columns, method, scratch); s != QMX_STATUS_OK) return s;
  const qmx_matrix_view_t dense = rowmajor_f64_view(scratch.data(), X.rows, static_cast<int64_t>(columns.size()));
  return compute_subset_scores(ctx, config, dense, Y, method, scores);
}

// count / total for every count, one division each.
template <class Count>
std::vector<double> shares(const std::vector<Count>& counts, double total) {
  std::vector<double> out(counts.size());
  for (size_t j = 0; j < counts.size(); ++j) out[j] = static_cast<double>(counts[j]) / total;
  return out;
}

// The positions of the non-zero bytes of a mask, ascending.
inline void mask_indices(const uint8_t* mask, int64_t p, std::vector<int64_t>& out) {
  out.clear();
  for (int64_t j = 0; j < p; ++j) {
    if (mask[j] != 0) out.push_back(j);
  }
}

// The configuration with its component count lowered to `columns` (and at least 1), for
// methods whose subsets may be narrower than the requested count.
inline Config components_within(const Config& config, int64_t columns) {
  Config narrowed = config;
  if (narrowed.n_components > columns) narrowed.n_components = static_cast<int32_t>(columns);
  if (narrowed.n_components < 1) narrowed.n_components = 1;
  return narrowed;
}

// Resets a record when its scope is left before keep(): by a failing status or by an
// exception, for methods that let exceptions through to their caller.
template <class Record>
class ResetUnlessKept {
 public:
  explicit ResetUnlessKept(Record& record) noexcept : record_(record) {}
  ~ResetUnlessKept() {
    if (!kept_) record_.reset();
  }
  ResetUnlessKept(const ResetUnlessKept&) = delete;
  ResetUnlessKept& operator=(const ResetUnlessKept&) = delete;
  void keep() noexcept { kept_ = true; }

 private:
  Record& record_;
  bool kept_ = false;
};

// Inserts f into an ascending list that does not hold it.
inline void insert_sorted(std::vector<int64_t>& subset, int64_t f) {
  subset.insert(std::lower_bound(subset.begin(), subset.end(), f), f);
}

// Erases f from an ascending list that holds it.
inline void erase_sorted(std::vector<int64_t>& subset, int64_t f) {
  subset.erase(std::lower_bound(subset.begin(), subset.end(), f));
}

}  // namespace qmx::core::selection
