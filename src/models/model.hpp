// The fitted PLS-family model record, the fit request every fit accepts, and the steps
// all fits share (finite working copies, centring and scaling, rotations and coefficients).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "numerics/data_unit.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/pipeline/pipeline.hpp"
#include "virazo/common.h"
#include "virazo/config.h"

// The exported handle and the internal record are one object. Field order is the order
// the model buffer writes the echo fields in.
struct qmx_model_s {
  qmx_algorithm_t algorithm = QMX_ALGO_PLS_REGRESSION;
  qmx_solver_t solver = QMX_SOLVER_NIPALS;
  qmx_deflation_t deflation = QMX_DEFLATION_REGRESSION;
  uint64_t n_samples = 0;
  int32_t n_features = 0;    // p
  int32_t n_targets = 0;     // q
  int32_t n_components = 0;  // K
  int32_t center_x = 1;
  int32_t scale_x = 1;
  int32_t center_y = 1;
  int32_t scale_y = 1;
  int32_t store_scores = 0;
  double tol = 1e-6;
  int32_t max_iter = 500;
  // The fitted SNV + Savitzky-Golay preprocessing the model runs before its linear part.
  bool has_recipe = false;
  int32_t window_length = 0;
  int32_t polyorder = 0;
  qmx::core::Pipeline pipeline;
  // Row-major matrices, one vector each.
  std::vector<double> x_mean;        // p
  std::vector<double> x_scale;       // p, never 0
  std::vector<double> y_mean;        // q
  std::vector<double> y_scale;       // q
  std::vector<double> coefficients;  // p x q, in data units: y = y_mean + (x - x_mean) B
  std::vector<double> x_weights;     // p x K
  std::vector<double> x_loadings;    // p x K
  std::vector<double> y_loadings;    // q x K
  std::vector<double> x_rotations;   // p x K
  std::vector<double> x_scores;      // n x K when store_scores, else empty
  std::vector<double> y_scores;      // n x K when store_scores, else empty
};

