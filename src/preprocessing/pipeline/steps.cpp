/*
 * Fits, applies and checks the single steps of a pipeline through one table indexed by operator
 * kind. A step's fit function learns what it needs from the matrix, leaves it in the state's lists
 * and writes the transformed rows for the next step; its apply function later reads the same lists
 * back. The table also says what shape each list must have, and check_fitted_step holds an entry
 * and its state to that before an export and during an import. Savitzky-Golay steps additionally
 * keep a kernel, shared between steps of equal parameters and counted against a byte limit.
 */
#include "preprocessing/pipeline/steps.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/fitted_scale.hpp"
#include "preprocessing/pipeline/operators.hpp"
#include "preprocessing/savitzky_golay.hpp"

namespace qmx::core::pipeline_ops {

namespace {

// A fitted state whose lists do not match the width cannot be applied; only a state built
// outside the fit, the import and the restore could be like that.
qmx_status_t unsupported(Context* ctx) {
  set_error(ctx, "fitted pipeline contains an unsupported operator");
  return QMX_STATUS_INTERNAL_ERROR;
}

bool has_width(const std::vector<double>& v, int64_t n) { return v.size() == static_cast<size_t>(n); }

// Stores the resolved parameters as doubles in the order the apply functions index them. The
// kRecorded rule resolves the entry again and compares exactly, so a change to this order or to
// how parameters resolve makes earlier buffers fail the check.
void record_params(const ResolvedParams& p, OperatorState& state) {
  state.array1.assign(p.recorded, p.recorded + p.recorded_count);
}

// --- identity -------------------------------------------------------------------------

qmx_status_t copy_rows(const double* X, int64_t rows, int64_t n, double* out) {
  std::copy(X, X + rows * n, out);
  return QMX_STATUS_OK;
}
// Learns nothing, but must still write `out`: every fit function delivers the transformed rows
// along with its state.
qmx_status_t fit_identity(const FitInput& in, OperatorState&, double* out) {
  return copy_rows(in.X, in.rows, in.n, out);
}
qmx_status_t apply_identity(Context*, const OperatorState&, const double* X, int64_t rows, int64_t n, double* out) {
  return copy_rows(X, rows, n, out);
}

// --- centring and scaling -------------------------------------------------------------

void center_scale(const double* X, int64_t rows, int64_t n, const double* means, const double* scales, double* out) {
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = X + r * n;
    double* o = out + r * n;
    // With x = 5, mean 3 and scale 2 the result is 1. Each element depends only on the one at the
    // same place, and a scale must not be 0.
    for (int64_t j = 0; j < n; ++j) o[j] = (x[j] - means[j]) / scales[j];
  }
}

// The three kinds share one body. Centring leaves the scales at 1, so the same loop serves it and
// its rule in the table can demand exact ones; the other two replace them, with the flag choosing
// Pareto scaling.
template <int Kind>
qmx_status_t fit_scaling(const FitInput& in, OperatorState& state, double* out) {
  state.array0.assign(static_cast<size_t>(in.n), 0.0);
  center_columns(in.X, in.rows, in.n, state.array0.data(), nullptr);
  state.array1.assign(static_cast<size_t>(in.n), 1.0);
  if (Kind != QMX_OPERATOR_CENTER) {
    fit_column_scale(in.X, state.array0.data(), in.rows, in.n, Kind == QMX_OPERATOR_PARETO, state.array1.data());
  }
  center_scale(in.X, in.rows, in.n, state.array0.data(), state.array1.data(), out);
  return QMX_STATUS_OK;
}
qmx_status_t apply_scaling(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                           double* out) {
  // The loop indexes both lists by raw pointer up to n, so a shorter list would be read past its
  // end.
  if (!has_width(s.array0, n) || !has_width(s.array1, n)) return unsupported(ctx);
  center_scale(X, rows, n, s.array0.data(), s.array1.data(), out);
  return QMX_STATUS_OK;
}

// --- SNV --------------------------------------------------------------------------------

qmx_status_t fit_snv(const FitInput& in, OperatorState&, double* out) {
  // SNV takes nothing from the fitting matrix, so fitting is the same call as applying and the
  // state's lists stay empty.
  return apply_snv(in.ctx, in.X, in.rows, in.n, out);
}
qmx_status_t apply_snv_state(Context* ctx, const OperatorState&, const double* X, int64_t rows, int64_t n,
                             double* out) {
  return apply_snv(ctx, X, rows, n, out);
}

// --- MSC and EMSC (reference = column means of the fitting matrix) --------------------------

qmx_status_t fit_msc(const FitInput& in, OperatorState& state, double* out) {
  state.array0.assign(static_cast<size_t>(in.n), 0.0);
  center_columns(in.X, in.rows, in.n, state.array0.data(), nullptr);
  // The fitting matrix goes through the same routine with the same reference as later matrices, so
  // fit and transform agree on equal rows.
  return apply_msc(in.ctx, in.X, state.array0.data(), in.rows, in.n, out);
}
qmx_status_t apply_msc_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                             double* out) {
  if (!has_width(s.array0, n)) return unsupported(ctx);
  return apply_msc(ctx, X, s.array0.data(), rows, n, out);
}

