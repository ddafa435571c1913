// Ridge in its dual form for training sets with fewer rows than features: an n x n system
// on the Gram matrix of the centred and scaled rows replaces the singular or costly p x p
// one, and the result is the same affine fit record as the moment route.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "sweep/ridge_moments.hpp"
#include "virazo/common.h"

namespace qmx::core {

// One prepared training set; serves every penalty of a fold.
struct RidgeDualDesign {
  int64_t n_train = 0;               // n
  int64_t n_features = 0;            // p
  int64_t n_targets = 0;             // q
  int64_t n_heldout = 0;             // m, rows of cross_kernel (0 after preparation)
  std::vector<double> x_train;       // n x p: training rows, centred and scaled
  std::vector<double> y_train;       // n x q: training targets, centred
  std::vector<double> gram;          // n x n: x_train x_train^T
  std::vector<double> cross_kernel;  // m x n: scaled held-out rows times x_train^T (the sweep fills it)
  std::vector<double> x_mean;        // p (zeros when X is not centred)
  std::vector<double> y_mean;        // q (zeros when Y is not centred)
  std::vector<double> x_scale;       // p (ones when X is not scaled)
  bool x_centred = false;            // the rows were centred (they sum to zero)
  // The penalties below it are not carried by the Gram matrix (see carried_penalty_floor).
  double carried_floor = -std::numeric_limits<double>::infinity();
  // What the Gram matrix rounds to as a whole (the level of carried_penalty_floor); +inf
  // where no Gram matrix is formed.
  double gram_level = std::numeric_limits<double>::infinity();
};

// The smallest penalty the Gram matrix of a design's working columns carries
// (carried_penalty_floor): `ss` holds each column's sum of squares after any centring and
// before scaling (0 for a column left zero), `mean` and `scale` what the design took
// (means over `rows` rows, only read when `centred`). `level`, where given, receives what the
// Gram matrix rounds to as a whole.
double gram_carried_floor(const std::vector<double>& ss, const std::vector<double>& mean,
                          const std::vector<double>& scale, int64_t rows, bool centred, double* level = nullptr);

// Builds the design from row-major X (n x p) and Y (n x q). Centring needs
// ridge_fit_intercept and center_x / center_y; scale_x divides each column by its root
// mean square after centring (1 for a zero column). 1 when n, p or q is 0 or the vectors
// do not hold n x p and n x q values; the design is then untouched.
// Without `gram` the Gram matrix is left empty: the design serves fit_ridge_from_rows only.
// X and Y become the design's rows: a caller that no longer needs them moves them in.
qmx_status_t prepare_ridge_dual_design(Context* ctx, const Config& config, std::vector<double> X,
                                       std::vector<double> Y, uint64_t n, uint64_t p, uint64_t q,
                                       RidgeDualDesign& design, bool gram = true);

// Dual coefficients alpha (n x q) = (gram + lambda I)^-1 y_train; the solve's status, no
// message (kPenaltyNotCarried below the design's carried floor, for a positive penalty whose
// system the solve finds singular, or where the rows' residual of the fit moves x_train^T
// alpha by more than a millionth of itself through the same system). `beta`, where given,
// receives x_train^T alpha (p x q, summed over the rows in order) on success.
qmx_status_t solve_dual_alpha(Context* ctx, const RidgeDualDesign& design, double lambda, std::vector<double>& alpha,
                              std::vector<double>* beta = nullptr);

// The affine fit for one penalty: beta = x_train^T alpha in scaled units, then raw units.
// Fills `fit` only on success: 1 bad lambda, kPenaltyNotCarried as solve_dual_alpha answers
// it, the solve's status ("sweep dual Ridge solve failed") for a singular system.
qmx_status_t fit_ridge_from_dual_design(Context* ctx, const RidgeDualDesign& design, double lambda,
                                        RidgeMomentFit& fit);

// The same affine fit from the design's rows by Householder QR, no product of the rows
// formed, so that a row far from the rest, or a column in units far smaller than the others',
// which the sums of products (X^T X, the Gram matrix) bury, keeps its digits: [x_train;
// sqrt(lambda) I] where n >= p, else the QR of x_train^T, whose reflections act on each row
// alone, and the Ridge fit on its n x n triangle. Fills `fit` only on success: 1 bad lambda or
// design, 7 ("sweep ridge solve failed") where, without a penalty, a triangle has a pivot
// within its rounding (a design singular on these rows), or the coefficients leave the
// doubles; a penalty keeps every pivot at least its root.
// `factor`, where given, keeps what the fit makes of the design before any penalty (the
// columns it keeps, the order of the rows, the QR of the rows or of their transpose) for the
// next lambda of the same design; it must stay with that design, whose x_train may then be
// released.
struct RidgeRowsFactor {
  bool ready = false;
  bool wide = false;
  std::vector<int64_t> kept, order;
  std::vector<double> triangle, rhs;  // the upper triangle the penalty meets and its right-hand sides
  std::vector<double> Wt, q_tau;      // the QR of the rows' transpose (fewer rows than columns)
  std::vector<double> work;           // the penalty solve's scratch, reused by the next penalty
};
qmx_status_t fit_ridge_from_rows(Context* ctx, const RidgeDualDesign& design, double lambda, RidgeMomentFit& fit,
                                 RidgeRowsFactor* factor = nullptr);

// The smallest penalty a prepared factor carries: -inf where every pivot of its triangle is
// exactly zero (a zero row, the span centred rows lack: the fit keeps that direction out at
// any penalty) or above the triangle's rounding (m eps its largest pivot); else a pivot
// within that rounding is a direction the rows leave undetermined (near-copied rows), and
// only a penalty well above the rounding, in the triangle's squared units, keeps it out of
// the fit (carried_penalty_floor).
double rows_carried_floor(const RidgeRowsFactor& factor);

// Whether the fit of `factor` at a positive `lambda` is determined. At or above the floor it is;
// below it, each pivot within the triangle's rounding is known only between 0 and that rounding,
// and the fit is determined where moving every such pivot across that range moves the fit by less
// than a millionth of itself. The floor assumes the worst such a direction can do; the targets may
// hardly reach it (the span rows centred by their caller lack, a rank the rows do not hold beside a
// far row), and then the penalty keeps it out of the answer.
bool rows_fit_carried(const RidgeRowsFactor& factor, double lambda);

}  // namespace qmx::core