namespace qmx::core {

using Model = ::qmx_model_s;
using ModelHolder = std::unique_ptr<Model>;

// 2^-52: the stabilising constant of the fits' divisors, taken in the unit of the data the
// quantity came from (FitWork::eps), and the threshold of a quantity free of units (a pivot
// of P^T W, a norm of a unit vector).
inline constexpr double kEpsilon = 2.220446049250313e-16;

// The thresholds at or below which a norm, and a squared norm, count as vanished. The
// default, 2^-52 on each, serves a caller without sizes; a fit passes the rounding level of
// the quantity (at_level), so that each side has the quantity's own degree.
struct Vanishing {
  double norm = kEpsilon;
  double squared = kEpsilon;
  // Levels beyond the doubles are held at the largest one, so that a quantity that
  // overflowed stays above them and the fit ends in its overflow check instead.
  static Vanishing at_level(double level) {
    constexpr double kLargest = 1.7976931348623157e308;
    const double squared = level * level;
    return {level < kLargest ? level : kLargest, squared < kLargest ? squared : kLargest};
  }
};

// The constant c in `unit` to the power `degree`, at most the largest finite double: data so
// large that the threshold overflows leave an overflowed (infinite) quantity above it, so
// such a fit still ends in its overflow check rather than in a vanished quantity.
inline double unit_threshold(double c, numerics::DataUnit unit, int degree = 1) {
  const double v = unit.of(c, degree);
  return v <= 1.7976931348623157e308 ? v : 1.7976931348623157e308;
}
// Algorithm code of a predict-only model built from coefficients and an intercept.
inline constexpr int32_t kAlgoLinearPredictor = QMX_ALGO_LINEAR_PREDICTOR;

// The model's view check: a valid view (message "%s matrix view is invalid: %s") of f64
// or f32 data (else 4, "%s dtype must be f64 or f32"), `name` naming the matrix.
qmx_status_t check_model_view(Context* ctx, const qmx_matrix_view_t& view, const char* name);

// Decides whether a fit request exists (algorithm, solver and deflation), then checks the
// views and the component bound; the first failing rule leaves its message in ctx.
qmx_status_t validate_fit_request(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                                  const qmx_matrix_view_t& Y);

// The solver and deflation that form an algorithm's canonical combination; false (outputs
// untouched) for algorithms without one.
bool canonical_regression_routing(int32_t algorithm, qmx_solver_t& solver, qmx_deflation_t& deflation);

// `v` ends with exactly n entries, all equal to `value`.
void resize_fill(std::vector<double>& v, size_t n, double value);
void resize_fill(std::vector<double>& v, size_t n);

// Finite double copy (row-major) of a valid f64 or f32 view; 1 on the first NaN or
// infinity, naming `name` and the element.
qmx_status_t copy_matrix_checked(Context* ctx, const qmx_matrix_view_t& view, const char* name,
                                 std::vector<double>& out);

// The size of the data a fit works on, against which its rounding is judged: the Frobenius
// norm of the centred (and scaled) working columns, each with what centring rounded off it
// (numerics::centring_share) in quadrature. A column constant once centred
// (numerics::constant_once_centred) is made exactly zero, scaled or not, keeps scale 1 and
// adds nothing. `centred` is the Frobenius norm of the working matrix alone, where a fit's
// residuals start. Both are found without squares leaving the doubles and are exactly 2^k
// times larger for data times 2^k.
struct DataSize {
  double norm = 0.0;
  double centred = 0.0;
  // When not null, each column's norm (cols entries) is written here.
  double* columns = nullptr;
};

// dst = (src - mean) / scale column by column, recording mean and scale; `dst` may be
// `src` itself. Returns the unit of dst: 1 when scaled (every column then has unit
// spread), else the power of two nearest max |dst|. With `size` (always when scaled), a
// column constant once centred ends exactly zero, and `size` holds the working data's size.
numerics::DataUnit center_scale_in_place(const std::vector<double>& src, int64_t rows, int64_t cols, bool center,
                                         bool scale, std::vector<double>& mean_out, std::vector<double>& scale_out,
                                         std::vector<double>& dst, DataSize* size = nullptr);

// The Frobenius norm of a residual of norm `norm` (`initial` before any deflation) after
// deflating it by a score t and its loading l = R^T t / t't (len entries): |t| |l| is
// taken out of it in quadrature. The shares so taken leave the norm uncertain by the root
// of the rounding level of the initial square after `roundings` roundings, below which it
// is never taken.
double deflated_norm(double norm, double initial, double t_norm, const double* l, int64_t len, int64_t roundings);

// What Gauss-Jordan elimination does with a column whose best pivot is small: fail (a
// magnitude <= the threshold), or skip the column (a magnitude below it: no swap, scaling
// or elimination) and eliminate only entries of at least the threshold, so that the
// directions a fit never completed keep their identity rows.
enum class SmallPivot { kFail, kSkip };

// Inverts the K x K row-major matrix `m` by Gauss-Jordan elimination with partial pivoting;
// with kFail, false when a pivot magnitude is <= pivot_threshold (then `inverse` is
// unspecified); with kSkip always true.
bool gauss_jordan_inverse(const std::vector<double>& m, int64_t K, double pivot_threshold,
                          std::vector<double>& inverse, SmallPivot small_pivot = SmallPivot::kFail);

// Solves m X = B for the K x cols row-major B in place by the same elimination of [m | B]
// (gauss_jordan_inverse is the solve with B the identity); same results and failures.
bool gauss_jordan_solve(const std::vector<double>& m, int64_t K, double* B, int64_t cols, double pivot_threshold,
                        SmallPivot small_pivot = SmallPivot::kFail);

// R = W (P^T W)^-1 and B = R Q^T scaled into data units, from the model's weights,
// loadings and scales; 7 when P^T W has a pivot <= pivot_threshold (model unchanged).
qmx_status_t compute_rotations_and_coefficients(Context* ctx, Model& model, int64_t p, int64_t q, int64_t K,
                                                double pivot_threshold = kEpsilon);

// Leaves `fmt` filled with the zero-based component index in ctx and returns `status`.
qmx_status_t component_failure(Context* ctx, qmx_status_t status, const char* fmt, int64_t k);

// What a fit works on between the common opening and closing steps: the new model, the
// centred and scaled residuals it deflates, and its local score matrices.
struct FitWork {
  ModelHolder model;
  std::vector<double> X;  // n x p residual
  std::vector<double> Y;  // n x q residual
  std::vector<double> T;  // n x K x scores
  std::vector<double> U;  // n x K y scores
  int64_t n = 0;
  int64_t p = 0;
  int64_t q = 0;
  int64_t K = 0;
  // The units of the working X and Y (center_scale_in_place's): a test or stabilising
  // constant on a quantity of degree dx in X and dy in Y is taken in x_unit^dx y_unit^dy,
  // so that the same data in other units make the same decisions.
  numerics::DataUnit x_unit;
  numerics::DataUnit y_unit;
  // kEpsilon in the unit of a quantity of degree dx in X and dy in Y, for the stabilisers.
  double eps(int dx, int dy) const {
    return unit_threshold(kEpsilon, numerics::DataUnit{dx * x_unit.exponent + dy * y_unit.exponent});
  }