// Keeps two things: the reference spectrum in array0 and the degree as the first value of array1,
// where apply_emsc_state looks for it.
qmx_status_t fit_emsc(const FitInput& in, OperatorState& state, double* out) {
  state.array0.assign(static_cast<size_t>(in.n), 0.0);
  center_columns(in.X, in.rows, in.n, state.array0.data(), nullptr);
  record_params(in.params, state);
  return apply_emsc(in.ctx, in.X, state.array0.data(), in.rows, in.n, in.params.degree, out);
}
qmx_status_t apply_emsc_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                              double* out) {
  if (s.array1.empty()) {
    set_error(ctx, "fitted EMSC operator is missing its degree");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // Whole numbers are stored as doubles like everything else in a state and turned back here, 2.0
  // into 2. The emptiness test above has to come first, since this reads the first element.
  const int32_t degree = truncate_recorded(s.array1[0]);
  if (!has_width(s.array0, n) || degree < 0) return unsupported(ctx);
  return apply_emsc(ctx, X, s.array0.data(), rows, n, degree, out);
}

// --- detrend ------------------------------------------------------------------------------

qmx_status_t fit_detrend(const FitInput& in, OperatorState& state, double* out) {
  // Only the degree is kept; the polynomial is fitted anew to whatever rows are given, so nothing
  // depends on the width in the state's lists.
  record_params(in.params, state);
  return apply_detrend_poly(in.ctx, in.X, in.rows, in.n, in.params.degree, out);
}
qmx_status_t apply_detrend_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                                 double* out) {
  if (s.array1.empty()) {
    set_error(ctx, "fitted detrend operator is missing its degree");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  const int32_t degree = truncate_recorded(s.array1[0]);
  if (degree < 0) return unsupported(ctx);
  return apply_detrend_poly(ctx, X, rows, n, degree, out);
}

// Detrending with its design already made. Applying takes no context and returns no status, so
// whatever can fail has to happen in prepare_detrend. The design is held as shared and const,
// which keeps it alive for as long as the step exists.
class PreparedDetrend final : public PreparedStep {
 public:
  explicit PreparedDetrend(std::shared_ptr<const DetrendDesign> design) : design_(std::move(design)) {}
  void apply(const double* X, int64_t rows, double* out) const noexcept override {
    apply_detrend_design(*design_, X, rows, out);
  }
  bool bounds(double& limit, double& gain) const noexcept override { return detrend_bounds(*design_, limit, gain); }

 private:
  std::shared_ptr<const DetrendDesign> design_;
};

// Null means that there is no prepared form, either because the degree is missing or because the
// design could not be made. No message is set for it; apply_detrend_state is the path that reports
// a missing degree.
std::unique_ptr<const PreparedStep> prepare_detrend(const OperatorState& s, int64_t n) {
  if (s.array1.empty()) return nullptr;
  std::shared_ptr<const DetrendDesign> design = make_detrend_design(n, truncate_recorded(s.array1[0]));
  if (!design) return nullptr;
  return std::make_unique<PreparedDetrend>(std::move(design));
}

// --- Savitzky-Golay smoothing and derivative -------------------------------------------------

// The kernel an earlier step made for these parameters, or null.
const SavgolKernel* earlier_kernel(const SavGolParams& p, std::span<const OperatorState> earlier) {
  // The pointer returned leads into `earlier` and is good only while those states stay where they
  // are; kernel_for copies the shared pointer at once. States without a kernel, such as those of
  // other kinds, do not match and are passed over.
  for (const OperatorState& s : earlier) {
    if (savgol_kernel_matches(s.savgol, p)) return &s.savgol;
  }
  return nullptr;
}

// The kernel made at fit stays with the state, so a transform only applies it.
qmx_status_t fit_savgol(const FitInput& in, OperatorState& state, double* out) {
  // Serves both smoothing and the derivative, which differ only in their resolved parameters.
  record_params(in.params, state);
  const SavGolParams& p = in.params.savgol;
  // Tested before the kernel is made, so a matrix narrower than the window costs neither the work
  // nor any of the byte limit.
  if (const qmx_status_t s = check_savgol_width(in.ctx, in.n, p.window); s != QMX_STATUS_OK) return s;
  if (const qmx_status_t s = in.savgol_kernels.kernel_for(in.ctx, p, in.earlier, state.savgol);
      s != QMX_STATUS_OK) {
    return s;
  }
  return apply_savgol_kernel(in.ctx, *state.savgol, in.X, in.rows, in.n, out);
}

// The recorded parameters, or false when the state does not hold four of them.
bool recorded_savgol(const OperatorState& s, SavGolParams& p) {
  if (s.array1.size() != 4) return false;
  // The first three are whole numbers and the fourth stays a double, so the recipe's {11, 2, 0, 1}
  // becomes window 11, degree 2, derivative order 0 and 1.0.
  p = SavGolParams{truncate_recorded(s.array1[0]), truncate_recorded(s.array1[1]), truncate_recorded(s.array1[2]),
                   s.array1[3]};
  return true;
}

qmx_status_t apply_savgol_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                                double* out) {
  SavGolParams p;
  if (!recorded_savgol(s, p)) {
    set_error(ctx, "fitted Savitzky-Golay operator is missing parameters");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // A state whose kernel is missing or no longer matches its parameters still filters
  // right, by making one for this call.
  if (!savgol_kernel_matches(s.savgol, p)) return apply_savgol(ctx, X, rows, n, p, out);
  return apply_savgol_kernel(ctx, *s.savgol, X, rows, n, out);
}

// --- Norris-Williams ---------------------------------------------------------------------------

qmx_status_t fit_norris_williams(const FitInput& in, OperatorState& state, double* out) {
  record_params(in.params, state);
  // This routine takes no context, unlike its neighbours, so a failure inside it comes back as a
  // bare status.
  return apply_norris_williams(in.X, in.rows, in.n, in.params.norris_williams, out);
}
qmx_status_t apply_norris_williams_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows,
                                         int64_t n, double* out) {
  if (s.array1.size() != 3) {
    set_error(ctx, "fitted Norris-Williams operator is missing parameters");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  const NorrisWilliamsParams p{truncate_recorded(s.array1[0]), truncate_recorded(s.array1[1]),
                               truncate_recorded(s.array1[2])};
  // The kernel length is bounded by the parameter rules; anything else was never fitted.
  if (p.segment < 1 || p.segment > 101 || p.gap < 1 || p.gap > 101 || p.derivative_order < 1 ||
      p.derivative_order > 4) {
    return unsupported(ctx);
  }
  return apply_norris_williams(X, rows, n, p, out);
}

// --- AsLS --------------------------------------------------------------------------------------

qmx_status_t fit_asls(const FitInput& in, OperatorState& state, double* out) {
  record_params(in.params, state);
  return apply_asls(in.ctx, in.X, in.rows, in.n, in.params.asls, out);
}
qmx_status_t apply_asls_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                              double* out) {
  if (s.array1.size() != 3) {
    set_error(ctx, "fitted ASLS operator is missing parameters");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // Only the third value is a whole number; the first two are used exactly as recorded.
  const AslsParams p{s.array1[0], s.array1[1], truncate_recorded(s.array1[2])};
  return apply_asls(ctx, X, rows, n, p, out);
}

// --- OSC and EPO -------------------------------------------------------------------------------

qmx_status_t fit_osc_step(const FitInput& in, OperatorState& state, double* out) {
  // The three lists are filled by fit_osc itself, and the table expects each to have one value per
  // column. No parameters are recorded: applying needs the lists alone.
  return fit_osc(in.ctx, in.X, in.Y, in.rows, in.n, in.q, in.params.projection, state.array0, state.array1,
                 state.array2, out);
}
qmx_status_t apply_osc_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                             double* out) {
  return apply_osc_filter(ctx, X, rows, n, s.array0, s.array1, s.array2, out);
}

