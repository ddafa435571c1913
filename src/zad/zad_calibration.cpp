/*
 * Chooses a branch correction, an operator chain and a head parameter by cross-validation, then
 * refits the winner on all rows. Each fold prepares the branches, runs the chains, fits a path of
 * parameters and adds its errors to a shared score table, whose first lowest entry wins. In fast
 * mode every fold screens for a single pair, and the final pair is screened again on all rows. The
 * refitted chain and any encoding are folded back into coefficients on the branch-corrected
 * spectrum, so prediction repeats only the branch correction. Fitting and prediction share the
 * layout of the state vector, and a Failure thrown during the fit is returned as its status.
 */
#include "zad/zad_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "core/alloc.hpp"
#include "core/boundary.hpp"
#include "core/output_guard.hpp"
#include "core/view.hpp"
#include "numerics/data_unit.hpp"
#include "zad/banded_operator.hpp"
#include "zad/dense_view.hpp"
#include "zad/strict_operator.hpp"
#include "zad/zad_fit_inputs.hpp"
#include "zad/zad_calibration_blocks.hpp"

namespace qmx::core {

namespace {

using namespace calibration;

// Marks a candidate that could not be scored, and is the starting value that a winner must beat.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMinTotalVariance = 1e-12;

// Operator parameters are stored as doubles, so counts are checked for being whole: 5.0 passes,
// 5.5 and NaN do not.
bool integral_in(double v, double lo, double hi) {
  return std::isfinite(v) && v == std::trunc(v) && v >= lo && v <= hi;
}

// An encoding node: last of its chain, window, component count, overlap, scale flag.
bool valid_encoding_node(const OperatorEntry& e, bool last, int64_t p) {
  // The size test must come before v[0] to v[3] are read. A NaN overlap fails its comparisons and
  // is refused.
  if (!last || e.params.size() != 4 || p <= 1) return false;
  const std::vector<double>& v = e.params;
  return integral_in(v[0], 2, 1000000) && integral_in(v[1], 1, 1000000) && v[2] >= 0.0 && v[2] < 1.0 &&
         (v[3] == 0.0 || v[3] == 1.0);
}

qmx_status_t check_request(const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y, const OperatorBank& bank,
                           const int32_t* chain_offsets, int32_t n_chains, const int32_t* branches,
                           int32_t n_branches, int32_t n_folds, int32_t head, int32_t rank, const double* alphas,
                           int32_t n_params) {
  if (const qmx_status_t s = validate_nonnull_view(X); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = validate_nonnull_view(Y); s != QMX_STATUS_OK) return s;
  if (X.dtype != QMX_DTYPE_F64 || Y.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  const int64_t n = X.rows;
  const int64_t p = X.cols;
  if (n < 3 || p < 1 || Y.rows != n || Y.cols != 1) return QMX_STATUS_INVALID_ARGUMENT;
  if (n_chains < 1 || n_branches < 1 || n_folds < 2 || n_params < 1 || rank < 1 || head < kZadHeadPls ||
      head > kZadHeadRidgePooled) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Offsets {0, 2, 5} with five entries describe chains of entries 0-1 and 2-4. The last offset
  // has to match the bank's size exactly, so no entry is left outside a chain.
  if (chain_offsets[0] != 0 || static_cast<size_t>(chain_offsets[n_chains]) != bank.entries.size() ||
      chain_offsets[n_chains] < 0) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (int32_t c = 0; c < n_chains; ++c) {
    // Strictly rising offsets rule out empty chains and, with the two end checks above, keep each
    // entry index of the next loop inside the bank. This pass must therefore finish first.
    if (chain_offsets[c + 1] <= chain_offsets[c]) return QMX_STATUS_INVALID_ARGUMENT;
  }
  for (int32_t c = 0; c < n_chains; ++c) {
    for (int32_t e = chain_offsets[c]; e < chain_offsets[c + 1]; ++e) {
      const OperatorEntry& entry = bank.entries[static_cast<size_t>(e)];
      if (entry.kind == QMX_OPERATOR_NONE && !valid_encoding_node(entry, e == chain_offsets[c + 1] - 1, p)) {
        return QMX_STATUS_INVALID_ARGUMENT;
      }
    }
  }
  for (int32_t b = 0; b < n_branches; ++b) {
    // As unsigned, a negative branch becomes a huge value, so one comparison covers both ends of
    // the range.
    if (static_cast<uint32_t>(branches[b]) > kBranchMsc) return QMX_STATUS_INVALID_ARGUMENT;
  }
  // The PLS head takes n_params as its number of components and does not read alphas.
  if (head != kZadHeadPls) {
    for (int32_t a = 0; a < n_params; ++a) {
      if (!std::isfinite(alphas[a]) || !(alphas[a] > 0.0)) return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  int64_t count = 0;
  size_t bytes = 0;
  // Overflow of n * p and of its byte size is ruled out before run allocates anything of that
  // size.
  if (!checked_mul(n, p, &count) || !checked_bytes(count, sizeof(double), &bytes)) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

// An empty vector would give NaN; the callers pass at least two values.
double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Total variance of X (the trace of its population covariance), floored at 1e-12 in the
// unit of X's largest deviation from its column means (1e-12 itself for a constant X).
double total_variance(const std::vector<double>& X, int64_t n, int64_t p) {
  const double dn = static_cast<double>(n);
  double T = 0.0;
  double spread = 0.0;
  for (int64_t j = 0; j < p; ++j) {
    double m = 0.0;
    // Dividing each value before adding keeps the running mean within the range of the data, even
    // for very large entries.
    for (int64_t i = 0; i < n; ++i) m += X[i * p + j] / dn;
    for (int64_t i = 0; i < n; ++i) {
      const double d = X[i * p + j] - m;
      T += d * d / dn;
      spread = std::max(spread, std::fabs(d));
    }
  }
  // A scale of zero would wipe out the relative ridge penalties when X is constant, since run
  // multiplies each alpha by this result.
  return std::max(T, numerics::data_unit_of(spread).of(kMinTotalVariance, 2));
}

// A chain's output replaced by its codes when the chain ends with the encoding node.
void encode(const SpectralEncoding& encoder, std::vector<double>& Z, int64_t rows, std::vector<double>& codes) {
  require(encoder.transform(Z, rows, codes));
  // After the swap Z holds rows x fitted_components values and codes holds the old chain output as
  // reusable storage. The caller must change its width to match.
  Z.swap(codes);
}

// Buffers of the candidate loop, reused from pair to pair so that the loop does not keep
// returning large blocks to the system and faulting them back in.
struct Buffers {
  // Contents are valid for the current pair only; the next pair overwrites them, and encode swaps
  // codes with train or test.
  std::vector<double> train, test, spare, codes, fitted, scratch;
  Path path;
  RidgeWorkspace ridge;
};

// Coefficients of the chain output (after the encoding, when there is one) carried back to
// the branch-corrected raw spectrum; `a` receives the intercept shift of the encoding.
std::vector<double> fold_back(Context& ctx, std::vector<double> beta, int64_t p, const OperatorBank& bank,
                              const int32_t* chain_offsets, int32_t chain, const SpectralEncoding* encoder,
                              double& a) {
  // Without an encoding the shift stays 0, whatever the caller passed in.
  a = 0.0;
  if (encoder != nullptr) {
    const auto q = static_cast<int64_t>(encoder->fitted_components);
    std::vector<double> raw(static_cast<size_t>(p), 0.0);
    for (int64_t c = 0; c < q; ++c) {
      const double* comp = encoder->components.data() + c * p;
      // The encoder's components are rows of length p, so this forms their transpose times beta
      // and widens beta from q codes to p channels.
      for (int64_t j = 0; j < p; ++j) raw[j] += comp[j] * beta[c];
    }
    beta.swap(raw);
    // This must follow the swap, as it needs the coefficients per channel. An offset of 2 with a
    // coefficient of 3 contributes -6 to the intercept.
    for (int64_t j = 0; j < p; ++j) a -= encoder->offsets[j] * beta[j];
  }
  std::vector<double> next;
  BandedLinearOperator A;
  // The chain applies its operators first to last, so beta has to meet their transposes last to
  // first.
  for (int32_t e = chain_offsets[chain + 1] - 1; e >= chain_offsets[chain]; --e) {
    const OperatorEntry& entry = bank.entries[static_cast<size_t>(e)];
    // The encoding node has already been undone above.
    if (entry.kind == QMX_OPERATOR_NONE) continue;
    if (entry.kind == QMX_OPERATOR_IDENTITY || entry.kind == QMX_OPERATOR_DETREND) {
      // Both are symmetric, so applying them to beta as a spectrum is M beta.
      require(transform_zad_strict_operator(&ctx, entry, rowmajor_f64_view(beta.data(), 1, p), next));
      beta.swap(next);
      continue;
    }
    require(build_zad_banded_operator(&ctx, entry, p, A));
    next.assign(static_cast<size_t>(p), 0.0);
    for (int64_t r = 0; r < p; ++r) {
      // Scattering along the rows gives the transpose product without building a transpose. If row
      // 1 holds 0.5 and -0.5 in columns 0 and 2 and beta[1] is 4, next[0] gains 2 and next[2]
      // loses 2. next must start at zero for this.
      for (int32_t t = A.row_offsets[r]; t < A.row_offsets[r + 1]; ++t) next[A.columns[t]] += A.values[t] * beta[r];
    }
    beta.swap(next);
  }
  return beta;
}

// Borrows the caller's arrays and bank for the length of one fit; it owns none of them.
struct Request {
  const OperatorBank& bank;
  const int32_t* chain_offsets;
  int32_t n_chains;
  const int32_t* branches;
  int32_t n_branches;
  const int32_t* fold_ids;
  int32_t n_folds;
  int32_t head;
  bool fast;
  int32_t rank;
  int32_t n_params;
};

qmx_status_t run(Context& ctx, const qmx_matrix_view_t& Xv, const qmx_matrix_view_t& Yv, const Request& rq,
                 const double* alphas, ZadCalibrationResult& result) {
  const int64_t n = Xv.rows;
  const int64_t p = Xv.cols;
  for (int64_t i = 0; i < n; ++i) {
    // Fold ids are first checked here, together with the values, before any row is assigned to a
    // fold. One non-finite entry refuses the whole request.
    if (rq.fold_ids[i] < 0 || rq.fold_ids[i] >= rq.n_folds || !std::isfinite(at(Yv, i, 0))) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    for (int64_t j = 0; j < p; ++j) {
      if (!std::isfinite(at(Xv, i, j))) return QMX_STATUS_INVALID_ARGUMENT;
    }
  }
  const std::vector<double> X = dense_copy(Xv);
  std::vector<double> y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) y[i] = at(Yv, i, 0);

  const bool ridge = rq.head != kZadHeadPls;
  std::vector<double> penalties;
  if (ridge) penalties.assign(alphas, alphas + rq.n_params);
  double penalty_scale = 1.0;
  if (rq.head == kZadHeadRidgeRelative) {
    // The scale comes from all rows before the folds are split, so each fold and the refit use
    // identical penalties. An alpha of 0.1 and a variance of 50 give a penalty of 5.
    penalty_scale = total_variance(X, n, p);
    for (double& a : penalties) a *= penalty_scale;
  }
  const bool pooled = rq.head == kZadHeadRidgePooled;
  const int32_t P = rq.n_params;
  // In fast mode the folds may screen different pairs, so they share one row of P scores that
  // rates the parameter alone.
  const int64_t pair_count = rq.fast ? 1 : int64_t{rq.n_branches} * rq.n_chains;
  result.cv_scores.assign(static_cast<size_t>(pair_count * P), 0.0);
  Buffers buf;
  std::vector<double>& train = buf.train;
  std::vector<double>& test = buf.test;
  Path& path = buf.path;

  for (int32_t f = 0; f < rq.n_folds; ++f) {
    std::vector<int64_t> train_rows, test_rows;
    // Each row goes to exactly one side, and both lists keep ascending row order.
    for (int64_t i = 0; i < n; ++i) (rq.fold_ids[i] == f ? test_rows : train_rows).push_back(i);
    // Each fold id needs at least one test row and must leave two rows for training; an unused id
    // fails the request.
    if (train_rows.size() < 2 || test_rows.empty()) return QMX_STATUS_INVALID_ARGUMENT;
    const auto n_train = static_cast<int64_t>(train_rows.size());
    const auto n_test = static_cast<int64_t>(test_rows.size());
    std::vector<double> X_train, X_test;
    zad::extract_rows(X, p, train_rows, X_train);
    zad::extract_rows(X, p, test_rows, X_test);
    std::vector<double> y_train(train_rows.size());
    for (size_t r = 0; r < train_rows.size(); ++r) y_train[r] = y[train_rows[r]];
    // The mean comes from the training rows only, so held-out targets do not enter the fit. It is
    // added back when the residuals are formed.
    const double y_mean = mean_of(y_train);
    for (double& v : y_train) v -= y_mean;

    std::vector<Branch> prepared;
    prepared.reserve(static_cast<size_t>(rq.n_branches));
    for (int32_t b = 0; b < rq.n_branches; ++b) {
      // Each branch is prepared once per fold and then shared by all chains.
      prepared.push_back(prepare(X_train, X_test, n_train, n_test, p, rq.branches[b]));
    }
    std::pair<int32_t, int32_t> screened{0, 0};
    // Screening receives the centred training targets; the test targets are not passed to it.
    if (rq.fast) screened = screen(ctx, prepared, y_train, n_train, p, rq.bank, rq.chain_offsets, rq.n_chains, rq.rank);

    // The caches are rebuilt for each fold because the training rows change, and each branch has
    // its own because its corrected spectra differ.
    std::vector<LVSECache> caches(static_cast<size_t>(rq.n_branches));
    SpectralEncoding encoder;
    for (int32_t b = 0; b < rq.n_branches; ++b) {
      for (int32_t c = 0; c < rq.n_chains; ++c) {
        if (rq.fast && std::make_pair(b, c) != screened) continue;
        // Scores are laid out by branch, then chain, then parameter. With 3 chains and P = 4,
        // branch 1 and chain 2 start at (3 + 2) * 4 = 20.
        double* scores = result.cv_scores.data() + (rq.fast ? 0 : (int64_t{b} * rq.n_chains + c) * P);
        const CarriedRounding carried = train_rounding(prepared[b]);
        transform_into(ctx, prepared[b].train, n_train, p, rq.bank, rq.chain_offsets, c, train, buf.spare, carried);
        transform_into(ctx, prepared[b].test, n_test, p, rq.bank, rq.chain_offsets, c, test, buf.spare,
                       test_rounding(prepared[b]));
        // An output that varies by no more than its rounding holds nothing to fit: every point
        // is the intercept alone.
        const bool only_rounding =
            holds_only_rounding(prepared[b].train, train, n_train, p, rq.bank, rq.chain_offsets, c, carried);
        int64_t width = p;
        if (!only_rounding && ends_with_encoding(rq.bank, rq.chain_offsets, c)) {
          const qmx_status_t s = fit_lvse(rq.bank, rq.chain_offsets, c, train, n_train, p, encoder, &caches[b]);
          if (s == QMX_STATUS_NUMERICAL_FAILURE || s == QMX_STATUS_CONVERGENCE_FAILED) {
            // Infinity survives the additions of later folds, so one failed fold rules the pair
            // out. In fast mode the row is shared, so it rules out all parameters. Other failures
            // go to require below instead of being scored.
            std::fill_n(scores, P, kInf);
            continue;
          }
          require(s);
          encode(encoder, train, n_train, buf.codes);
          encode(encoder, test, n_test, buf.codes);
          width = static_cast<int64_t>(encoder.fitted_components);
        }
        if (only_rounding) {
          // The full count makes each parameter receive the same intercept-only score instead of
          // infinity.
          path.count = P;
          buf.fitted.assign(static_cast<size_t>(n_test * P), 0.0);
        } else {
          const qmx_status_t s =
              ridge ? ridge_path(train, y_train, n_train, width, penalties.data(), P, path, buf.ridge)
                    : pls_path(ctx, train, y_train, n_train, width, P, path,
                               chain_carried_rounding(prepared[b].train_norm, p, rq.bank, rq.chain_offsets, c));
          if (s == QMX_STATUS_NUMERICAL_FAILURE) {
            // A count of zero sends all parameters of this pair to infinity below, and the search
            // goes on with the next pair.
            path.count = 0;
          } else {
            require(s);
          }
          path_predictions(test, n_test, width, path, buf.fitted, buf.scratch);
        }
        const std::vector<double>& fitted = buf.fitted;
        for (int32_t j = 0; j < P; ++j) {
          // A path may stop early: with P = 10 and 6 fitted points, parameters 6 to 9 are ruled
          // out.
          if (j >= path.count) {
            scores[j] = kInf;
            continue;
          }
          double sse = 0.0;
          for (int64_t i = 0; i < n_test; ++i) {
            // The stride of fitted is path.count, not P, since only the fitted points are stored.
            const double r = y_mean + fitted[i * path.count + j] - y[test_rows[i]];
            sse += r * r;
          }
          // The pooled head sums squared errors over all n rows and takes the root after the last
          // fold; the others average the RMSE of the folds. For two folds of 2 rows with errors 2
          // and 6, pooling gives sqrt(0.5 + 1.5) = 1.414 and averaging gives (1 + 1.732) / 2 =
          // 1.366.
          scores[j] += pooled ? sse / static_cast<double>(n)
                              : std::sqrt(sse / static_cast<double>(n_test)) / static_cast<double>(rq.n_folds);
        }
      }
    }
  }

  // The first strict minimum; a NaN never wins.
  if (pooled) {
    for (double& s : result.cv_scores) s = std::sqrt(s);
  }
  int64_t best = 0;
  double best_score = kInf;
  for (size_t i = 0; i < result.cv_scores.size(); ++i) {
    // Ties go to the lowest index, so to the earlier branch, then the earlier chain, then the
    // earlier parameter, which for PLS means fewer components.
    if (result.cv_scores[i] < best_score) {
      best_score = result.cv_scores[i];
      best = static_cast<int64_t>(i);
    }
  }
  // Reached with infinity when no candidate has a finite score.
  if (!std::isfinite(best_score)) return QMX_STATUS_NUMERICAL_FAILURE;
  // Reverses the score layout: with P = 4 and 3 chains, index 22 is parameter 2, chain 5 % 3 = 2
  // and branch 22 / 12 = 1. In fast mode the index is below P, so chain and branch come out as 0
  // and are replaced by the screening below.
  int32_t param = static_cast<int32_t>(best % P);
  int32_t chain = static_cast<int32_t>((best / P) % rq.n_chains);
  int32_t branch = static_cast<int32_t>(best / (int64_t{P} * rq.n_chains));

  // Refit on all rows.
  std::vector<double> yc(y);
  const double y_mean = mean_of(y);
  for (double& v : yc) v -= y_mean;
  const std::vector<double> none;
  Branch selected;
  if (rq.fast) {
    std::vector<Branch> prepared;
    prepared.reserve(static_cast<size_t>(rq.n_branches));
    for (int32_t b = 0; b < rq.n_branches; ++b) prepared.push_back(prepare(X, none, n, 0, p, rq.branches[b]));
    // Cross-validation settled only the parameter in fast mode, so the pair is chosen here from
    // all rows with the same screening as in the folds.
    std::tie(branch, chain) = screen(ctx, prepared, yc, n, p, rq.bank, rq.chain_offsets, rq.n_chains, rq.rank);
    selected = std::move(prepared[branch]);
  } else {
    selected = prepare(X, none, n, 0, p, rq.branches[branch]);
  }
  // Only the PLS fit takes this value, so ridge skips the computation.
  const double carried = ridge ? 0.0 : chain_carried_rounding(selected.train_norm, p, rq.bank, rq.chain_offsets, chain);
  const CarriedRounding rounding = train_rounding(selected);
  std::vector<double> Z;
  transform_into(ctx, selected.train, n, p, rq.bank, rq.chain_offsets, chain, Z, buf.spare, rounding);
  // An output that holds only its rounding is fitted as the intercept alone.
  const bool only_rounding = holds_only_rounding(selected.train, Z, n, p, rq.bank, rq.chain_offsets, chain, rounding);
  SpectralEncoding encoder;
  const bool encoded = !only_rounding && ends_with_encoding(rq.bank, rq.chain_offsets, chain);
  // These zeros remain when the output holds only rounding; folding them back leaves a model that
  // predicts the mean of y.
  std::vector<double> beta(static_cast<size_t>(p), 0.0);
  if (!only_rounding) {
    int64_t width = p;
    if (encoded) {
      // No cache is passed, as those of the folds belonged to other training rows.
      require(fit_lvse(rq.bank, rq.chain_offsets, chain, Z, n, p, encoder, nullptr));
      encode(encoder, Z, n, buf.codes);
      width = static_cast<int64_t>(encoder.fitted_components);
    }
    // Clears what the last fold left behind, so the count tested below belongs to this fit.
    path = Path{};
    int32_t point = 0;
    if (ridge) {
      // Only the chosen penalty is fitted, already scaled if relative, so its coefficients are
      // point 0 of the path.
      require(ridge_path(Z, yc, n, width, penalties.data() + param, 1, path));
    } else {
      // Parameter index 3 means 4 components: the path is fitted up to 4 and the last point, index
      // 3, is read.
      require(pls_path(ctx, Z, yc, n, width, param + 1, path, carried));
      point = param;
    }
    // The refit can stop before the chosen point; reading the coefficients would then run past the
    // end of the path.
    if (path.count <= point) return QMX_STATUS_NUMERICAL_FAILURE;
    beta.assign(path.coefficients.begin() + point * width, path.coefficients.begin() + (point + 1) * width);
  }

  double a = 0.0;
  beta = fold_back(ctx, std::move(beta), p, rq.bank, rq.chain_offsets, chain, encoded ? &encoder : nullptr, a);
  double shift = 0.0;
  // The branch mean was removed before the fit but is not subtracted at prediction, so its product
  // with beta moves into the intercept. With y_mean 10, a = -1 and a shift of 4 the stored
  // intercept is 5.
  for (int64_t j = 0; j < p; ++j) shift += selected.mean[j] * beta[j];
  result.state.reserve(static_cast<size_t>(2 * p + 2));
  // The order here is a contract with predict_zad_calibration. For p = 3, the mean is at 0-2, the
  // reference at 3-5, the intercept at 6 and the penalty scale at 7.
  result.state = selected.mean;
  result.state.insert(result.state.end(), selected.reference.begin(), selected.reference.end());
  result.state.push_back(y_mean + a - shift);
  result.state.push_back(penalty_scale);
  result.coefficients = std::move(beta);
  result.selected_branch_index = branch;
  result.selected_chain_index = chain;
  result.selected_parameter_index = param;
  // Candidates that failed along the way may have left a message in the context, which must not
  // accompany a successful fit.
  ctx.clear_error();
  return QMX_STATUS_OK;
}

}  // namespace

qmx_status_t fit_zad_calibration(Context& ctx, const qmx_matrix_view_t& X, const qmx_matrix_view_t& Y,
                                 const OperatorBank& bank, const int32_t* chain_offsets, int32_t n_chains,
                                 const int32_t* branches, int32_t n_branches, const int32_t* fold_ids,
                                 int32_t n_folds, int32_t head, bool fast, int32_t rank, const double* alphas,
                                 int32_t n_params, ZadCalibrationResult& result) {
  // Clearing first means that a refused request leaves no results of an earlier fit behind.
  result = ZadCalibrationResult{};
  if (const qmx_status_t s = check_request(X, Y, bank, chain_offsets, n_chains, branches, n_branches, n_folds, head,
                                           rank, alphas, n_params);
      s != QMX_STATUS_OK) {
    return s;
  }
  const Request rq{bank, chain_offsets, n_chains, branches, n_branches, fold_ids, n_folds, head, fast, rank, n_params};
  try {
    return run(ctx, X, Y, rq, alphas, result);
  } catch (const Failure& failure) {
    // Scores written before the failure may remain in result, so its contents count only when the
    // status is OK.
    return failure.status;
  }
}

qmx_status_t predict_zad_calibration(const qmx_matrix_view_t& X, int32_t branch, const double* coefficients,
                                     const double* state, const qmx_matrix_view_t& out) noexcept {
  if (validate_nonnull_view(X) != QMX_STATUS_OK || validate_nonnull_view(out) != QMX_STATUS_OK) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (X.dtype != QMX_DTYPE_F64 || out.dtype != QMX_DTYPE_F64) return QMX_STATUS_DTYPE_MISMATCH;
  const int64_t n = X.rows;
  const int64_t p = X.cols;
  // Unlike the fit, a wrong size or branch is reported here as a shape mismatch.
  if (p < 1 || out.rows != n || out.cols != 1 || static_cast<uint32_t>(branch) > kBranchMsc) {
    return QMX_STATUS_SHAPE_MISMATCH;
  }
  int64_t count = 0;
  size_t bytes = 0;
  if (!checked_mul(n, p, &count) || !checked_bytes(count, sizeof(double), &bytes)) return QMX_STATUS_INVALID_ARGUMENT;
  // The work below allocates and can throw; an exception leaving this noexcept function would end
  // the program, so it runs inside guarded.
  return guarded("predict_zad_calibration", [&] {
    const std::vector<double> Xd = dense_copy(X);
    if (!std::all_of(Xd.begin(), Xd.end(), [](double v) { return std::isfinite(v); })) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    // Only the reference half of the state is needed for the correction, because the mean is
    // already part of the intercept.
    const std::vector<double> corrected = branch_apply(Xd, n, p, branch, state + p);
    const double intercept = state[2 * p];
    for (int64_t i = 0; i < n; ++i) {
      const double* x = corrected.data() + i * p;
      double s = 0.0;
      for (int64_t j = 0; j < p; ++j) s += coefficients[j] * x[j];
      at(out, i, 0) = intercept + s;
    }
    // Finite in, finite out: X is finite here; the coefficients, the intercept and (MSC
    // branch only) the reference are the other values that reach a prediction.
    const qmx_matrix_view_t coefficient_row = rowmajor_f64_view(const_cast<double*>(coefficients), 1, p);
    // The view covers one cell, leaving out the penalty scale behind it, which does not enter a
    // prediction.
    const qmx_matrix_view_t intercept_cell = rowmajor_f64_view(const_cast<double*>(state + 2 * p), 1, 1);
    const qmx_matrix_view_t reference_row =
        rowmajor_f64_view(const_cast<double*>(state + p), 1, branch == kBranchMsc ? p : 0);
    return guard_finite_output(nullptr, "predict_zad_calibration", {&coefficient_row, &intercept_cell, &reference_row},
                               out);
  });
}

}  // namespace qmx::core
