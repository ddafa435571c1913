#include "sweep/moment_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/view.hpp"
#include "models/fits.hpp"
#include "numerics/rounding_bounds.hpp"
#include "sweep/centred_moments.hpp"
#include "sweep/cross_products.hpp"
#include "sweep/moment_cv.hpp"
#include "sweep/moment_stats.hpp"
#include "sweep/moment_merge.hpp"
#include "sweep/pls_prefixes.hpp"
#include "sweep/ridge_dual.hpp"
#include "sweep/ridge_moments.hpp"
#include "sweep/sweep_data.hpp"
#include "sweep/sweep_folds.hpp"

namespace qmx::core {
namespace {

constexpr int32_t kRidgeHeadId = 0;
constexpr int32_t kPlsHeadId = 1;

// One fold's training rows of the materialized X and Y.
struct FoldMaterializedDesign {
  std::vector<int64_t> train_rows;
  std::vector<double> x_train;  // n_train x p
  std::vector<double> y_train;  // n_train x q
};

std::vector<double> gather_rows(const std::vector<double>& M, int64_t cols, const std::vector<int64_t>& rows) {
  std::vector<double> out;
  out.reserve(rows.size() * static_cast<size_t>(cols));
  for (const int64_t r : rows) out.insert(out.end(), M.data() + r * cols, M.data() + (r + 1) * cols);
  return out;
}

// Copies P (one row of q values per listed row) to the listed rows of the n x q buffer.
void scatter_rows(const std::vector<double>& P, int64_t q, const std::vector<int64_t>& rows, std::vector<double>& out) {
  for (size_t i = 0; i < rows.size(); ++i) std::copy_n(P.data() + i * q, q, out.data() + rows[i] * q);
}

// One sweep call: its inputs, the routes it chose and the working state of its steps.
class MomentSweep {
 public:
  MomentSweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
              SweepResult& result, const ChainSource* source)
      : ctx_(ctx),
        config_(config),
        X_(X),
        Y_(Y),
        n_(X.rows),
        p_(X.cols),
        q_(Y.cols),
        result_(result),
        source_(source) {}

  qmx_status_t run(int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids, const double* ridge_lambdas,
                   int64_t n_ridge_lambdas, const int32_t* pls_components, int64_t n_pls_components,
                   int32_t heads_mask);