qmx_status_t fit_epo_step(const FitInput& in, OperatorState& state, double* out) {
  // Works like the OSC step with two lists; array2 stays empty, as the table requires.
  return fit_epo(in.ctx, in.X, in.Y, in.rows, in.n, in.q, in.params.projection, state.array0, state.array1, out);
}
qmx_status_t apply_epo_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                             double* out) {
  return apply_epo_filter(ctx, X, rows, n, s.array0, s.array1, out);
}

// --- wavelet denoising -------------------------------------------------------------------------

qmx_status_t fit_wavelet(const FitInput& in, OperatorState& state, double* out) {
  record_params(in.params, state);
  return apply_wavelet_denoise(in.ctx, in.X, in.rows, in.n, in.params.wavelet, out);
}
qmx_status_t apply_wavelet_state(Context* ctx, const OperatorState& s, const double* X, int64_t rows, int64_t n,
                                 double* out) {
  if (s.array1.size() != 2) {
    set_error(ctx, "fitted wavelet denoise operator is missing parameters");
    return QMX_STATUS_INTERNAL_ERROR;
  }
  // The level count is whole and the second value stays a double. Only a negative count is turned
  // away here; the upper bound for the width is tested in well_formed_step.
  const WaveletParams p{truncate_recorded(s.array1[0]), s.array1[1]};
  if (p.levels < 0) return unsupported(ctx);
  return apply_wavelet_denoise(ctx, X, rows, n, p, out);
}

