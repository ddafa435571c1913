// Building blocks of the ZAD calibration: scatter branches prepared on one training set,
// operator chains applied to a matrix, the Ridge and PLS regression paths, the spectral
// encoding node with its per-training-set cache, and the low-rank screen that picks one
// (branch, chain) pair. Matrices are row-major double vectors; p is the spectrum width.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "sweep/operator_bank.hpp"
#include "virazo/common.h"
#include "zad/spectral_encoding.hpp"

namespace qmx::core::calibration {

// A fatal status inside the fit, carried out to fit_zad_calibration.
struct Failure {
  qmx_status_t status;
};

// Throws Failure for a non-zero status.
void require(qmx_status_t status);

enum BranchType : int32_t { kBranchNone = 0, kBranchSnv = 1, kBranchMsc = 2 };

// One scatter branch prepared on one training set.
struct Branch {
  std::vector<double> train;      // n_train x p, corrected, centred (by `mean`, in exact arithmetic)
  std::vector<double> test;       // n_test x p, corrected, centred by the training rows' means
  std::vector<double> mean;       // p, column means of the corrected training rows
  std::vector<double> reference;  // p, column means of the raw training rows (the MSC reference)
  int32_t type = kBranchNone;
  // What the rows carry of rounding beside their values' own magnitudes, in their units: the
  // scatter correction's share of each row of `train` and of `test` (none without one), and
  // each column's largest corrected value before centring (its centring's share and the
  // raw values' own); `extra` the roundings on their path.
  std::vector<double> train_share, test_share, column_share;
  int64_t extra = 0;
  // The sizes the chains' rounding is judged from: the largest size of a value of `train` and
  // of `test` (its magnitude and both shares), and the Frobenius norm of `train`.
  double train_top = 0.0;
  double test_top = 0.0;
  double train_norm = 0.0;
};

// The rounding a matrix's values carry: value (i, j) that of |M_ij| + rows[i] + columns[j]
// (either null: none), through `extra` roundings; `top` the largest such size (measured from M
// alone when negative).
struct CarriedRounding {
  const double* rows = nullptr;
  const double* columns = nullptr;
  double top = -1.0;
  int64_t extra = 0;
};

// A branch's training and held-out rows as CarriedRounding.
CarriedRounding train_rounding(const Branch& br);
CarriedRounding test_rounding(const Branch& br);

// One regression path: `count` coefficient vectors of one width, in path order.
struct Path {
  std::vector<double> coefficients;
  int32_t count = 0;
};

// Encodings fitted on one training set, shared by the chains whose operators before the
// node agree. Keyed by (window, overlap, scale flag); each holds the largest component
// count any node of the bank asks for under that key.
struct LVSECache {
  std::vector<double> prefix;
  std::map<std::array<double, 3>, SpectralEncoding> fits;
};

// The chain's last entry is an encoding node (kind 19).
bool ends_with_encoding(const OperatorBank& bank, const int32_t* chain_offsets, int32_t chain);

// SNV (type 1) or MSC against `reference` (type 2) of every row; type 0 copies. With
// `shares`, each row's share of the correction's rounding (what its value carries beside its
// own magnitude, in units that the correction's roundings multiply) goes there. With
// `deviations` (MSC only), each corrected value less the reference's mean, formed apart from
// that mean.
std::vector<double> branch_apply(const std::vector<double>& X, int64_t rows, int64_t p, int32_t type,
                                 const double* reference, std::vector<double>* shares = nullptr,
                                 std::vector<double>* deviations = nullptr);

Branch prepare(const std::vector<double>& train, const std::vector<double>& test, int64_t n_train, int64_t n_test,
               int64_t p, int32_t type);

// M (rows x p) through the chain's operators in order, skipping the encoding node;
// operator failures are raised. A column whose exact output lies within the rounding M's
// values carry (`carried`; their magnitudes alone by default) through the chain is the exact
// zero (zad::clear_rounding_columns).
std::vector<double> transform(Context& ctx, std::vector<double> M, int64_t rows, int64_t p, const OperatorBank& bank,
                              const int32_t* chain_offsets, int32_t chain);
// The same into `out`, with `spare` as the second buffer; both keep their storage for the
// next call.
void transform_into(Context& ctx, const std::vector<double>& M, int64_t rows, int64_t p, const OperatorBank& bank,
                    const int32_t* chain_offsets, int32_t chain, std::vector<double>& out, std::vector<double>& spare,
                    const CarriedRounding& carried = {});

// Whether Z, the chain's output of M (rows x p), varies across the rows by no more than the
// rounding M's values carry (`carried`) through the chain: a candidate that holds nothing a
// fit can use, which stands for the intercept alone.
bool holds_only_rounding(const std::vector<double>& M, const std::vector<double>& Z, int64_t rows, int64_t p,
                         const OperatorBank& bank, const int32_t* chain_offsets, int32_t chain,
                         const CarriedRounding& carried);

// A (a x b) x.
std::vector<double> product(const std::vector<double>& A, const std::vector<double>& x, int64_t a, int64_t b);

// Scratch of the Ridge path, kept between calls so that a loop of paths allocates once.
struct RidgeWorkspace {
  std::vector<double> Xt, G, c, lambda, V, Vt, z, D, U;
};

// Ridge coefficients of centred X (n x width) and y for every penalty, from one
// eigen-decomposition of the smaller Gram matrix; `path` changes only on success.
qmx_status_t ridge_path(const std::vector<double>& X, const std::vector<double>& y, int64_t n, int64_t width,
                        const double* alphas, int32_t n_alphas, Path& path);
qmx_status_t ridge_path(const std::vector<double>& X, const std::vector<double>& y, int64_t n, int64_t width,
                        const double* alphas, int32_t n_alphas, Path& path, RidgeWorkspace& ws);

// The same path by one direct Ridge fit per penalty: the route taken when the
// eigen-decomposition fails.
qmx_status_t ridge_path_by_fits(const std::vector<double>& X, const std::vector<double>& y, int64_t n, int64_t width,
                                const double* alphas, int32_t n_alphas, Path& path);

// A (rows x width) times every point of the path into `out` (rows x path.count, row-major).
void path_predictions(const std::vector<double>& A, int64_t rows, int64_t width, const Path& path,
                      std::vector<double>& out, std::vector<double>& scratch);

// SIMPLS coefficients of centred X and y for 1 .. c components, c lowered while the fit
// is numerically singular; `path` changes only on success. `carried` is the Frobenius size
// of the rounding X holds from the chain that made it: a component that takes no more of X
// than that (|t| |p|) spans only rounding, and the path ends before it (7 when the first
// does).
qmx_status_t pls_path(Context& ctx, const std::vector<double>& X, const std::vector<double>& y, int64_t n,
                      int64_t width, int32_t max_components, Path& path, double carried = 0.0);

// The Frobenius size of the rounding the chain `chain` leaves in its output when applied to
// rows of Frobenius norm `norm` (p columns): what pls_path's `carried` takes.
double chain_carried_rounding(double norm, int64_t p, const OperatorBank& bank, const int32_t* chain_offsets,
                              int32_t chain);

// The encoding node of `chain` fitted on its input Z (n x p) into `encoder`, through
// `cache` when one is given.
qmx_status_t fit_lvse(const OperatorBank& bank, const int32_t* chain_offsets, int32_t chain,
                      const std::vector<double>& Z, int64_t n, int64_t p, SpectralEncoding& encoder, LVSECache* cache);

// (branch index, chain index) whose chain output best aligns with y, judged from a rank-k
// summary of every branch; (0, 0) when no chain could be scored.
std::pair<int32_t, int32_t> screen(Context& ctx, const std::vector<Branch>& branches, const std::vector<double>& y,
                                   int64_t n, int64_t p, const OperatorBank& bank, const int32_t* chain_offsets,
                                   int32_t n_chains, int32_t rank);

}  // namespace qmx::core::calibration