 private:
  qmx_status_t check_arguments(int32_t heads_mask, const double* ridge_lambdas, int64_t n_ridge_lambdas,
                               const int32_t* pls_components, int64_t n_pls_components);
  qmx_status_t materialize();
  qmx_status_t build_fold_designs();
  qmx_status_t prepare_dual_folds();
  qmx_status_t compute_moment_sets();
  void reset_result();
  void score_ridge();
  bool score_ridge_penalty(double lambda, double& sse, int64_t& n_values, std::vector<double>& oof,
                           int32_t& failed_fold);
  qmx_status_t fit_fold_rows(int32_t f, double lambda, RidgeMomentFit& fit);
  qmx_status_t score_pls_from_moments(bool& fell_through);
  qmx_status_t compute_own_row_sets();
  qmx_status_t reach_pls_folds(std::vector<Pls1FoldReach>& reach);
  qmx_status_t reach_pls_fold(int32_t f, std::vector<double>& diagonal, Pls1FoldReach& r, bool& keeps);
  void score_pls_materialized();
  void offer(int64_t row, int32_t head, double param, double rmse);
  std::vector<double>& winner_oof();
  void choose_again();
  void note_unserved(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  qmx_status_t final_fit();
  qmx_status_t fit_winner();

  bool moment_fold(int32_t f) const { return dual_[f] == 0; }
  // Which rows a record holds: all, fold f's held-out rows, or its training rows.
  enum class Rows { kAll, kHeldOut, kTraining };
  // Each column's norm over those rows of what the chain read (empty without a source).
  std::vector<double> source_columns(Rows rows, int32_t fold) const;
  void note_source(MomentStats& stats, Rows rows, int32_t fold) const {
    stats.source_columns = source_columns(rows, fold);
  }
  // Each column's rounding level in a fit on `count` of those rows (empty without a source).
  std::vector<double> source_levels(Rows rows, int32_t fold, int64_t count) const;

  Context* ctx_;
  const Config& config_;
  const qmx_matrix_view_t& X_;
  const qmx_matrix_view_t& Y_;
  const int64_t n_, p_, q_;
  SweepResult& result_;
  const ChainSource* source_;  // see run_moment_sweep; null for the data's own rows

  bool ridge_on_ = false;
  bool pls_on_ = false;
  bool pls_from_moments_ = false;  // the PLS head takes (and keeps) the moment route
  bool score_only_ = false;
  std::vector<double> lambdas_;
  std::vector<int32_t> counts_;
  int32_t c_max_ = 0;
  SweepFolds folds_;
  int32_t K_ = 0;

  std::vector<char> dual_;  // per fold: fitted on its rows (fewer training rows than features, or rows_only_)
  bool any_dual_ = false;
  bool any_moment_fold_ = false;
  // Sums over the rows cannot carry the rows' ordinary spread (sums_carry_every_row): every
  // fit reads the rows, Ridge by QR (fit_ridge_from_rows), never a product of them.
  bool rows_only_ = false;

  bool materialized_ = false;
  std::vector<double> Xc_, Yc_;  // n x p, n x q
  // Where every row fit centres X, Xc_ holds X less its reference row (see
  // rows_shift_with_centring) and this is that row; empty otherwise.
  bool shift_rows_ = false;
  std::shared_ptr<const ReferenceRows> rows_;
  std::vector<double> x_row_;
  std::vector<FoldMaterializedDesign> designs_;
  std::vector<RidgeDualDesign> dual_designs_;
  // Per fold fitted on its rows (every fold on the rows route, or a penalty its moment or dual
  // solve does not carry): what every penalty's fit on its rows shares.
  std::vector<RidgeRowsFactor> rows_factors_;
  std::vector<char> cross_ready_;
  std::vector<RidgeMomentEigenPath> eigen_paths_;
  std::vector<char> eigen_ready_;

  bool have_all_stats_ = false;
  SumsAbout about_;  // where the records take their sums
  bool own_rows_ = false;  // every record about its own rows (compute_own_row_sets)
  MomentStats all_stats_;
  // PLS1 from moments without the Ridge head runs fold by fold in one workspace allocated
  // once per call: the all-row X'X, a fold's held-out X'X and the working matrix (p x p
  // each). Fresh p x p matrices per fold would each be a new mapping the kernel zero-fills.
  bool streamed_ = false;
  std::unique_ptr<double[]> workspace_;
  double* all_xtx() const { return workspace_.get(); }
  double* held_out_xtx() const { return workspace_.get() + p_ * p_; }
  double* working() const { return workspace_.get() + 2 * p_ * p_; }
  std::vector<MomentStats> held_out_stats_, train_stats_;
  std::vector<ConstantColumns> train_constant_;  // per fold: its columns constant once centred

  // The PLS candidates.
  std::vector<double> pls_sse_;
  std::vector<int64_t> pls_n_;
  std::vector<char> pls_active_;
  std::vector<std::vector<double>> pls_oof_;
  std::vector<std::vector<double>> ridge_oof_;  // per penalty, unless scores only
  int64_t pls_moment_cv_fits_ = 0;
  int64_t pls_materialized_cv_fits_ = 0;

  BestCandidate best_;
  int32_t best_head_ = -1;
  double best_param_ = 0.0;
  // Why the first candidate that could not be served was not (its head, parameter and
  // where it failed), for the refusal when none could.
  std::string unserved_;
};

std::vector<double> MomentSweep::source_columns(Rows rows, int32_t fold) const {
  std::vector<double> out;
  if (source_ == nullptr) return out;
  out.assign(static_cast<size_t>(p_), 0.0);
  for (int32_t g = 0; g < K_; ++g) {
    if ((rows == Rows::kHeldOut && g != fold) || (rows == Rows::kTraining && g == fold)) continue;
    const double* held = source_->held_out_squares.data() + static_cast<int64_t>(g) * p_;
    for (int64_t j = 0; j < p_; ++j) out[j] += held[j];
  }
  for (double& v : out) v = std::sqrt(v);
  return out;
}

std::vector<double> MomentSweep::source_levels(Rows rows, int32_t fold, int64_t count) const {
  std::vector<double> levels = source_columns(rows, fold);
  for (double& v : levels) v = numerics::rounding_level(v, count + p_ + 1);
  return levels;
}

qmx_status_t MomentSweep::check_arguments(int32_t heads_mask, const double* ridge_lambdas, int64_t n_ridge_lambdas,
                                          const int32_t* pls_components, int64_t n_pls_components) {
  if (static_cast<uint32_t>(heads_mask) > 3u) {
    set_error(ctx_, "sweep heads_mask contains unsupported bits");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (heads_mask == 0) {
    set_error(ctx_, "sweep requires at least one head");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_pls_components < 0) {
    set_error(ctx_, "sweep n_pls_components must be >= 0");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_pls_components > 0 && pls_components == nullptr) {
    set_error(ctx_, "sweep invalid pls_components/n_pls_components");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (n_ridge_lambdas < 0 || (n_ridge_lambdas > 0 && ridge_lambdas == nullptr)) {
    set_error(ctx_, "sweep invalid ridge_lambdas/n_ridge_lambdas");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  ridge_on_ = (heads_mask & kSweepRidgeHead) != 0;
  pls_on_ = (heads_mask & kSweepPlsHead) != 0;
  // The materialized PLS fits would score raw rows with coefficients of preprocessed ones.
  if (pls_on_ && config_.pipeline != nullptr) {
    set_error(ctx_, "sweep PLS head does not support a preprocessing pipeline");
    return QMX_STATUS_UNSUPPORTED;
  }
  return QMX_STATUS_OK;
}

qmx_status_t MomentSweep::materialize() {
  if (materialized_) return QMX_STATUS_OK;
  std::vector<double> x, y;
  std::vector<double> row = !shift_rows_ ? std::vector<double>{} : rows_only_ ? bulk_row(X_) : reference_row(X_);
  if (const qmx_status_t s = copy_full(ctx_, X_, "X", x, row); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = copy_full(ctx_, Y_, "Y", y); s != QMX_STATUS_OK) return s;
  if (!row.empty()) rows_ = std::make_shared<const ReferenceRows>(ReferenceRows{row, {}});
  x_row_ = std::move(row);
  Xc_ = std::move(x);
  Yc_ = std::move(y);
  materialized_ = true;
  return QMX_STATUS_OK;
}

qmx_status_t MomentSweep::build_fold_designs() {
  if (!designs_.empty()) return QMX_STATUS_OK;
  if (const qmx_status_t s = materialize(); s != QMX_STATUS_OK) return s;
  std::vector<FoldMaterializedDesign> designs(static_cast<size_t>(K_));
  for (int32_t f = 0; f < K_; ++f) {
    designs[f].train_rows = sweep_train_rows(folds_, f);
    designs[f].x_train = gather_rows(Xc_, p_, designs[f].train_rows);
    designs[f].y_train = gather_rows(Yc_, q_, designs[f].train_rows);
  }
  designs_ = std::move(designs);
  return QMX_STATUS_OK;
}

qmx_status_t MomentSweep::prepare_dual_folds() {
  dual_designs_.assign(static_cast<size_t>(K_), RidgeDualDesign{});
  rows_factors_.assign(static_cast<size_t>(K_), RidgeRowsFactor{});
  cross_ready_.assign(static_cast<size_t>(K_), 0);
  const auto L = static_cast<uint64_t>(lambdas_.size());
  for (int32_t f = 0; f < K_; ++f) {
    if (!dual_[f]) continue;
    // The design takes the fold's rows: the caller releases the fold designs next.
    FoldMaterializedDesign& d = designs_[f];
    const auto n_train = static_cast<uint64_t>(d.train_rows.size());
    const auto n_test = static_cast<uint64_t>(folds_.test_rows[f].size());
    RidgeDualDesign& design = dual_designs_[f];
    if (prepare_ridge_dual_design(ctx_, config_, std::move(d.x_train), std::move(d.y_train), n_train,
                                  static_cast<uint64_t>(p_), static_cast<uint64_t>(q_), design,
                                  !rows_only_) != QMX_STATUS_OK) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (rows_only_) continue;
    // Project the held-out rows once when that costs less than predicting them per penalty.
    const auto Q = static_cast<uint64_t>(q_);
    const bool cheap =
        n_test != 0 && n_train != 0 && Q != 0 && L != 0 && n_train * n_test <= L * Q * (n_test + n_train);
    if (!cheap) continue;
    if (design.n_train == 0 || design.n_features == 0 || design.x_train.size() != element_count(design.n_train, p_) ||
        design.x_mean.size() != static_cast<size_t>(p_) || design.x_scale.size() != static_cast<size_t>(p_)) {
      set_error(ctx_, "sweep dual Ridge cross-kernel received inconsistent design");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    uint64_t kernel_size = 0;
    if (__builtin_mul_overflow(n_train, n_test, &kernel_size)) {
      set_error(ctx_, "sweep dual Ridge cross-kernel dimensions overflow");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    const bool shift = config_.ridge_fit_intercept != 0 && config_.center_x != 0;
    const std::vector<int64_t>& test = folds_.test_rows[f];
    std::vector<double> Z(element_count(static_cast<int64_t>(n_test), p_));
    for (size_t t = 0; t < test.size(); ++t) {
      if (test[t] < 0 || test[t] >= n_) {
        set_error(ctx_, "sweep dual Ridge cross-kernel row index out of range");
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      const double* x = Xc_.data() + test[t] * p_;
      double* z = Z.data() + t * p_;
      for (int64_t j = 0; j < p_; ++j) {
        z[j] = (shift ? x[j] - design.x_mean[j] : x[j]) / design.x_scale[j];
      }
    }
    // cross_kernel(t, r) = sum over features j ascending of z_t[j] x_train(r, j): the
    // cross-products of the columns of Z^T and x_train^T, read in place.
    RowSource z_cols;
    z_cols.data = Z.data();
    z_cols.row_stride = 1;
    z_cols.col_stride = p_;
    z_cols.cols = static_cast<int64_t>(n_test);
    RowSource x_cols;
    x_cols.data = design.x_train.data();
    x_cols.row_stride = 1;
    x_cols.col_stride = p_;
    x_cols.cols = design.n_train;
    design.n_heldout = static_cast<int64_t>(n_test);
    design.cross_kernel.assign(kernel_size, 0.0);
    cross_products(z_cols, x_cols, p_, design.cross_kernel.data());
    cross_ready_[f] = 1;
  }
  return QMX_STATUS_OK;
}

qmx_status_t MomentSweep::compute_moment_sets() {
  const bool need_all = pls_from_moments_ || (ridge_on_ && !rows_only_ && (n_ >= p_ || any_moment_fold_));
  if (!need_all) return QMX_STATUS_OK;
  if (pls_from_moments_ && !ridge_on_) {
    uint64_t size = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(p_), static_cast<uint64_t>(p_), &size) ||
        __builtin_mul_overflow(size, uint64_t{3}, &size) || size > PTRDIFF_MAX / sizeof(double)) {
      set_error(ctx_, "moment matrix dimensions overflow addressable memory");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    workspace_ = std::make_unique_for_overwrite<double[]>(size);
    if (const qmx_status_t s = compute_raw_moments_into(ctx_, X_, Y_, nullptr, 0, all_stats_, all_xtx(), about_);
        s != QMX_STATUS_OK) {
      return s;
    }
    note_source(all_stats_, Rows::kAll, -1);
    have_all_stats_ = true;
    streamed_ = true;
    return QMX_STATUS_OK;
  }
  if (const qmx_status_t s = compute_moments(ctx_, X_, Y_, all_stats_, about_); s != QMX_STATUS_OK) return s;
  note_source(all_stats_, Rows::kAll, -1);
  have_all_stats_ = true;
  held_out_stats_.assign(static_cast<size_t>(K_), MomentStats{});
  train_stats_.assign(static_cast<size_t>(K_), MomentStats{});
  train_constant_.assign(static_cast<size_t>(K_), ConstantColumns{});
  bool keeps = true;
  for (int32_t f = 0; f < K_; ++f) {
    if (!pls_from_moments_ && !(ridge_on_ && moment_fold(f))) continue;
    const std::vector<int64_t>& test = folds_.test_rows[f];
    if (const qmx_status_t s = compute_moments_subset(ctx_, X_, Y_, test.data(), static_cast<int64_t>(test.size()),
                                                      held_out_stats_[f], about_);
        s != QMX_STATUS_OK) {
      return s;
    }
    note_source(held_out_stats_[f], Rows::kHeldOut, f);
    if (const qmx_status_t s = subtract_moments(ctx_, all_stats_, held_out_stats_[f], train_stats_[f]);
        s != QMX_STATUS_OK) {
      return s;
    }
    train_constant_[f] = constant_centred_columns(train_stats_[f], all_stats_, held_out_stats_[f]);
    keeps = keeps && subtraction_keeps_digits(all_stats_, all_stats_.xtx.data(), train_stats_[f],
                                              train_stats_[f].xtx.data(), p_ + 1);
  }
  if (keeps) return QMX_STATUS_OK;
  return compute_own_row_sets();
}

// A subtraction that would lose the digits of a training record (a row far from the rest
// held out, or far from the rows of a fold that lacks it): every record is taken again about
// its own rows, and each training record is merged from the other folds' records.
qmx_status_t MomentSweep::compute_own_row_sets() {
  own_rows_ = true;
  about_ = own_rows(about_);
  if (const qmx_status_t s = compute_moments(ctx_, X_, Y_, all_stats_, about_); s != QMX_STATUS_OK) return s;
  note_source(all_stats_, Rows::kAll, -1);
  for (int32_t f = 0; f < K_; ++f) {
    const std::vector<int64_t>& test = folds_.test_rows[f];
    if (const qmx_status_t s = compute_moments_subset(ctx_, X_, Y_, test.data(), static_cast<int64_t>(test.size()),
                                                      held_out_stats_[f], about_);
        s != QMX_STATUS_OK) {
      return s;
    }
    note_source(held_out_stats_[f], Rows::kHeldOut, f);
  }
  std::vector<MomentStats> train;
  std::vector<ConstantColumns> constant;
  if (const qmx_status_t s = subtract_folds(ctx_, all_stats_, held_out_stats_, train, &constant); s != QMX_STATUS_OK) {
    return s;
  }
  // Only the folds fitted from moments keep theirs, as before.
  for (int32_t f = 0; f < K_; ++f) {
    if (!pls_from_moments_ && !(ridge_on_ && moment_fold(f))) continue;
    train_stats_[f] = std::move(train[f]);
    train_constant_[f] = std::move(constant[f]);
  }
  return QMX_STATUS_OK;
}

void MomentSweep::reset_result() {
  const size_t L = lambdas_.size();
  const size_t C = counts_.size();
  result_ = SweepResult{};
  result_.n_samples = n_;
  result_.n_features = p_;
  result_.n_targets = q_;
  result_.cv = K_;
  result_.fold_ids = folds_.fold_of_row;
  result_.n_candidates = static_cast<int64_t>(L + C);
  result_.candidate_scores.assign(4 * (L + C), 0.0);
  if (L > 0) {
    if (any_moment_fold_) result_.n_ridge_moment_candidates = static_cast<int64_t>(L);
    if (any_dual_) result_.n_ridge_dual_materialized_candidates = static_cast<int64_t>(L);
  }
  result_.score_only = score_only_ ? 1 : 0;
}

void MomentSweep::offer(int64_t row, int32_t head, double param, double rmse) {
  if (!best_.offer(row, rmse)) return;
  best_head_ = head;
  best_param_ = param;
}

std::vector<double>& MomentSweep::winner_oof() {
  const auto L = static_cast<int64_t>(lambdas_.size());
  return best_head_ == kRidgeHeadId ? ridge_oof_[static_cast<size_t>(best_.index)]
                                    : pls_oof_[static_cast<size_t>(best_.index - L)];
}

// The selection over the table as it stands (the first strictly best finite score).
void MomentSweep::choose_again() {
  best_ = BestCandidate{};
  best_head_ = -1;
  best_param_ = 0.0;
  const int64_t rows = result_.n_candidates;
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = result_.candidate_scores.data() + i * 4;
    offer(i, static_cast<int32_t>(row[1]), row[2], row[3]);
  }
}

void MomentSweep::note_unserved(const char* fmt, ...) {
  if (!unserved_.empty()) return;
  char text[512];
  va_list args;
  va_start(args, fmt);
  const int written = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (written > 0) unserved_ = text;
}

// One penalty over every fold; false when some fold's fit failed (its remaining folds are
// then skipped). A penalty a fold's moment or dual solve does not carry (kPenaltyNotCarried)
// is fitted on that fold's rows.
bool MomentSweep::score_ridge_penalty(double lambda, double& sse, int64_t& n_values, std::vector<double>& oof,
                                      int32_t& failed_fold) {
  RidgeMomentFit fit;
  std::vector<double> P;
  std::vector<double> alpha;
  for (int32_t f = 0; f < K_; ++f) {
    failed_fold = f;
    const std::vector<int64_t>& test = folds_.test_rows[f];
    const auto n_test = static_cast<int64_t>(test.size());
    P.assign(static_cast<size_t>(n_test * q_), 0.0);
    // On the rows route every fold is fitted on its rows.
    qmx_status_t s = kPenaltyNotCarried;
    int64_t* fits = &result_.n_ridge_dual_materialized_cv_fits;
    bool from_moments = false;
    bool predicted = false;
    if (rows_only_) {
    } else if (moment_fold(f)) {
      bool from_path = false;
      const RidgeMomentEigenPath* path = eigen_ready_[f] ? &eigen_paths_[f] : nullptr;
      s = fit_ridge_fold(ctx_, config_, train_stats_[f], path, lambda, fit, from_path, &train_constant_[f]);
      if (s == QMX_STATUS_OK) {
        ++(from_path ? result_.n_ridge_moment_eigen_path_cv_fits : result_.n_ridge_moment_direct_cv_fits);
      }
      fits = &result_.n_ridge_moment_cv_fits;
      from_moments = true;
    } else if (!cross_ready_[f]) {
      s = fit_ridge_from_dual_design(ctx_, dual_designs_[f], lambda, fit);
    } else {
      fits = &result_.n_ridge_dual_cross_cv_fits;
      const RidgeDualDesign& d = dual_designs_[f];
      const int64_t n_train = d.n_train;
      if (!std::isfinite(lambda) || lambda < 0.0 || d.n_targets != q_ || d.n_heldout != n_test ||
          d.cross_kernel.size() != element_count(n_test, n_train) || d.gram.size() != element_count(n_train, n_train) ||
          d.y_train.size() != element_count(n_train, q_) || d.y_mean.size() != static_cast<size_t>(q_)) {
        ++*fits;
        return false;
      }
      s = solve_dual_alpha(ctx_, d, lambda, alpha);
      if (s == QMX_STATUS_OK) {
        // P = cross_kernel alpha, each entry summed over the training rows ascending, plus y_mean.
        for (int64_t t = 0; t < n_test; ++t) {
          const double* kt = d.cross_kernel.data() + t * n_train;
          for (int64_t j = 0; j < q_; ++j) {
            double sum = 0.0;
            for (int64_t r = 0; r < n_train; ++r) sum += kt[r] * alpha[r * q_ + j];
            P[t * q_ + j] = sum + d.y_mean[j];
          }
        }
        predicted = true;
      }
    }
    if (s == kPenaltyNotCarried) {
      fits = &result_.n_ridge_dual_materialized_cv_fits;
      from_moments = false;
      s = fit_fold_rows(f, lambda, fit);
    }
    ++*fits;
    if (s != QMX_STATUS_OK) return false;
    if (from_moments && score_only_) {
      sse += ridge_heldout_sse_from_moments(held_out_stats_[f], fit);
      n_values += q_ * n_test;
      continue;
    }
    if (!predicted) {
      if (!from_moments) take_rows_frame(fit, rows_);
      predict_rows(Xc_.data(), p_, test, fit, P.data(), q_, x_row_);
    }
    add_squared_residuals(sse, Yc_.data(), q_, test, P.data());
    if (!score_only_) scatter_rows(P, q_, test, oof);
    n_values += q_ * n_test;
  }
  failed_fold = -1;
  return true;
}

// Fold f's training rows fitted by QR (fit_ridge_from_rows). A fold fitted from its moments
// gets its rows design (centred and scaled, no Gram matrix) on first need; the factor keeps
// all the next penalties read of a design that serves only this route, whose rows are then
// released.
qmx_status_t MomentSweep::fit_fold_rows(int32_t f, double lambda, RidgeMomentFit& fit) {
  if (rows_factors_.size() != static_cast<size_t>(K_)) rows_factors_.assign(static_cast<size_t>(K_), RidgeRowsFactor{});
  if (dual_designs_.size() != static_cast<size_t>(K_)) dual_designs_.assign(static_cast<size_t>(K_), RidgeDualDesign{});
  RidgeDualDesign& design = dual_designs_[f];
  RidgeRowsFactor& factor = rows_factors_[f];
  if (!factor.ready && design.x_train.empty()) {
    if (const qmx_status_t s = materialize(); s != QMX_STATUS_OK) return s;
    const std::vector<int64_t> rows = sweep_train_rows(folds_, f);
    if (const qmx_status_t s = prepare_ridge_dual_design(ctx_, config_, gather_rows(Xc_, p_, rows),
                                                         gather_rows(Yc_, q_, rows), rows.size(),
                                                         static_cast<uint64_t>(p_), static_cast<uint64_t>(q_), design,
                                                         false);
        s != QMX_STATUS_OK) {
      return s;
    }
  }
  if (const qmx_status_t s = fit_ridge_from_rows(ctx_, design, lambda, fit, &factor); s != QMX_STATUS_OK) return s;
  if (design.gram.empty()) std::vector<double>().swap(design.x_train);
  return QMX_STATUS_OK;
}

void MomentSweep::score_ridge() {
  const auto L = static_cast<int64_t>(lambdas_.size());
  eigen_paths_.assign(static_cast<size_t>(K_), RidgeMomentEigenPath{});
  eigen_ready_.assign(static_cast<size_t>(K_), 0);
  if (L >= 2) {
    // A fold whose carried floor lies above every penalty fits each on its rows: its path
    // would serve none, so it is not decomposed.
    const double largest = *std::max_element(lambdas_.begin(), lambdas_.end());
    for (int32_t f = 0; f < K_; ++f) {
      if (moment_fold(f) && try_prepare_eigen_path(config_, train_stats_[f], eigen_paths_[f], &train_constant_[f],
                                                   largest)) {
        eigen_ready_[f] = 1;
        ++result_.n_ridge_moment_eigen_path_preparations;
      }
    }
  }
  std::vector<double> none;
  if (!score_only_) ridge_oof_.assign(static_cast<size_t>(L), std::vector<double>{});
  for (int64_t i = 0; i < L; ++i) {
    const double lambda = lambdas_[i];
    double sse = 0.0;
    int64_t n_values = 0;
    std::vector<double>& oof = score_only_ ? none : ridge_oof_[static_cast<size_t>(i)];
    if (!score_only_) oof.assign(static_cast<size_t>(n_ * q_), 0.0);
    double rmse = kInfiniteScore;
    int32_t failed_fold = -1;
    if (score_ridge_penalty(lambda, sse, n_values, oof, failed_fold)) {
      if (n_values >= 1) rmse = std::sqrt(sse / static_cast<double>(n_values));
    } else {
      note_unserved("Ridge penalty %g: %s (fold %d)", lambda, ctx_->error[0] != '\0' ? ctx_->error : "fit failed",
                    failed_fold);
      set_error(ctx_, nullptr);
    }
    set_candidate_row(result_.candidate_scores, i, kRidgeHeadId, lambda, rmse);
    offer(i, kRidgeHeadId, lambda, rmse);
  }
}

// Each fold's held-out moments, its training cross-products and one extraction at the
// largest count, scored on the held-out moments while they are at hand. Where a fold's
// training sums, the full ones less the held-out ones, would lose their digits (a row far
// from the rest held out, or far from the rows of a fold that lacks it), every fold starts
// again with its records about its own rows: the held-out rows', and the training rows'
// summed over those rows themselves, into the same storage.
qmx_status_t MomentSweep::reach_pls_folds(std::vector<Pls1FoldReach>& reach) {
  reach.assign(static_cast<size_t>(K_), Pls1FoldReach{});
  std::vector<double> diagonal(static_cast<size_t>(p_));
  for (int32_t f = 0; f < K_; ++f) {
    bool keeps = true;
    if (const qmx_status_t s = reach_pls_fold(f, diagonal, reach[f], keeps); s != QMX_STATUS_OK) return s;
    if (keeps) continue;
    own_rows_ = true;
    about_ = own_rows(about_);
    if (const qmx_status_t s = compute_raw_moments_into(ctx_, X_, Y_, nullptr, 0, all_stats_, all_xtx(), about_);
        s != QMX_STATUS_OK) {
      return s;
    }
    note_source(all_stats_, Rows::kAll, -1);
    reach.assign(static_cast<size_t>(K_), Pls1FoldReach{});
    for (int32_t g = 0; g < K_; ++g) {
      if (const qmx_status_t s = reach_pls_fold(g, diagonal, reach[g], keeps); s != QMX_STATUS_OK) return s;
    }
    break;
  }
  return QMX_STATUS_OK;
}

qmx_status_t MomentSweep::reach_pls_fold(int32_t f, std::vector<double>& diagonal, Pls1FoldReach& r, bool& keeps) {
  MomentStats held_out, train;
  const std::vector<int64_t>& test = folds_.test_rows[f];
  if (const qmx_status_t s = compute_raw_moments_into(ctx_, X_, Y_, test.data(), static_cast<int64_t>(test.size()),
                                                      held_out, held_out_xtx(), about_);
      s != QMX_STATUS_OK) {
    return s;
  }
  note_source(held_out, Rows::kHeldOut, f);
  ConstantColumns constant;
  if (own_rows_) {
    const std::vector<int64_t> rows = sweep_train_rows(folds_, f);
    if (const qmx_status_t s = compute_raw_moments_into(ctx_, X_, Y_, rows.data(), static_cast<int64_t>(rows.size()),
                                                        train, working(), about_);
        s != QMX_STATUS_OK) {
      return s;
    }
    note_source(train, Rows::kTraining, f);
    form_cross_products(working(), nullptr, train, config_.center_x != 0, working(), diagonal.data());
    // The training sums are their own rows', about a point among them.
    if (config_.center_x != 0) {
      constant = constant_centred_columns(train.n, p_, train.x_sum.data(), MomentDiagonal{diagonal.data(), 1, train.n},
                                          MomentDiagonal{working(), p_ + 1, train.n});
    }
  } else {
    if (const qmx_status_t s = subtract_moments_into(ctx_, all_stats_, held_out, train); s != QMX_STATUS_OK) return s;
    form_cross_products(all_xtx(), held_out_xtx(), train, config_.center_x != 0, working(), diagonal.data());
    keeps = subtraction_keeps_digits(all_stats_, all_xtx(), train, diagonal.data(), 1);
    if (!keeps) return QMX_STATUS_OK;
    // The training sums are the full ones less the held-out ones: both roundings count.
    if (config_.center_x != 0) {
      const MomentDiagonal full{all_xtx(), p_ + 1, all_stats_.n};
      const MomentDiagonal part{held_out_xtx(), p_ + 1, held_out.n};
      constant = constant_centred_columns(train.n, p_, train.x_sum.data(), MomentDiagonal{diagonal.data(), 1, train.n},
                                          MomentDiagonal{working(), p_ + 1, train.n}, &full, &part);
    }
  }
  fit_reachable_pls1_prefixes(config_, train, working(), diagonal.data(), c_max_, r.fits, &constant, &r.stop);
  r.sse.assign(counts_.size(), 0.0);
  for (size_t k = 0; k < counts_.size(); ++k) {
    if (static_cast<size_t>(counts_[k]) <= r.fits.size()) {
      r.sse[k] = ridge_heldout_sse_from_moments(held_out, held_out_xtx(), r.fits[counts_[k] - 1]);
    }
  }
  r.n_values = held_out.q * held_out.n;
  return QMX_STATUS_OK;
}

qmx_status_t MomentSweep::score_pls_from_moments(bool& fell_through) {
  fell_through = false;
  Pls1JointFit joint;
  std::vector<Pls1FoldReach> reach;
  if (streamed_) {
    if (const qmx_status_t s = reach_pls_folds(reach); s != QMX_STATUS_OK) return s;
  } else if (const qmx_status_t s = fit_pls1_joint_prefixes(ctx_, config_, train_stats_, counts_, joint,
                                                            &train_constant_);
             s != QMX_STATUS_OK) {
    return s;
  }
  // The error always comes from the held-out moments; predictions only fill the
  // out-of-fold buffers.
  std::vector<double> P;
  Pls1FoldHook hook;
  if (!score_only_) {
    hook = [&](size_t f, size_t k, const RidgeMomentFit& fit) {
      const std::vector<int64_t>& test = folds_.test_rows[f];
      P.assign(test.size() * static_cast<size_t>(q_), 0.0);
      predict_rows(Xc_.data(), p_, test, fit, P.data(), q_, x_row_);
      scatter_rows(P, q_, test, pls_oof_[k]);
    };
  }
  Pls1FoldScores scores;
  if (streamed_) {
    score_pls1_reached_folds(counts_, reach, hook, scores, joint.reached);
  } else {
    score_pls1_moment_folds(config_, train_stats_.data(), held_out_stats_.data(), static_cast<size_t>(K_), counts_,
                            joint, 0, hook, scores, train_constant_.data());
  }
  pls_moment_cv_fits_ = scores.cv_fits;
  pls_sse_ = std::move(scores.sse);
  pls_n_ = std::move(scores.n_values);
  pls_active_ = std::move(scores.active);

  bool any_scored = false, all_scored = true;
  for (size_t k = 0; k < counts_.size(); ++k) {
    const bool scored = pls_active_[k] && pls_n_[k] >= 1;
    any_scored = any_scored || scored;
    all_scored = all_scored && scored;
  }
  // No fold could fit even the smallest count from moments, or, with a row far from the rest
  // (own_rows_), some count: its square in the cross-products can bury components that the
  // rows themselves determine. Score the rows instead.
  if ((joint.reached == 0 && !any_scored) || (own_rows_ && !all_scored)) {
    fell_through = true;
    pls_sse_.assign(counts_.size(), 0.0);
    pls_n_.assign(counts_.size(), 0);
    pls_active_.assign(counts_.size(), 1);
    for (std::vector<double>& oof : pls_oof_) std::fill(oof.begin(), oof.end(), 0.0);
    return QMX_STATUS_OK;
  }
  if (!scores.dropped.empty()) note_unserved("%s", scores.dropped.c_str());
  result_.n_pls_moment_candidates = static_cast<int64_t>(counts_.size());
  return QMX_STATUS_OK;
}

void MomentSweep::score_pls_materialized() {
  const size_t C = counts_.size();
  Config fold_config = config_;
  fold_config.algorithm = QMX_ALGO_PLS_REGRESSION;
  fold_config.deflation = QMX_DEFLATION_REGRESSION;
  fold_config.n_components = c_max_;
  RidgeMomentFit fit;
  std::vector<double> P;
  // Each fold's training rows in turn, in one buffer that the context keeps for its later
  // calls: fresh rows for every fold and call would each be matrices the kernel maps anew.
  int64_t n_train_max = 0;
  for (int32_t f = 0; f < K_; ++f) {
    n_train_max = std::max(n_train_max, n_ - static_cast<int64_t>(folds_.test_rows[f].size()));
  }
  KeptDoubles rows(ctx_, n_train_max * (p_ + q_));
  // X made by a chain: each fold's components are held against the rounding of the rows the
  // chain read, which the model's own tests (against X's size) do not see.
  if (source_ != nullptr) fold_config.store_scores = 1;
  for (int32_t f = 0; f < K_; ++f) {
    const std::vector<int64_t> train_rows = sweep_train_rows(folds_, f);
    const auto n_train = static_cast<int64_t>(train_rows.size());
    double* x_train = rows.get();
    double* y_train = x_train + n_train * p_;
    for (size_t i = 0; i < train_rows.size(); ++i) {
      std::copy_n(Xc_.data() + train_rows[i] * p_, p_, x_train + static_cast<int64_t>(i) * p_);
      std::copy_n(Yc_.data() + train_rows[i] * q_, q_, y_train + static_cast<int64_t>(i) * q_);
    }
    const std::vector<double> levels = source_levels(Rows::kTraining, f, n_train);
    const std::vector<int64_t>& test = folds_.test_rows[f];
    // One model with the largest count per fold; the smaller counts are its prefixes.
    ++pls_materialized_cv_fits_;
    ModelHolder model;
    const qmx_matrix_view_t xv = rowmajor_f64_view(x_train, n_train, p_);
    const qmx_matrix_view_t yv = rowmajor_f64_view(y_train, n_train, q_);
    bool usable = fit_model(ctx_, fold_config, xv, yv, model) == QMX_STATUS_OK;
    if (usable && model->coefficients.size() != element_count(p_, q_)) {
      set_error(ctx_, "sweep PLS fit returned inconsistent coefficients");
      usable = false;
    }
    if (!usable) set_error(ctx_, nullptr);
    const int64_t held = usable && !levels.empty() ? components_above(*model, levels) : c_max_;
    for (size_t k = 0; k < C; ++k) {
      if (!pls_active_[k]) continue;
      qmx_status_t s = QMX_STATUS_OK;
      if (usable && counts_[k] > held) {
        s = QMX_STATUS_NUMERICAL_FAILURE;
        set_errorf(ctx_, "sweep PLS component %lld takes no more of X than its chain's rounding",
                   static_cast<long long>(held));
      } else if (usable) {
        s = copy_model_prefix_as_linear_fit(ctx_, *model, counts_[k], fit);
      } else {
        ++pls_materialized_cv_fits_;
        s = fit_pls_materialized(ctx_, config_, std::vector<double>(x_train, x_train + n_train * p_),
                                 std::vector<double>(y_train, y_train + n_train * q_), static_cast<uint64_t>(n_train),
                                 static_cast<uint64_t>(p_), static_cast<uint64_t>(q_), counts_[k], fit,
                                 levels.empty() ? nullptr : &levels);
      }
      if (s != QMX_STATUS_OK) {
        pls_active_[k] = 0;
        note_unserved("PLS with %d component(s): %s (fold %d)", counts_[k],
                      ctx_->error[0] != '\0' ? ctx_->error : "fit failed", f);
        set_error(ctx_, nullptr);
        continue;
      }
      take_rows_frame(fit, rows_);
      P.assign(test.size() * static_cast<size_t>(q_), 0.0);
      predict_rows(Xc_.data(), p_, test, fit, P.data(), q_, x_row_);
      add_squared_residuals(pls_sse_[k], Yc_.data(), q_, test, P.data());
      if (!score_only_) scatter_rows(P, q_, test, pls_oof_[k]);
      pls_n_[k] += q_ * static_cast<int64_t>(test.size());
    }
  }
}

qmx_status_t MomentSweep::final_fit() {
  RidgeMomentFit fit;
  if (best_head_ == kPlsHeadId) {
    const int c = static_cast<int>(best_param_);
    if (pls_from_moments_) {
      std::vector<RidgeMomentFit> fits;
      qmx_status_t s = QMX_STATUS_OK;
      if (streamed_) {
        std::vector<double> diagonal(static_cast<size_t>(p_));
        form_cross_products(all_xtx(), nullptr, all_stats_, config_.center_x != 0, working(), diagonal.data());
        s = fit_pls1_moment_prefixes_in_place(ctx_, config_, all_stats_, working(), diagonal.data(), c, fits);
      } else {
        s = fit_pls1_moment_prefixes(ctx_, config_, all_stats_, c, fits);
      }
      if (s != QMX_STATUS_OK) return s;
      fit = std::move(fits.back());
      result_.n_pls_moment_final_fits = 1;
      result_.n_pls_moment_host_final_fits = 1;
    } else {
      const std::vector<double> levels = source_levels(Rows::kAll, -1, n_);
      if (const qmx_status_t s = fit_pls_materialized(ctx_, config_, Xc_, Yc_, static_cast<uint64_t>(n_),
                                                      static_cast<uint64_t>(p_), static_cast<uint64_t>(q_), c, fit,
                                                      levels.empty() ? nullptr : &levels);
          s != QMX_STATUS_OK) {
        return s;
      }
      take_rows_frame(fit, rows_);
      result_.n_pls_materialized_final_fits = 1;
    }
  } else {
    // Ridge from the moments of all rows where they are formed (n >= p, no row far from the
    // rest) and carry the penalty; else from the rows: the dual design where n < p, their QR
    // on the rows route or where the penalty is not carried.
    qmx_status_t s = kPenaltyNotCarried;
    if (n_ >= p_ && !rows_only_) {
      s = fit_ridge_from_moments(ctx_, config_, all_stats_, best_param_, fit);
      if (s != kPenaltyNotCarried) {
        ++result_.n_ridge_moment_final_fits;
        if (s != QMX_STATUS_OK) return s;
      }
    }
    if (s == kPenaltyNotCarried) {
      ++result_.n_ridge_dual_materialized_final_fits;
      const bool dual = n_ < p_ && !rows_only_;
      RidgeDualDesign design;
      if (prepare_ridge_dual_design(ctx_, config_, Xc_, Yc_, static_cast<uint64_t>(n_), static_cast<uint64_t>(p_),
                                    static_cast<uint64_t>(q_), design, dual) != QMX_STATUS_OK) {
        return QMX_STATUS_INVALID_ARGUMENT;
      }
      s = dual ? fit_ridge_from_dual_design(ctx_, design, best_param_, fit) : kPenaltyNotCarried;
      if (s == kPenaltyNotCarried) s = fit_ridge_from_rows(ctx_, design, best_param_, fit);
      if (s != QMX_STATUS_OK) return s;
      take_rows_frame(fit, rows_);
    }
  }
  result_.predictions = predict_all(Xc_.data(), n_, p_, fit, x_row_);
  store_linear_fit(result_, std::move(fit));
  result_.oof_predictions = std::move(winner_oof());
  return QMX_STATUS_OK;
}

qmx_status_t MomentSweep::run(int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids, const double* ridge_lambdas,
                              int64_t n_ridge_lambdas, const int32_t* pls_components, int64_t n_pls_components,
                              int32_t heads_mask) {
  // Checks and preparation; a failure here leaves the result untouched.
  if (const qmx_status_t s = validate_sweep_xy(ctx_, X_, Y_); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s =
          check_arguments(heads_mask, ridge_lambdas, n_ridge_lambdas, pls_components, n_pls_components);
      s != QMX_STATUS_OK) {
    return s;
  }
  if (ridge_on_) {
    lambdas_ = ridge_grid(config_, ridge_lambdas, n_ridge_lambdas);
    if (!valid_penalties(lambdas_)) {
      set_error(ctx_, "sweep ridge lambdas must be finite and >= 0");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  if (const qmx_status_t s = assign_sweep_folds(ctx_, "sweep", n_, cv, fold_ids, n_fold_ids, folds_);
      s != QMX_STATUS_OK) {
    return s;
  }
  K_ = folds_.count;
  if (source_ != nullptr && (source_->folds != K_ || source_->fold_of_row != folds_.fold_of_row ||
                             source_->held_out_squares.size() != static_cast<size_t>(K_ * p_))) {
    source_ = nullptr;
  }
  if (pls_on_) {
    counts_ = pls_grid(config_, pls_components, n_pls_components);
    if (!counts_within(counts_, std::min(p_, folds_.n_train_min))) {
      set_error(ctx_, "sweep PLS components must be in [1, min(p, n_train)]");
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    c_max_ = *std::max_element(counts_.begin(), counts_.end());
  }
  pls_from_moments_ =
      pls_on_ && q_ == 1 && config_.solver == QMX_SOLVER_NIPALS && config_.deflation == QMX_DEFLATION_REGRESSION;
  shift_rows_ = rows_shift_with_centring(config_, ridge_on_);
  about_ = sweep_sums_about(config_, ridge_on_, pls_from_moments_);
  // Moment records that would bury the rows' spread under a far row's squares are not formed,
  // the whole data's or any training fold's.
  if ((pls_from_moments_ || ridge_on_) && !sums_carry_every_row(X_, Y_, &folds_)) {
    rows_only_ = true;
    pls_from_moments_ = false;
  }
  // A training fold of fewer rows than columns costs less to fit on its rows (O(n p a) for a
  // components) than to sum into a p x p record (O(n p^2), and p^2 to hold).
  if (folds_.n_train_min < p_) pls_from_moments_ = false;
  dual_.assign(static_cast<size_t>(K_), 0);
  for (int32_t f = 0; f < K_; ++f) {
    dual_[f] = ridge_on_ && (rows_only_ || n_ - static_cast<int64_t>(folds_.test_rows[f].size()) < p_);
    any_dual_ = any_dual_ || dual_[f];
    any_moment_fold_ = any_moment_fold_ || !dual_[f];
  }
  if ((pls_on_ && !pls_from_moments_) || any_dual_) {
    if (const qmx_status_t s = materialize(); s != QMX_STATUS_OK) return s;
  }
  if (ridge_on_ && any_dual_) {
    if (const qmx_status_t s = build_fold_designs(); s != QMX_STATUS_OK) return s;
    if (const qmx_status_t s = prepare_dual_folds(); s != QMX_STATUS_OK) return s;
    // The dual designs hold their own copies (materialized PLS gathers its fold rows itself).
    designs_ = {};
  }
  if (const qmx_status_t s = compute_moment_sets(); s != QMX_STATUS_OK) return s;

  // From here on the result holds what has been filled.
  score_only_ = config_.zad_score_only != 0;
  reset_result();
  if (!score_only_) {
    if (const qmx_status_t s = materialize(); s != QMX_STATUS_OK) return s;
  }
  if (ridge_on_) score_ridge();

  if (pls_on_) {
    const size_t C = counts_.size();
    pls_sse_.assign(C, 0.0);
    pls_n_.assign(C, 0);
    pls_active_.assign(C, 1);
    if (!score_only_) pls_oof_.assign(C, std::vector<double>(static_cast<size_t>(n_ * q_), 0.0));
    if (pls_from_moments_) {
      bool fell_through = false;
      if (const qmx_status_t s = score_pls_from_moments(fell_through); s != QMX_STATUS_OK) return s;
      pls_from_moments_ = !fell_through;
    }
    if (!pls_from_moments_) {
      if (const qmx_status_t s = materialize(); s != QMX_STATUS_OK) return s;
      score_pls_materialized();
    }
    const auto L = static_cast<int64_t>(lambdas_.size());
    for (size_t k = 0; k < C; ++k) {
      const double rmse =
          pls_active_[k] && pls_n_[k] > 0 ? std::sqrt(pls_sse_[k] / static_cast<double>(pls_n_[k])) : kInfiniteScore;
      const auto row = L + static_cast<int64_t>(k);
      set_candidate_row(result_.candidate_scores, row, kPlsHeadId, counts_[k], rmse);
      offer(row, kPlsHeadId, counts_[k], rmse);
    }
  }

  // The fits are counted also when none scored: a ZAD search keeps such a sweep's rows and
  // counters for its chain.
  result_.n_pls_moment_cv_fits = pls_moment_cv_fits_;
  result_.n_pls_moment_host_cv_fits = pls_moment_cv_fits_;
  result_.n_pls_materialized_cv_fits = pls_materialized_cv_fits_;
  if (const qmx_status_t s = fit_winner(); s != QMX_STATUS_OK) return s;
  set_error(ctx_, nullptr);
  return QMX_STATUS_OK;
}

// The selection and, unless scores only, its fit on all rows. A winner that cannot be fitted
// there (a count the whole rows do not hold where every training fold did, a component
// vanishing within rounding) is a candidate that cannot be served: its score becomes
// +infinity and the next best is fitted, until one is or none is left.
qmx_status_t MomentSweep::fit_winner() {
  for (;;) {
    if (!std::isfinite(best_.score)) {
      if (unserved_.empty()) {
        set_error(ctx_, "sweep: all candidates failed");
      } else {
        set_errorf(ctx_, "sweep: all candidates failed; %s", unserved_.c_str());
      }
      return QMX_STATUS_NUMERICAL_FAILURE;
    }
    result_.selected_candidate_id = best_.index;
    result_.selected_head_id = best_head_;
    result_.selected_param = best_param_;
    result_.selected_cv_rmse = best_.score;
    if (score_only_) return QMX_STATUS_OK;
    const qmx_status_t s = final_fit();
    if (s != QMX_STATUS_NUMERICAL_FAILURE) return s;
    if (best_head_ == kRidgeHeadId) {
      note_unserved("Ridge penalty %g: %s on all rows", best_param_, ctx_->error);
    } else {
      note_unserved("PLS with %d component(s): %s on all rows", static_cast<int>(best_param_), ctx_->error);
    }
    set_error(ctx_, nullptr);
    result_.candidate_scores[static_cast<size_t>(best_.index) * 4 + 3] = kInfiniteScore;
    result_.selected_candidate_id = -1;
    result_.selected_head_id = -1;
    result_.selected_param = 0.0;
    result_.selected_cv_rmse = 0.0;
    choose_again();
  }
}

}  // namespace

ChainSource chain_source(const qmx_matrix_view_t& X, const std::vector<int32_t>& fold_of_row, int32_t folds) {
  ChainSource source;
  if (static_cast<int64_t>(fold_of_row.size()) != X.rows || folds < 1) return source;
  source.fold_of_row = fold_of_row;
  source.folds = folds;
  source.held_out_squares.assign(static_cast<size_t>(folds) * static_cast<size_t>(X.cols), 0.0);
  const bool single = X.dtype == QMX_DTYPE_F32;
  for (int64_t i = 0; i < X.rows; ++i) {
    double* squares = source.held_out_squares.data() + static_cast<int64_t>(fold_of_row[i]) * X.cols;
    for (int64_t j = 0; j < X.cols; ++j) {
      const int64_t at = i * X.row_stride + j * X.col_stride;
      const double v = single ? static_cast<double>(static_cast<const float*>(X.data)[at])
                              : static_cast<const double*>(X.data)[at];
      squares[j] += v * v;
    }
  }
  return source;
}

qmx_status_t run_moment_sweep(Context* ctx, const Config& config, const qmx_matrix_view_t& X,
                              const qmx_matrix_view_t& Y, int32_t cv, const int32_t* fold_ids, int64_t n_fold_ids,
                              const double* ridge_lambdas, int64_t n_ridge_lambdas, const int32_t* pls_components,
                              int64_t n_pls_components, int32_t heads_mask, SweepResult& result,
                              const ChainSource* source) {
  MomentSweep sweep(ctx, config, X, Y, result, source);
  return sweep.run(cv, fold_ids, n_fold_ids, ridge_lambdas, n_ridge_lambdas, pls_components, n_pls_components,
                   heads_mask);
}

}  // namespace qmx::core