using R = ArrayRule;

// A row's position is its operator kind, so the rows must follow the numbering of the kinds. The
// columns are the fit and apply functions, the rules for array0 to array2, whether the step needs
// Y, and the optional maker of a prepared step. The two equal rows are Savitzky-Golay smoothing
// and derivative. The assertion below notices a missing row but not two that changed places.
constexpr OperatorRule kRules[] = {
    {fit_identity, apply_identity, R::kEmpty, R::kEmpty, R::kEmpty, false, nullptr},
    {fit_scaling<QMX_OPERATOR_CENTER>, apply_scaling, R::kWidth, R::kOnes, R::kEmpty, false, nullptr},
    {fit_scaling<QMX_OPERATOR_AUTOSCALE>, apply_scaling, R::kWidth, R::kScales, R::kEmpty, false, nullptr},
    {fit_scaling<QMX_OPERATOR_PARETO>, apply_scaling, R::kWidth, R::kScales, R::kEmpty, false, nullptr},
    {fit_snv, apply_snv_state, R::kEmpty, R::kEmpty, R::kEmpty, false, nullptr},
    {fit_msc, apply_msc_state, R::kWidth, R::kEmpty, R::kEmpty, false, nullptr},
    {fit_emsc, apply_emsc_state, R::kWidth, R::kRecorded, R::kEmpty, false, nullptr},
    {fit_detrend, apply_detrend_state, R::kEmpty, R::kRecorded, R::kEmpty, false, prepare_detrend},
    {fit_savgol, apply_savgol_state, R::kEmpty, R::kRecorded, R::kEmpty, false, nullptr},
    {fit_savgol, apply_savgol_state, R::kEmpty, R::kRecorded, R::kEmpty, false, nullptr},
    {fit_norris_williams, apply_norris_williams_state, R::kEmpty, R::kRecorded, R::kEmpty, false, nullptr},
    {fit_asls, apply_asls_state, R::kEmpty, R::kRecorded, R::kEmpty, false, nullptr},
    {fit_osc_step, apply_osc_state, R::kWidth, R::kWidth, R::kWidth, true, nullptr},
    {fit_epo_step, apply_epo_state, R::kWidth, R::kWidth, R::kEmpty, true, nullptr},
    {fit_wavelet, apply_wavelet_state, R::kEmpty, R::kRecorded, R::kEmpty, false, nullptr},
};
static_assert(sizeof kRules / sizeof kRules[0] == kMaxFittedKind + 1);

// A fitted scale is 1, a sample standard deviation or its square root: never below
// kSmallestFittedScale (2^-537).
bool is_fitted_scale(double x) { return at_least_smallest_fitted_scale(x); }

// An empty list passes, which is right for the many steps that leave lists unused.
bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

