#include "models/close_pair.hpp"

namespace qmx::core {

int64_t close_scratch_size(int64_t rows, int64_t cols) { return settle_scratch_size(rows, cols) + cols; }

PairVerdict settle_pair_closely(const pls::Basis& columns, int64_t rows, double s_rounding, double s_unit,
                                const double* v, double* left, double* work, TieChoice tie_choice, const double* gram) {
  const PairVerdict first = settle_dominant_pair(columns, rows, s_rounding, v, left, work, tie_choice, gram);
  if (first != PairVerdict::kConverged && first != PairVerdict::kGram) return first;
  const double* judged = v;
  if (first == PairVerdict::kGram || v == nullptr) {
    // The Gram pair's right vector, S^T left (its image is one power step from left, which
    // is at its fixed point as closely as left is).
    const int64_t q = columns.count;
    double* right = work + settle_scratch_size(rows, q);
    for (int64_t m = 0; m < q; ++m) {
      const double* sm = columns.data + m * columns.vector_stride;
      double s = 0.0;
      for (int64_t j = 0; j < rows; ++j) s += sm[j * columns.element_stride] * left[j];
      right[m] = s;
    }
    judged = right;
  }
  // With no more columns than rows the first judgement left S^T S at the start of work.
  const double* formed = columns.count <= rows ? work : nullptr;
  return settle_dominant_pair(columns, rows, s_unit, judged, left, work, TieChoice::kNone, formed) ==
                 PairVerdict::kGram
             ? PairVerdict::kGram
             : first;
}

}  // namespace qmx::core
