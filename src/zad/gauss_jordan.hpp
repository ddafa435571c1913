// Gauss-Jordan elimination with partial pivoting, split into the elimination of the matrix
// and its replay on right-hand sides. Every decision (pivot rows, pivots, multipliers)
// depends on the matrix alone, so replaying the recorded steps on b performs exactly the
// operations of a fresh elimination of [A | b]: the solutions are bit-identical while the
// O(m^3) part runs once for any number of right-hand sides.
#pragma once

#include <cstdint>
#include <vector>

namespace qmx::core::zad {

class GaussJordan {
 public:
  // Eliminates the m x m row-major matrix A, which becomes the record of the steps.
  // False when some column's largest remaining magnitude is at most 2^-52 (singular);
  // non-finite entries are not refused and give non-finite solutions.
  bool factor(std::vector<double> A, int64_t m);

  int64_t order() const noexcept { return m_; }

  // Solves in place for n right-hand sides stored as the rows of the row-major n x m
  // matrix B; each row takes exactly the operations of its own fresh elimination.
  void solve_rows(double* B, int64_t n) const;

 private:
  int64_t m_ = 0;
  std::vector<int64_t> pivot_row_;
  // Step s's pivot at [s * m + s] and its multiplier of row position j at [j * m + s].
  std::vector<double> steps_;
};

// x = A^-1 b by one elimination; false when singular (see GaussJordan::factor).
bool solve_linear_system(std::vector<double> A, std::vector<double> b, int64_t m, std::vector<double>& x);

}  // namespace qmx::core::zad