bool matches(const std::vector<double>& v, ArrayRule rule, int64_t n, const ResolvedParams& p) {
  switch (rule) {
    case ArrayRule::kEmpty:
      return v.empty();
    case ArrayRule::kWidth:
      return has_width(v, n);
    case ArrayRule::kOnes:
      // Centring divides by these, so anything but exact ones would make it scale as well.
      return has_width(v, n) && std::all_of(v.begin(), v.end(), [](double x) { return x == 1.0; });
    case ArrayRule::kScales:
      return has_width(v, n) && std::all_of(v.begin(), v.end(), is_fitted_scale);
    case ArrayRule::kRecorded:
      // The lengths are compared first, so std::equal reads no further than the recorded values.
      // The comparison is exact: the state's numbers came from the same resolving of the same
      // entry.
      return v.size() == static_cast<size_t>(p.recorded_count) && std::equal(v.begin(), v.end(), p.recorded);
  }
  return false;
}

// ceil(log2 n); 0 for n = 1.
int32_t ceil_log2(int64_t n) {
  // For n = 100 the powers run up to 64, still below 100, then 128 stops the loop at 7. For n =
  // 128 the answer is also 7, and for the largest importable width, 1000000, it is 20.
  int32_t levels = 0;
  while ((int64_t{1} << levels) < n) ++levels;
  return levels;
}

// The consistent-step test short of the weight routine's reach for a Savitzky-Golay degree;
// `p` receives the resolved parameters.
bool well_formed_step(const OperatorEntry& entry, const OperatorState& state, int64_t n, ResolvedParams& p) {
  // Entry and state are stored side by side, so their kind and width must agree before either is
  // used to judge the other.
  if (entry.kind != state.kind || state.n_features != n || entry.params.size() > 4) return false;
  if (!all_finite(entry.params) || !all_finite(state.array0) || !all_finite(state.array1) ||
      !all_finite(state.array2)) {
    return false;
  }
  // An unknown kind has no row in the table and fails here, before its rules are read.
  const OperatorRule* rule = operator_rule(entry.kind);
  if (rule == nullptr) return false;
  // Resolved without a context, because the callers word their own message. This must precede the
  // list rules, which compare array1 with the values resolved here.
  if (resolve_param_rules(nullptr, entry, p) != QMX_STATUS_OK) return false;
  if (!matches(state.array0, rule->array0, n, p) || !matches(state.array1, rule->array1, n, p) ||
      !matches(state.array2, rule->array2, n, p)) {
    return false;
  }
  // What the list rules cannot express is the smallest width of a kind: a window of 11 needs 11
  // columns, AsLS needs 3 and MSC 2. For wavelets the width bounds the levels, so 100 columns
  // allow at most 7.
  switch (entry.kind) {
    case QMX_OPERATOR_MSC:
      return n >= 2;
    case QMX_OPERATOR_SAVGOL_SMOOTH:
    case QMX_OPERATOR_SAVGOL_DERIVATIVE:
      return n >= p.savgol.window;
    case QMX_OPERATOR_ASLS:
      return n >= 3;
    case QMX_OPERATOR_WAVELET_DENOISE:
      return p.wavelet.levels <= ceil_log2(n);
    default:
      return true;
  }
}

}  // namespace

const OperatorRule* operator_rule(int32_t kind) noexcept {
  // The cast turns a negative kind into a huge number, so one comparison rejects both ends of the
  // range. The pointer returned leads into a constant table and never expires.
  if (static_cast<uint32_t>(kind) > static_cast<uint32_t>(kMaxFittedKind)) return nullptr;
  return &kRules[kind];
}

// A Savitzky-Golay state without a matching kernel answers false because apply_savgol_state would
// then make one on every call, which means once for each block of rows. Every other known kind
// answers true.
bool applies_by_blocks(const OperatorState& state) noexcept {
  if (operator_rule(state.kind) == nullptr) return false;
  if (state.kind != QMX_OPERATOR_SAVGOL_SMOOTH && state.kind != QMX_OPERATOR_SAVGOL_DERIVATIVE) return true;
  SavGolParams p;
  return recorded_savgol(state, p) && savgol_kernel_matches(state.savgol, p);
}