  // The sizes of the working X and Y (DataSize), and of each Y column (only kept for
  // several targets; one column's is y_norm).
  double x_norm = 0.0;
  double y_norm = 0.0;
  std::vector<double> y_column_norms;
  // Each working X column's size (p entries, of norm x_norm): for levels taken column by
  // column, where one column far larger than the rest carries a rounding they do not.
  std::vector<double> x_column_sizes;
  double y_column_norm(int64_t m) const { return q == 1 ? y_norm : y_column_norms[static_cast<size_t>(m)]; }

  // The Frobenius norms of the current X and Y residuals: the working matrices', less each
  // deflation's share. A product of two residuals rounds as each one's size times the
  // other's norm: the residuals keep the rounding of the data they came from, while their
  // norms shrink.
  struct Residual {
    double initial = 0.0;
    double norm = 0.0;
  };
  Residual x_residual;
  Residual y_residual;
  // The residual after its deflation by a score t and its loading l (deflated_norm),
  // `deflations` being the count after this one.
  void deflate_residual(Residual& residual, double t_norm, const double* l, int64_t len, int64_t deflations) const {
    residual.norm = deflated_norm(residual.norm, residual.initial, t_norm, l, len, roundings(deflations));
  }

  // A quantity of the component loop vanished when its norm is within the rounding level of
  // what it was computed from (`source`, in the quantity's own degree): gamma_k times it, k
  // counting its sums over n, p and q and 4 roundings per deflation of the residuals before
  // it. A source beyond the doubles (data at the end of their range) is held at the largest
  // one, so that an overflowed quantity stays above its level and the fit ends in its
  // overflow check rather than in a vanished quantity.
  int64_t roundings(int64_t deflations) const { return n + p + q + 4 * deflations; }
  double level(double source, int64_t deflations) const {
    return numerics::rounding_level(source < 1.7976931348623157e308 ? source : 1.7976931348623157e308,
                                    roundings(deflations));
  }
  bool vanished(double norm, double source, int64_t deflations) const { return norm <= level(source, deflations); }

  // Whether the working X is centred: its n rows then hold n - 1 components at most.
  bool x_centred = false;
  // Whether the score of component k (zero-based), of norm `norm`, vanished: within the
  // rounding level of `source`, or the n-th of centred rows. That one is what centring
  // rounded off the columns (their rounded means, left in every row alike: far beyond X's
  // rounding for a column on a large offset, once scaled), never a component.
  bool score_vanished(double norm, double source, int64_t k) const {
    return (x_centred && k + 1 >= n) || vanished(norm, source, k);
  }

  // The unit of each working Y column (kept for several unscaled targets; else y_unit).
  std::vector<int32_t> y_column_unit_exponents;
  numerics::DataUnit y_column_unit(int64_t m) const {
    if (y_column_unit_exponents.empty()) return y_unit;
    return numerics::DataUnit{y_column_unit_exponents[static_cast<size_t>(m)]};
  }

  // The start of a component on the n x q residual Y, each column against its own unit:
  // with `clean`, a column whose entries are all below 10 eps is first made exactly zero;
  // the first column from `from` on holding an entry above eps is returned, or -1 when there
  // is none.
  int64_t start_y_column(double* Yres, bool clean, int64_t from = 0) const;
};

// The opening of every fit: empties `out`, validates the request, makes the finite
// working copies, fills the model's echo fields, centres and scales, and zeroes the
// weight, loading and score matrices.
qmx_status_t begin_fit(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                       ModelHolder& out, FitWork& work);

// The closing: rotations and coefficients, the scores when asked for, the model to `out`,
// the error text emptied.
qmx_status_t finish_fit(Context* ctx, const Config& config, FitWork& work, ModelHolder& out);
// The last part of finish_fit alone, for fits that form their coefficients themselves
// (PLS-SVD, OPLS): keeps the scores when asked, hands the model over, empties the error text.
qmx_status_t hand_over_fit(Context* ctx, const Config& config, FitWork& work, ModelHolder& out);

}  // namespace qmx::core
