/*
 * Turns the plain list of doubles given for one operator into typed settings, or refuses it with a
 * message. resolve_params calls resolve_param_rules, which fills in the defaults, hands a
 * non-empty list to the resolver for that kind and, on success, flattens the settings back into
 * doubles for the fitted state; the Savitzky-Golay reach check runs last. Lists are positional and
 * never merged with defaults: apart from the optional trailing delta, a non-empty list must give
 * every value. A refusal can leave the record partly overwritten, so read it only after
 * QMX_STATUS_OK.
 */
#include "preprocessing/pipeline/params.hpp"

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "numerics/savgol_weights.hpp"

namespace qmx::core::pipeline_ops {

namespace {

// An integer-valued parameter: finite, within 1e-12 of its rounded value, and that
// rounded value inside [lo, hi].
bool read_integer(Context* ctx, double value, const char* label, int lo, int hi, int32_t& out) {
  // NaN and infinities drop through to the same refusal as fractions and values out of range, so
  // callers get one message for all of them.
  if (std::isfinite(value)) {
    const double rounded = std::round(value);
    // The tolerance absorbs rounding noise: 11.0000000000001 is about 1e-13 off and reads as 11,
    // while 10.5 is refused. The range is tested on the double, before the cast, because
    // converting a double outside the int32 range is undefined.
    if (std::fabs(value - rounded) <= 1e-12 && rounded >= lo && rounded <= hi) {
      out = static_cast<int32_t>(rounded);
      return true;
    }
  }
  set_errorf(ctx, "%s must be an integer in [%d, %d]", label, lo, hi);
  return false;
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

qmx_status_t refuse(Context* ctx, const char* msg) {
  set_error(ctx, msg);
  return QMX_STATUS_INVALID_ARGUMENT;
}

// The array holds four values and nothing here checks the length, so a list passed in must not
// exceed four; the Savitzky-Golay one fills it exactly.
void record(ResolvedParams& out, std::initializer_list<double> values) {
  out.recorded_count = 0;
  for (double v : values) out.recorded[out.recorded_count++] = v;
}

// The order within each list is the order the user's list has, so position alone identifies a
// value. Savitzky-Golay smoothing also records its derivative order 0 and delta 1, which its own
// two-value list cannot carry.
void record_kind(int32_t kind, ResolvedParams& out) {
  switch (kind) {
    case QMX_OPERATOR_EMSC:
    case QMX_OPERATOR_DETREND:
      record(out, {static_cast<double>(out.degree)});
      break;
    case QMX_OPERATOR_SAVGOL_SMOOTH:
    case QMX_OPERATOR_SAVGOL_DERIVATIVE:
      record(out, {static_cast<double>(out.savgol.window), static_cast<double>(out.savgol.poly_degree),
                   static_cast<double>(out.savgol.derivative_order), out.savgol.delta});
      break;
    case QMX_OPERATOR_NORRIS_WILLIAMS:
      record(out, {static_cast<double>(out.norris_williams.segment), static_cast<double>(out.norris_williams.gap),
                   static_cast<double>(out.norris_williams.derivative_order)});
      break;
    case QMX_OPERATOR_ASLS:
      record(out, {out.asls.lambda, out.asls.asymmetry, static_cast<double>(out.asls.iterations)});
      break;
    case QMX_OPERATOR_WAVELET_DENOISE:
      record(out, {static_cast<double>(out.wavelet.levels), out.wavelet.threshold});
      break;
    default:
      // OSC and EPO land here too: their max_iter and tol are resolved but not recorded.
      out.recorded_count = 0;
      break;
  }
}

// The defaults of each kind (an empty list).
void set_defaults(int32_t kind, ResolvedParams& out) {
  // Resetting the whole record first keeps values from an earlier resolve out of this one; the
  // lines below change only what differs from the member initialisers.
  out = ResolvedParams{};
  if (kind == QMX_OPERATOR_EMSC) out.degree = 2;
  if (kind == QMX_OPERATOR_DETREND) out.degree = 1;
  if (kind == QMX_OPERATOR_SAVGOL_DERIVATIVE) out.savgol.derivative_order = 1;
}

qmx_status_t resolve_savgol(Context* ctx, const std::vector<double>& p, bool derivative, SavGolParams& out) {
  if (!derivative && p.size() != 2) {
    return refuse(ctx, "Savitzky-Golay smooth expects zero params or window/poly_degree");
  }
  if (derivative && p.size() != 3 && p.size() != 4) {
    return refuse(ctx, "Savitzky-Golay derivative expects zero params or window/poly_degree/derivative_order[/delta]");
  }
  // These ranges only bound each value alone. Window 10 or degree 500 with window 11 gets through
  // here and is refused by validate_savgol_params at the end.
  if (!read_integer(ctx, p[0], "Savitzky-Golay window length", 3, 501, out.window) ||
      !read_integer(ctx, p[1], "Savitzky-Golay polynomial degree", 0, 500, out.poly_degree)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Reset because the derivative kind arrives with a default order of 1; delta stays 1 when a
  // derivative list has only three values.
  out.derivative_order = 0;
  out.delta = 1.0;
  if (derivative) {
    // Order 0 is refused here although validate_savgol_params accepts it, since there it stands
    // for smoothing.
    if (!read_integer(ctx, p[2], "Savitzky-Golay derivative order", 1, 2, out.derivative_order)) {
      return QMX_STATUS_INVALID_ARGUMENT;
    }
    if (p.size() == 4) out.delta = p[3];
  }
  return validate_savgol_params(ctx, out);
}

qmx_status_t resolve_norris_williams(Context* ctx, const std::vector<double>& p, NorrisWilliamsParams& out) {
  if (p.size() != 3) return refuse(ctx, "Norris-Williams expects zero params or segment/gap/derivative_order");
  if (!read_integer(ctx, p[0], "Norris-Williams segment size", 1, 101, out.segment) ||
      !read_integer(ctx, p[1], "Norris-Williams gap size", 1, 101, out.gap) ||
      !read_integer(ctx, p[2], "Norris-Williams derivative order", 1, 4, out.derivative_order)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (out.segment % 2 == 0) return refuse(ctx, "Norris-Williams segment size must be an odd integer in [1, 101]");
  if (out.gap % 2 == 0) return refuse(ctx, "Norris-Williams gap size must be an odd integer in [1, 101]");
  // Counts derivative_order gaps between derivative_order + 1 segments. Segment 5, gap 3, order 1
  // gives 3 + 10 = 13; segment and gap 101 with order 2 give 202 + 303 = 505, which is refused.
  // The ranges above cap the sum at 909, so it cannot overflow.
  const int32_t length = out.gap * out.derivative_order + out.segment * (out.derivative_order + 1);
  if (length > 501) return refuse(ctx, "Norris-Williams filter length must not exceed 501");
  return QMX_STATUS_OK;
}

qmx_status_t resolve_asls(Context* ctx, const std::vector<double>& p, AslsParams& out) {
  if (p.size() != 3) return refuse(ctx, "ASLS baseline expects zero params or lambda/asymmetry/iterations");
  if (!finite_positive(p[0])) return refuse(ctx, "ASLS lambda must be finite and positive");
  // Both ends are excluded, so 0 and 1 themselves are refused.
  if (!(std::isfinite(p[1]) && p[1] > 0.0 && p[1] < 1.0)) return refuse(ctx, "ASLS asymmetry must be finite and in (0, 1)");
  out.lambda = p[0];
  out.asymmetry = p[1];
  if (!read_integer(ctx, p[2], "ASLS iteration count", 1, 100, out.iterations)) return QMX_STATUS_INVALID_ARGUMENT;
  return QMX_STATUS_OK;
}

// The flag only picks the wording of the messages; both kinds share the same limits.
qmx_status_t resolve_projection(Context* ctx, const std::vector<double>& p, bool osc, ProjectionParams& out) {
  if (p.size() != 2) {
    return refuse(ctx, osc ? "OSC expects zero params or max_iter/tol" : "EPO expects zero params or max_iter/tol");
  }
  if (!read_integer(ctx, p[0], osc ? "OSC max_iter" : "EPO max_iter", 1, 1000, out.max_iter)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  if (!finite_positive(p[1])) {
    return refuse(ctx, osc ? "OSC tol must be finite and positive" : "EPO tol must be finite and positive");
  }
  out.tol = p[1];
  return QMX_STATUS_OK;
}

qmx_status_t resolve_wavelet(Context* ctx, const std::vector<double>& p, WaveletParams& out) {
  if (p.size() != 2) return refuse(ctx, "wavelet denoise expects zero params or levels/threshold");
  // Zero levels and a zero threshold are both accepted. The level count is not compared with the
  // row length here, as the number of columns is not known at this point.
  if (!read_integer(ctx, p[0], "wavelet denoise levels", 0, 20, out.levels)) return QMX_STATUS_INVALID_ARGUMENT;
  if (!(std::isfinite(p[1]) && p[1] >= 0.0)) {
    return refuse(ctx, "wavelet denoise threshold must be finite and non-negative");
  }
  out.threshold = p[1];
  return QMX_STATUS_OK;
}

qmx_status_t resolve_degree(Context* ctx, const std::vector<double>& p, bool emsc, int32_t& degree) {
  if (p.size() != 1) {
    return refuse(ctx, emsc ? "EMSC expects zero params or one polynomial degree param"
                            : "detrend polynomial expects zero params or one degree param");
  }
  if (!read_integer(ctx, p[0], emsc ? "EMSC polynomial degree" : "detrend polynomial degree", 0, 5, degree)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  return QMX_STATUS_OK;
}

// Names of the kinds that take no parameters, for their refusal message.
constexpr const char* kParameterlessNames[] = {"identity", "center", "autoscale", "pareto scale", "SNV", "MSC"};

}  // namespace

qmx_status_t validate_savgol_params(Context* ctx, const SavGolParams& p) {
  // The range is tested again because this function is also declared in the header, so its
  // argument need not have come through read_integer.
  if (p.window < 3 || p.window > 501 || p.window % 2 == 0) {
    return refuse(ctx, "Savitzky-Golay window length must be an odd integer in [3, 501]");
  }
  // A window of w points determines a polynomial of degree w - 1 at most: window 11 allows degree
  // 10 but not 11.
  if (p.poly_degree < 0 || p.poly_degree >= p.window) {
    return refuse(ctx, "Savitzky-Golay polynomial degree must be non-negative and smaller than the window length");
  }
  if (p.derivative_order < 0 || p.derivative_order > 2) {
    return refuse(ctx, "Savitzky-Golay derivative order must be 0, 1 or 2");
  }
  // Differentiating a polynomial more times than its degree gives zero everywhere, so degree 1
  // with order 2 is refused.
  if (p.derivative_order > p.poly_degree) {
    return refuse(ctx, "Savitzky-Golay derivative order must not exceed polynomial degree");
  }
  if (!finite_positive(p.delta)) return refuse(ctx, "Savitzky-Golay delta must be finite and positive");
  return QMX_STATUS_OK;
}

qmx_status_t check_savgol_reach(Context* ctx, int32_t kind, const ResolvedParams& p) {
  if (kind != QMX_OPERATOR_SAVGOL_SMOOTH && kind != QMX_OPERATOR_SAVGOL_DERIVATIVE) return QMX_STATUS_OK;
  return qmx::numerics::check_savgol_degree(ctx, "", p.savgol.window, p.savgol.poly_degree);
}

qmx_status_t resolve_params(Context* ctx, const OperatorEntry& entry, ResolvedParams& out) {
  const qmx_status_t status = resolve_param_rules(ctx, entry, out);
  // The reach check also covers default settings, and runs only once the plain rules hold, so
  // their messages take precedence.
  return status != QMX_STATUS_OK ? status : check_savgol_reach(ctx, entry.kind, out);
}

qmx_status_t resolve_param_rules(Context* ctx, const OperatorEntry& entry, ResolvedParams& out) {
  const int32_t kind = entry.kind;
  set_defaults(kind, out);
  const std::vector<double>& p = entry.params;
  qmx_status_t status = QMX_STATUS_OK;
  if (!p.empty()) {
    switch (kind) {
      case QMX_OPERATOR_IDENTITY:
      case QMX_OPERATOR_CENTER:
      case QMX_OPERATOR_AUTOSCALE:
      case QMX_OPERATOR_PARETO:
      case QMX_OPERATOR_SNV:
      case QMX_OPERATOR_MSC:
        // The kind itself is the index, so these six constants must keep the values 0 to 5 in the
        // order of the name table.
        set_errorf(ctx, "%s does not accept parameters in this release", kParameterlessNames[kind]);
        status = QMX_STATUS_INVALID_ARGUMENT;
        break;
      case QMX_OPERATOR_EMSC:
      case QMX_OPERATOR_DETREND:
        status = resolve_degree(ctx, p, kind == QMX_OPERATOR_EMSC, out.degree);
        break;
      case QMX_OPERATOR_SAVGOL_SMOOTH:
      case QMX_OPERATOR_SAVGOL_DERIVATIVE:
        status = resolve_savgol(ctx, p, kind == QMX_OPERATOR_SAVGOL_DERIVATIVE, out.savgol);
        break;
      case QMX_OPERATOR_NORRIS_WILLIAMS:
        status = resolve_norris_williams(ctx, p, out.norris_williams);
        break;
      case QMX_OPERATOR_ASLS:
        status = resolve_asls(ctx, p, out.asls);
        break;
      case QMX_OPERATOR_OSC:
      case QMX_OPERATOR_EPO:
        status = resolve_projection(ctx, p, kind == QMX_OPERATOR_OSC, out.projection);
        break;
      case QMX_OPERATOR_WAVELET_DENOISE:
        status = resolve_wavelet(ctx, p, out.wavelet);
        break;
      // A kind without a case keeps its defaults and ignores its list, still with an OK status;
      // the pipeline's fit then refuses it if it has no operator rule.
      default:
        break;
    }
  }
  // Runs for defaults as well, so a state records the values in effect even when the user gave
  // none. After a refusal recorded_count is still 0 from set_defaults.
  if (status == QMX_STATUS_OK) record_kind(kind, out);
  return status;
}

}  // namespace qmx::core::pipeline_ops