// Without a context the default limit applies, so a missing context does not lift the bound.
uint64_t state_size_limit(const Context* ctx) noexcept {
  return ctx != nullptr ? ctx->max_state_bytes : Context::kDefaultMaxStateBytes;
}

qmx_status_t SavgolKernels::kernel_for(Context* ctx, const SavGolParams& p, std::span<const OperatorState> earlier,
                                       SavgolKernel& kernel) {
  // A shared kernel adds nothing to the bytes held: two smoothing steps with window 11 and degree
  // 2 are charged once.
  if (const SavgolKernel* made = earlier_kernel(p, earlier)) {
    kernel = *made;
    return QMX_STATUS_OK;
  }
  constexpr int32_t kInterp = 4;
  const auto peak =
      static_cast<uint64_t>(qmx::pp::savgol_state_bytes(p.window, p.poly_degree, p.derivative_order, kInterp));
  // Written as a subtraction so that a large sum cannot wrap; the first test keeps the subtraction
  // itself from going below 0. With a limit of 1000 and 700 held, a peak of 300 passes and one of
  // 400 is refused, since 700 is more than 600.
  if (peak > limit_ || held_ > limit_ - peak) {
    set_error(ctx, "QMXP Savitzky-Golay kernels exceed the state size limit");
    // The status is set by whoever made this object, because passing the limit is an invalid
    // argument in a fit but a corrupt buffer in an import.
    return past_limit_;
  }
  if (const qmx_status_t s = make_savgol_kernel(ctx, p, kernel); s != QMX_STATUS_OK) return s;
  // The test above uses the peak while the kernel is made, but only the bytes it keeps are added,
  // and only after it was made.
  held_ += static_cast<uint64_t>(qmx::pp::savgol_state_kept_bytes(*kernel));
  return QMX_STATUS_OK;
}

// Goes through the states in order so that each can take over a kernel given to an earlier one in
// this same pass. A state without four recorded parameters is skipped and reports that when it is
// applied. After a failure the kernels already made stay in place.
qmx_status_t build_savgol_kernels(Context* ctx, std::vector<OperatorState>& states, SavgolKernels& kernels) {
  for (size_t i = 0; i < states.size(); ++i) {
    OperatorState& state = states[i];
    SavGolParams p;
    if ((state.kind != QMX_OPERATOR_SAVGOL_SMOOTH && state.kind != QMX_OPERATOR_SAVGOL_DERIVATIVE) ||
        !recorded_savgol(state, p) || savgol_kernel_matches(state.savgol, p)) {
      continue;
    }
    // Covers the states before this one and is empty for the first. The vector is not resized
    // during the loop, so the span stays valid.
    const std::span<const OperatorState> earlier(states.data(), i);
    if (const qmx_status_t s = kernels.kernel_for(ctx, p, earlier, state.savgol); s != QMX_STATUS_OK) return s;
  }
  return QMX_STATUS_OK;
}

// Exists for the import's message, which names the list. In the present table only array1 of
// autoscaling and Pareto scaling has the scale rule. A wrong length is not noticed here but by the
// width test in matches.
const char* list_with_unfitted_scale(const OperatorState& state) noexcept {
  const OperatorRule* rule = operator_rule(state.kind);
  if (rule == nullptr) return nullptr;
  const std::pair<ArrayRule, const std::vector<double>*> lists[] = {
      {rule->array0, &state.array0}, {rule->array1, &state.array1}, {rule->array2, &state.array2}};
  constexpr const char* kNames[] = {"array0", "array1", "array2"};
  for (size_t k = 0; k < 3; ++k) {
    const auto& [list_rule, list] = lists[k];
    if (list_rule == ArrayRule::kScales && !std::all_of(list->begin(), list->end(), is_fitted_scale)) {
      return kNames[k];
    }
  }
  return nullptr;
}

// Keeps two verdicts apart. An inconsistent step answers corrupt and sets no message even with a
// context; a consistent one gets the status of the degree check, which receives the context. The
// import relies on the difference to go on reading after a refusal, while serialized_size treats
// both as not exportable.
qmx_status_t check_fitted_step(Context* ctx, const OperatorEntry& entry, const OperatorState& state, int64_t n) {
  ResolvedParams p;
  if (!well_formed_step(entry, state, n, p)) return QMX_STATUS_CORRUPT_BUFFER;
  return check_savgol_reach(ctx, entry.kind, p);
}

}  // namespace qmx::core::pipeline_ops
