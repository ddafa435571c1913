// Every registry row on the same data in other units. For each row, each data set and each
// input that scales (X with its new rows and target domain, or y), the row runs at c = 1, 2
// and 1/2, which give every part of its answer a power of c (its degree: the power of two
// between its values, to 1e-9); then at each factor c of the sweep its answer must be the
// answer at 1 times c^degree (relative deviation at most 1e-6 of the part's largest expected
// magnitude), with indices, labels and masks unchanged.
//
// A row lands in one class per data set and input:
//   same       every factor gives the scaled answer
//   wrong      a factor answers 0 with another answer (or c = 2 shows no degree)
//   refusal    a factor fails where c = 1 succeeds
//   parameter  wrong or refused, and the row takes a parameter in data units (its header
//              says so): the answer depends on the data's units by the caller's choice
//   nonlinear  wrong, and the answer is by definition no power of the data's scale (a
//              logarithm of the values, a test of their range)
//   rounding   exact at every power of two and off only at other factors, where the scaled
//              data are rounded, while a one-ulp nudge of the data, or units within a
//              millionth of their own, already move the answer beyond the tolerance: the
//              answer is decided by rounding (an ill-conditioned system, a near-tie, an
//              iteration that may stop anywhere within its tolerance), not by a constant in
//              absolute units
//   fails      c = 1 itself fails on this data (the row's inputs or settings do not fit)
//
// The regression metrics scale X (predictions) and y (references) together.
//
// With --column j, the sweep instead scales column j of X alone (in the new rows and target
// domain too) by 1e+-9, 2^+-30 and 1e+-16, one quantity in units of its own: each element of
// the answer must be the answer at 1 scaled to its own degree in that factor, found at 2 and
// 1/2 (predictions unchanged, that column's coefficient divided by the factor), in the
// classes above, but for a row whose answer at 2 already has no degree, which weighs X's
// columns by their size (does not scale them):
//   moved      the answer follows the column's units by definition (at 2 already, or at an exact
//              2^+-30); the row must still fit
//   precision  it refuses with status 7 only with the column 1e+-16 times the rest, where one
//              side lies within the other's rounding: no component of it is carried
//
// With --constant, a column at one level (0.1, 0.3, 298.15, 1e-3, 1e-6, 101.325, 1e9, 0, 1)
// joins X, the new rows and the target domain, and every answer must be the answer on the
// data without it (relative 1e-8). In the parts that follow X's columns (coefficients,
// per-column scores, transformed columns, selected indices) the column's own entries are left
// free: such a part has one more row or column with the column than without it, or lists its
// index (see as_without). With --offset [j], column j (by default the middle one) is moved
// by v = 1e5 .. 1e9 (A) and the answer must be the answer on A0, A with column j - v: the
// same doubles without the offset, within 1e-7 + 200 v eps / the column's spread (its range
// over the training rows), what centring rounds off it. The classes above (wrong, refusal,
// parameter, nonlinear, rounding, fails) keep their meaning; these modes add uncentred,
// presence, fixed and definition (see level_one).
//
// With --range, it instead finds how far each row keeps its units: X, or y, times 2^k for k
// stepping outward from 0 (by 16, or --step s) to where the scaled inputs leave the normal
// doubles, and prints per row the widest interval [2^lo, 2^hi] around 1 over which every
// answer is the scaled one (relative 1e-9, or --tol t) or a refusal with status 7, with what
// the row answers just beyond it; then the interval common to every row whose answer is to
// scale (see reach).
//
// With --digest, it instead prints for each row and data set the status at c = 1 and an
// FNV-1a 64 digest of the bits of every answer: two builds that print the same lines give
// the same answers bit for bit on these data.
//
// Usage: units_sweep [-j threads] [-v] [--column j | --constant | --offset [j] | --digest |
//                    --range [--step s] [--tol t]]
//                    [substring of a method id]
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/units_rows.hpp"

namespace {

using units_rows::Outcome;
using units_rows::Run;
using units_rows::Setting;

// Settings a row needs on these data sets (required parameters, or counts the small set
// cannot hold); every other row runs at its defaults.
const std::map<std::string, Run>& overrides() {
  using units_rows::list;
  static const std::map<std::string, Run> table = {
      {"models.multiblock.on_pls", {"", {list("n_unique_per_block", {1, 1})}}},
      {"models.multiblock.so_pls", {"", {list("n_components_per_block", {2, 2})}}},
      {"models.specialized.tensor_pls", {"", {{"mode_j", 4}, {"mode_k", 6}}, 0, 24}},
      {"models.specialized.recursive", {"", {{"window_size", 9}}}},
      {"models.local.lw_pls", {"", {{"n_neighbors", 10}}}},
      {"selection.vip_spa", {"", {{"top_k", 5}}}},
      {"selection.variable_select", {"", {{"top_k", 5}}}},
      {"selection.wvc", {"", {{"top_k", 5}}}},
      {"selection.spa", {"", {{"top_k", 4}}}},
      {"selection.ipw", {"", {{"top_k", 6}}}},
      {"selection.irf", {"", {{"top_k", 3}}}},
      {"selection.random_frog", {"", {{"top_k", 5}}}},
      {"selection.stability", {"", {{"top_k", 7}}}},
      {"selection.st", {"", {list("thresholds", {0.1, 0.3, 0.5})}}},
      {"selection.t2", {"", {list("alpha_thresholds", {0.05, 0.2})}}},
      {"preprocessing.specialized.fck_static", {"", {{"kernel_size", 5}, list("alphas", {0.5, 1.0}), list("sigmas", {1.5})}}},
      {"preprocessing.resampling.crop", {"", {{"start", 5}, {"end", 20}}}},
      {"preprocessing.resampling.range_discretizer", {"", {list("edges", {0.3, 0.5, 0.7})}}},
      {"preprocessing.resampling.resample_transformer", {"", {{"num_samples", 16}}}},
      {"splitters.binned_strat_group_kfold", {"", {{"n_bins", 2}}}},
      {"diagnostics.regression_metrics", {"", {}, 0, 1}},
      // Hotelling T2 and Q residuals need at least as many rows as columns.
      {"utilities.hotelling_t2", {"", {}, 0, 20}},
      {"utilities.q_residuals", {"", {}, 0, 20}},
      // Two-member k-means clusters put their rows at equal distances from the centre, so a
      // factor that is no power of two may break the tie the other way: most rows in test.
      {"splitters.kmeans", {"", {{"test_size", 0.9}}}},
      {"zad_pop.zad_chain_sweep",
       {"", {list("chain_offsets", {0, 1, 2}), list("op_kinds", {7, 9}), list("param_offsets", {0, 1, 4}),
             list("chain_params", {1, 7, 2, 1}), {"cv", 3}}}},
      {"zad_pop.zad_chain_fixed_fit",
       {"", {list("op_kinds", {7, 9}), list("param_offsets", {0, 1, 4}), list("chain_params", {1, 7, 2, 1}),
             {"head", 0, "pls"}, {"param", 2}}}},
      {"zad_pop.linear_stack_compress",
       {"", {list("base_intercepts", {0.1, 0.2, 0.3}), list("meta_weights", {1, 2, 3, 4, 5, 6}),
             list("meta_intercept", {0.5, -0.5})}, 0, 3}},
  };
  return table;
}

// Rows whose answer depends on the data's units through a parameter the caller sets (its
// default included), as their headers state: the reason is printed with the class.
const std::map<std::string, const char*>& data_unit_parameters() {
  static const std::map<std::string, const char*> table = {
      {"preprocessing.scatter.vsn", "eps"},
      {"preprocessing.scatter.weighted_snv", "eps"},
      {"preprocessing.scatter.piecewise_snv", "eps"},
      {"preprocessing.scatter.localized_msc", "eps"},
      {"preprocessing.scatter.piecewise_msc", "eps"},
      {"filters.spectral_quality", "min_variance"},
      {"preprocessing.resampling.kbins_discretizer", "minimum bin width 1e-8"},
      {"selection.uve", "noise columns of amplitude 1"},
      {"selection.emcuve", "noise columns of amplitude 1"},
      {"preprocessing.resampling.range_discretizer", "edges"},
      {"models.pls.kernel", "gamma, coef0"},
      {"models.regularized.ridge_pls", "ridge_lambda"},
      {"models.sparse.group_sparse_pls", "group_lambda"},
      {"models.sparse.fused_sparse_pls", "l1_lambda, fusion_lambda"},
      {"models.transfer.di_pls", "di_lambda"},
      {"models.specialized.ecr", "alpha: a term of degree 2 in y against one of degree 0"},
      {"preprocessing.baselines.beads", "lam_0, lam_1, lam_2"},
      {"zad_pop.ridge_blender", "regularizer"},
      {"zad_pop.ridge_mkl_superblock", "alphas on unscaled blocks"},
      {"zad_pop.robust_hpo", "the Ridge grid 1e-4 .. 100 on unscaled chain outputs"},
      {"zad_pop.zad_chain_ridge_pls", "ridge_lambdas"},
      {"augmentation.drift.linear_drift", "offset_min/max, slope_min/max"},
      {"augmentation.drift.poly_drift", "coeff_min/max"},
      {"augmentation.edge_artifacts.edge_curvature", "curvature_strength"},
      {"augmentation.edge_artifacts.truncated_peak", "amplitude_min/max"},
      {"augmentation.edge_artifacts.detector_rolloff", "noise_amplification, effect_strength"},
      {"augmentation.noise.hetero_noise", "noise_base"},
      {"augmentation.noise.spike_noise", "amplitude_min/max"},
      {"augmentation.random.rotate_translate", "y_factor"},
      {"augmentation.random.random_x_op", "the range of add and subtract"},
      {"augmentation.scattering.emsc_distort", "add_low/add_high, polynomial_strength"},
      {"augmentation.scattering.particle_size", "size_effect_strength"},
      {"augmentation.scattering.scatter_sim_msc", "a_low/a_high"},
      {"augmentation.scattering.dead_band", "noise_std"},
      {"augmentation.scattering.batch_effect", "offset_std, slope_std"},
      {"augmentation.spectral.band_perturb", "offset_lo/hi"},
  };
  return table;
}

// Rows whose answer is by definition no power of the data's scale: logarithms, exponentials
// and ratios of the values themselves, and tests of the values' range.
const std::map<std::string, const char*>& nonlinear_rows() {
  static const std::map<std::string, const char*> table = {
      {"preprocessing.signal_conversion.to_absorbance", "log10 of reflectance"},
      {"preprocessing.signal_conversion.from_absorbance", "10^-A"},
      {"preprocessing.signal_conversion.kubelka_munk", "(1 - R)^2 / 2R"},
      {"preprocessing.scaling.log_transform", "logarithm"},
      {"utilities.signal_type_detector", "tests of the value range"},
      {"augmentation.edge_artifacts.stray_light", "absorbance: 10^-A and log10"},
      {"augmentation.edge_artifacts.edge_artifacts", "stray light on absorbance"},
      {"utilities.transfer_metrics", "spread_distance adds a degree-2 and a degree-1 distance"},
  };
  return table;
}

// Rows whose own definition decides how a constant column or an offset enters (the level
// modes): they centre through raw sums and cross-products (what that rounds off a column on
// level v grows as eps v^2 against its spread), count X's columns in their schedule, or refuse
// a column they cannot scale. The reason is printed with the class.
const std::map<std::string, const char*>& definition_rows() {
  static const std::map<std::string, const char*> table = {
      {"utilities.moments", "raw moments, centred afterwards"},
      {"utilities.sweep", "raw moments, centred afterwards"},
      {"diagnostics.model_selection", "the component-count CV from raw moments"},
      {"zad_pop.zad_sweep", "the moment sweep: raw moments, centred afterwards"},
      {"zad_pop.zad_chain_sweep", "the moment sweep: raw moments, centred afterwards"},
      {"zad_pop.zad_chain_fixed_fit", "the moment sweep: raw moments, centred afterwards"},
      {"zad_pop.ridge_global", "Ridge from raw moments"},
      {"preprocessing.transfer.slope_bias", "raw sums, n Sxx - Sx^2 against an absolute 2^-52"},
      {"selection.cars", "the retained count follows X's width"},
      {"selection.rep", "the zero column takes one of a step's fixed removals"},
      {"selection.shaving", "the shaved share follows X's width"},
      {"models.sparse.sparse_pls_da", "refuses a column it cannot scale"},
  };
  return table;
}

struct Factor {
  const char* label;
  double c;
};

const std::vector<Factor>& factors() {
  static const std::vector<Factor> table = {
      {"2", 2.0},        {"1/2", 0.5},      {"1e-3", 1e-3},    {"1e3", 1e3},          {"1e-5", 1e-5},
      {"1e5", 1e5},      {"1e7", 1e7},      {"1e-8", 1e-8},    {"1e8", 1e8},          {"1e9", 1e9},
      {"2^-10", 0x1p-10}, {"2^10", 0x1p10}, {"2^-17", 0x1p-17}, {"2^17", 0x1p17},     {"2^23", 0x1p23},
      {"2^-27", 0x1p-27}, {"2^27", 0x1p27}, {"2^30", 0x1p30},
  };
  return table;
}

// One column of X alone in other units.
const std::vector<Factor>& column_factors() {
  static const std::vector<Factor> table = {{"1e9", 1e9},       {"2^30", 0x1p30}, {"1e-9", 1e-9},
                                            {"2^-30", 0x1p-30}, {"1e16", 1e16},   {"1e-16", 1e-16}};
  return table;
}

// Levels of a constant column beside the data: values that centring rounds (0.1, 298.15 ...)
// and two that it does not (0, 1).
const std::vector<Factor>& constant_levels() {
  static const std::vector<Factor> table = {{"0.1", 0.1},   {"0.3", 0.3},     {"298.15", 298.15},
                                            {"1e-3", 1e-3}, {"1e-6", 1e-6},   {"101.325", 101.325},
                                            {"1e9", 1e9},   {"0", 0.0},       {"1", 1.0}};
  return table;
}

// Offsets of one column (a pressure in Pa, a temperature in K, a time stamp).
const std::vector<Factor>& offsets() {
  static const std::vector<Factor> table = {{"1e5", 1e5}, {"1e6", 1e6}, {"1e7", 1e7}, {"1e9", 1e9}};
  return table;
}

// Rows whose X has a width fixed by their settings or by what it holds: no column can join it.
const std::map<std::string, const char*>& fixed_width_rows() {
  static const std::map<std::string, const char*> table = {
      {"models.specialized.tensor_pls", "X is a mode_j x mode_k tensor"},
      {"diagnostics.regression_metrics", "X holds the predictions of y"},
      {"zad_pop.linear_stack_compress", "X holds the base models' predictions"},
  };
  return table;
}

// The degree of a part: the integer d in [-6, 6] with the part at 2 equal to the part at 1
// times 2^d, and at 1/2 times 2^-d, within 1e-9 of the part's largest magnitude (a test on a
// scaled quantity can move the last bits of an answer). kAny for a part of zeros; kMixed when
// no one degree fits the part, but each element has its own (a table of statistics of
// different degrees); kNone when an element has none.
constexpr int kAny = 100, kMixed = 101, kNone = -100;
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

int degree_of_element(double v1, double v2, double vh) {
  if (v1 == 0.0 || std::isnan(v1)) return same_value(v2, v1) && same_value(vh, v1) ? kAny : kNone;
  for (int d = -6; d <= 6; ++d) {
    const double e2 = std::ldexp(v1, d), eh = std::ldexp(v1, -d);
    if (std::fabs(v2 - e2) <= 1e-9 * std::fabs(e2) && std::fabs(vh - eh) <= 1e-9 * std::fabs(eh)) return d;
  }
  return kNone;
}

int degree_of(const std::vector<double>& v1, const std::vector<double>& v2, const std::vector<double>& vh,
              std::vector<int>& per_element) {
  double top = 0.0;
  for (const double v : v1) top = std::isnan(v) ? top : std::max(top, std::fabs(v));
  if (top == 0.0) {
    for (size_t e = 0; e < v1.size(); ++e) {
      if (!same_value(v2[e], v1[e]) || !same_value(vh[e], v1[e])) return kNone;
    }
    return kAny;
  }
  for (int d = -6; d <= 6; ++d) {
    if (units_rows::relative_deviation(v1, v2, 2.0, d) <= 1e-9 && units_rows::relative_deviation(v1, vh, 0.5, d) <= 1e-9)
      return d;
  }
  per_element.resize(v1.size());
  for (size_t e = 0; e < v1.size(); ++e) {
    per_element[e] = degree_of_element(v1[e], v2[e], vh[e]);
    if (per_element[e] == kNone) return kNone;
  }
  return kMixed;
}

struct Verdict {
  std::string cls;
  std::string detail;
  std::vector<std::string> lines = {};  // each level that refuses or answers otherwise
  std::string input = "";               // the column a level mode works on
};

// A factor c: v times c^d, through ldexp when c is 2^k, where c^d alone may leave the doubles
// while v times it does not.
struct Scale {
  double c = 1.0;
  int k = 0;
  bool power_of_two = false;
  double operator()(double v, int d) const { return power_of_two ? std::ldexp(v, d * k) : v * std::pow(c, d); }
};
Scale factor(double c) { return {c, 0, false}; }
Scale two_to(int k) { return {std::ldexp(1.0, k), k, true}; }

// The largest deviation of `got` from `base` scaled to degree d, relative to the largest
// magnitude expected; a NaN where the other holds a number counts as infinity.
double deviation(const std::vector<double>& base, const std::vector<double>& got, const Scale& s, int d) {
  if (base.size() != got.size()) return INFINITY;
  double top = 0.0, dev = 0.0;
  for (size_t i = 0; i < base.size(); ++i) {
    const double e = s(base[i], d);
    if (std::isnan(e) || std::isnan(got[i])) {
      if (std::isnan(e) != std::isnan(got[i])) return INFINITY;
      continue;
    }
    top = std::fmax(top, std::fabs(e));
    dev = std::fmax(dev, std::fabs(got[i] - e));
  }
  return top > 0.0 ? dev / top : (dev > 0.0 ? INFINITY : 0.0);
}

// How far one part of an answer is from the base part scaled to its degree (element by element
// for a mixed part d, with `mixed` the elements' degrees), relative to its largest expected
// magnitude; infinity for another shape or a changed discrete part, with `what` saying so.
double part_deviation(const units_rows::Part& base, int d, const std::vector<int>& mixed, const units_rows::Part& got,
                      const Scale& c, std::string& what) {
  const auto& b = base.values;
  const auto& g = got.values;
  if (b.size() != g.size() || base.rows != got.rows) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s changed shape (%lldx%lld, was %lldx%lld)", base.name.c_str(),
                  static_cast<long long>(got.rows), static_cast<long long>(got.cols),
                  static_cast<long long>(base.rows), static_cast<long long>(base.cols));
    what = buf;
    return INFINITY;
  }
  if (base.discrete) {
    if (b == g) return 0.0;
    what = base.name + " changed";
    return INFINITY;
  }
  double rel = 0.0;
  if (d == kMixed) {
    // Each element against its own scaled value.
    for (size_t e = 0; e < b.size(); ++e) {
      const int de = mixed[e];
      const double expect = de == kAny ? b[e] : c(b[e], de);
      if (same_value(expect, g[e])) continue;
      rel = std::max(rel, std::fabs(g[e] - expect) / std::fabs(expect));
      if (std::isnan(rel)) rel = INFINITY;
    }
  } else {
    rel = deviation(b, g, d == kAny ? factor(1.0) : c, d == kAny ? 0 : d);
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s off by %.2g", base.name.c_str(), rel);
  what = buf;
  return rel;
}

// Compares one answer with the base answer scaled by c^degree, element by element, to `tol`.
bool matches(const Outcome& base, const std::vector<int>& degrees, const std::vector<std::vector<int>>& mixed,
             const Outcome& got, const Scale& c, std::string& detail, double tol = 1e-6) {
  if (got.parts.size() != base.parts.size()) {
    detail = "another set of answers";
    return false;
  }
  for (size_t i = 0; i < base.parts.size(); ++i) {
    static const std::vector<int> kNoMixed;
    std::string what;
    const int d = degrees[i];
    if (!(part_deviation(base.parts[i], d, d == kMixed ? mixed[i] : kNoMixed, got.parts[i], c, what) <= tol)) {
      detail = what;
      return false;
    }
  }
  return true;
}

// The degree of every part of the answer at 1, from the answers at c = 2 and 1/2: a part
// without one is already wrong at 2 (`first_wrong`), a failure there a refusal.
struct Degrees {
  std::vector<int> of;
  std::vector<std::vector<int>> mixed;
};

void find_degrees(const Outcome& base, const Outcome& two, const Outcome& half, Degrees& deg,
                  std::string& first_wrong, std::string& first_refusal) {
  std::vector<int>& degrees = deg.of;
  std::vector<std::vector<int>>& mixed = deg.mixed;
  degrees.assign(base.parts.size(), kAny);
  mixed.assign(base.parts.size(), {});
  if (two.status != 0 || half.status != 0) {
    const Outcome& f = two.status != 0 ? two : half;
    first_refusal = std::string(two.status != 0 ? "2" : "1/2") + ": status " + std::to_string(f.status) + " " +
                    f.message;
  } else if (two.parts.size() != base.parts.size() || half.parts.size() != base.parts.size()) {
    first_wrong = "2: another set of answers";
  } else {
    for (size_t i = 0; i < base.parts.size() && first_wrong.empty(); ++i) {
      const auto& b = base.parts[i].values;
      if (two.parts[i].values.size() != b.size() || half.parts[i].values.size() != b.size()) {
        first_wrong = "2: " + base.parts[i].name + " changed shape";
        break;
      }
      if (base.parts[i].discrete) continue;
      degrees[i] = degree_of(b, two.parts[i].values, half.parts[i].values, mixed[i]);
      if (degrees[i] == kNone) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "2: %s has no degree (first value %.9g, at 2: %.9g, at 1/2: %.9g)",
                      base.parts[i].name.c_str(), b.empty() ? 0.0 : b[0], b.empty() ? 0.0 : two.parts[i].values[0],
                      b.empty() ? 0.0 : half.parts[i].values[0]);
        first_wrong = buf;
      }
    }
    if (first_wrong.empty()) {
      std::string detail;
      if (!matches(base, degrees, mixed, two, factor(2.0), detail) ||
          !matches(base, degrees, mixed, half, factor(0.5), detail))
        first_wrong = "2: " + detail;
    }
  }
}

// Rows whose X and y are one quantity in one unit (predictions and references): they scale together.
bool joint(const std::string& id) { return id == "diagnostics.regression_metrics"; }

// X, or y, at each factor; or with `column` at 0 or above, that column of X alone (in the new
// rows and target domain too) at the column factors.
Verdict sweep_one(qmx_context_s* ctx, const Run& run, const units_rows::Data& data, bool on_x, int64_t column = -1) {
  const bool both = joint(run.method_id);
  const bool one = column >= 0;
  auto at = [&](double c) {
    if (one) return units_rows::run(ctx, run, data, c, 1.0, units_rows::Nudge::kNone, 0, column);
    return units_rows::run(ctx, run, data, on_x || both ? c : 1.0, on_x && !both ? 1.0 : c);
  };
  const Outcome base = at(1.0);
  if (base.status != 0) return {"fails", "status " + std::to_string(base.status) + " " + base.message};
  const Outcome two = at(2.0), half = at(0.5);
  Degrees deg;
  std::string first_wrong, first_refusal;
  find_degrees(base, two, half, deg, first_wrong, first_refusal);
  const std::vector<int>& degrees = deg.of;
  const std::vector<std::vector<int>>& mixed = deg.mixed;
  bool wrong_at_power_of_two = !first_wrong.empty();
  // One column times 2 scales exactly whatever a row does with it; an answer there that is no
  // power of 2 comes from a row that weighs X's columns by their size (does not scale them):
  // it moves with the column's units by definition. It must still fit at every factor.
  const bool unscaled = one && !first_wrong.empty();
  // For one column, every factor that refuses or answers otherwise.
  std::vector<std::string> lines;
  // One column 1e16 times the rest (or 1e-16 times) puts one side within the other's rounding
  // (eps 1e16 > 1): a refusal with status 7 there is the arithmetic declining a component
  // the doubles cannot carry.
  bool beyond_precision = one;
  if ((first_wrong.empty() || unscaled) && first_refusal.empty()) {
    for (const Factor& f : one ? column_factors() : factors()) {
      if (f.c == 2.0 || f.c == 0.5) continue;
      const Outcome got = at(f.c);
      if (got.status != 0) {
        const std::string refusal = std::string(f.label) + ": status " + std::to_string(got.status) + " " + got.message;
        if (got.status != QMX_STATUS_NUMERICAL_FAILURE || !(f.c >= 1e16 || f.c <= 1e-16)) beyond_precision = false;
        if (first_refusal.empty()) first_refusal = refusal;
        if (one) lines.push_back(refusal);
        continue;
      }
      std::string detail;
      if (!unscaled && !matches(base, degrees, mixed, got, factor(f.c), detail)) {
        int e = 0;
        if (std::frexp(f.c, &e) == 0.5) wrong_at_power_of_two = true;
        if (first_wrong.empty()) first_wrong = std::string(f.label) + ": " + detail;
        if (one) lines.push_back(std::string(f.label) + ": " + detail);
      }
    }
  }
  // Exact at every power of two, off only where the scaled data are rounded: when the same
  // data nudged by one ulp, or in units within a millionth of their own (1 +- 2^-40 .. 2^-20),
  // already give an answer beyond the tolerance, the answer is decided by rounding (a
  // near-tie, an ill-conditioned system, an iteration that stops anywhere within its
  // tolerance), not by a constant in absolute units.
  if (!first_wrong.empty() && first_refusal.empty() && !wrong_at_power_of_two) {
    const units_rows::Nudge where = on_x || both || one ? units_rows::Nudge::kX : units_rows::Nudge::kY;
    for (uint64_t pattern = 0; pattern < 4; ++pattern) {
      const Outcome nudged = units_rows::run(ctx, run, data, 1.0, 1.0, where, pattern);
      std::string detail;
      if (nudged.status == 0 && !matches(base, degrees, mixed, nudged, factor(1.0), detail))
        return {"rounding", first_wrong + "; exact at every power of two, a one-ulp nudge: " + detail};
    }
    for (const int k : {40, 30, 23, 20}) {
      for (const double c : {1.0 + std::ldexp(1.0, -k), 1.0 - std::ldexp(1.0, -k)}) {
        const Outcome near = at(c);
        std::string detail;
        if (near.status == 0 && !matches(base, degrees, mixed, near, factor(c), detail)) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "; exact at every power of two, at 1 %c 2^-%d: ", c > 1.0 ? '+' : '-', k);
          return {"rounding", first_wrong + buf + detail};
        }
      }
    }
  }
  const auto& params = data_unit_parameters();
  const auto p = params.find(run.method_id);
  if (!first_wrong.empty() || !first_refusal.empty()) {
    // A wrong answer says more than a refusal, except where the answer moves by definition.
    const bool refused = !first_refusal.empty() && (first_wrong.empty() || unscaled);
    const std::string detail = refused ? first_refusal : first_wrong;
    if (p != params.end()) return {"parameter", std::string("(") + p->second + ") " + detail};
    if (const auto d = nonlinear_rows().find(run.method_id); d != nonlinear_rows().end())
      return {"nonlinear", std::string("(") + d->second + ") " + detail};
    if (unscaled && !refused) return {"moved", "(the row does not scale X's columns) " + detail};
    // One column times 2^30 is exact: an answer that moves there weighs X's columns by their
    // size, whatever 2 happened to leave in place.
    if (one && wrong_at_power_of_two && !refused)
      return {"moved", "(moves at an exact power of two: the row weighs X's columns by their size) " + detail};
    if (refused && beyond_precision)
      return {"precision", "(one column 1e+-16 times the rest: beyond what the doubles carry) " + detail};
    return {refused ? "refusal" : "wrong", detail, lines};
  }
  return {"same", ""};
}

// The level modes: one column at a constant level beside the data (--constant), or one column
// of X on an offset (--offset), in the new rows and target domain alike. A row that centres X
// gives the answer of the same data without that column, or without the offset.

// `d` narrowed to its first `used` columns (those a row reads); with `at` at 0 or `used`, a
// column of zeros joins them there, at the next point of the axis, as a group of columns of
// its own and one more column of the block beside it.
units_rows::Data narrowed(const units_rows::Data& d, int64_t used, int64_t at = -1) {
  units_rows::Data e = d;
  e.p = at < 0 ? used : used + 1;
  const int64_t shift = at == 0 ? 1 : 0;
  auto remake = [&](const std::vector<double>& m, std::vector<double>& out, int64_t rows) {
    out.assign(static_cast<size_t>(rows * e.p), 0.0);
    for (int64_t i = 0; i < rows; ++i) {
      const double* from = m.data() + i * d.p;
      std::copy(from, from + used, out.data() + i * e.p + shift);
    }
  };
  remake(d.X, e.X, d.n);
  remake(d.Xnew, e.Xnew, d.n_new);
  remake(d.XT, e.XT, d.n);
  e.axis.assign(d.axis.begin(), d.axis.begin() + used);
  e.feature_groups = d.feature_groups.empty()
                         ? units_rows::quarters(used)
                         : std::vector<int64_t>(d.feature_groups.begin(), d.feature_groups.begin() + used);
  e.blocks = d.blocks.empty() ? units_rows::halves(used) : d.blocks;
  if (at == 0) {
    e.axis.insert(e.axis.begin(), 2.0 * e.axis[0] - e.axis[1]);
    for (int64_t& g : e.feature_groups) ++g;
    e.feature_groups.insert(e.feature_groups.begin(), 0);
    e.blocks.front() += 1;
  } else if (at == used) {
    e.axis.push_back(2.0 * e.axis[used - 1] - e.axis[used - 2]);
    e.feature_groups.push_back(e.feature_groups.back() + 1);
    e.blocks.back() += 1;
  }
  return e;
}

// `d` with column j of X, the new rows and the target domain set to edit(value, k), k counting
// the values edited.
template <class Edit>
units_rows::Data edited(units_rows::Data d, int64_t j, Edit edit) {
  size_t k = 0;
  for (std::vector<double>* m : {&d.X, &d.Xnew, &d.XT}) {
    for (size_t e = static_cast<size_t>(j); e < m->size(); e += static_cast<size_t>(d.p)) (*m)[e] = edit((*m)[e], k++);
  }
  return d;
}

// An answer with a column joining the `used` columns of X at `at` (0 or used), read as the
// answer without it. A part that follows X's columns (coefficients, per-column scores,
// transformed columns) has one more row, one more column, or both (a column-by-column matrix)
// than the part without the column: its row or column `at` is the column's own. The selected
// column indices hold the column's index where it was picked, and the others' indices count it
// when it comes first. Those entries are left out or counted back, and a count of X's columns
// (used + 1 where it was used) is read as used. A part of any other shape stays whole, and
// differs in shape.
Outcome as_without(const Outcome& with, const Outcome& without, int64_t used, int64_t at) {
  if (with.parts.size() != without.parts.size()) return with;
  Outcome out{with.status, with.message, {}};
  const double count = static_cast<double>(used), index = static_cast<double>(at);
  for (size_t i = 0; i < with.parts.size(); ++i) {
    const units_rows::Part& g = with.parts[i];
    const units_rows::Part& b = without.parts[i];
    const std::vector<double>& v = g.values;
    if (v.size() == 1 && b.values.size() == 1 && v[0] == count + 1.0 && b.values[0] == count) {
      out.parts.push_back(b);
      continue;
    }
    units_rows::Part part{g.name, {}, g.discrete, b.rows, b.cols};
    if (g.name == "selected") {
      for (const double x : v) {
        if (x != index) part.values.push_back(x > index ? x - (at == 0 ? 1.0 : 0.0) : x);
      }
      part.rows = static_cast<int64_t>(part.values.size());
      out.parts.push_back(std::move(part));
      continue;
    }
    const bool row = g.rows == b.rows + 1, column = g.cols == b.cols + 1;
    if (!(row && (column || g.cols == b.cols)) && !(column && g.rows == b.rows)) {
      out.parts.push_back(g);
      continue;
    }
    const int64_t r0 = row && at == 0 ? 1 : 0, c0 = column && at == 0 ? 1 : 0;
    for (int64_t r = 0; r < b.rows; ++r) {
      for (int64_t c = 0; c < b.cols; ++c) part.values.push_back(v[static_cast<size_t>((r + r0) * g.cols + c + c0)]);
    }
    out.parts.push_back(std::move(part));
  }
  return out;
}

// The worst deviation of `got` from `ref` over the parts not left free, and the part showing it.
double worst_deviation(const Outcome& ref, const Outcome& got, const std::vector<bool>& free, std::string& what) {
  if (got.parts.size() != ref.parts.size()) {
    what = "another set of answers";
    return INFINITY;
  }
  double worst = 0.0;
  for (size_t i = 0; i < ref.parts.size(); ++i) {
    if (free[i]) continue;
    std::string w;
    const double d = part_deviation(ref.parts[i], kAny, {}, got.parts[i], factor(1.0), w);
    if (!(d <= worst)) worst = d, what = w;
  }
  return worst;
}

// True when x - v is exactly r: the error term of the sum (Knuth's TwoSum) is zero.
bool exact_difference(double x, double v, double r) {
  const double bv = r - x;
  return (x - (r - bv)) + (-v - bv) == 0.0;
}

std::string status_text(const Outcome& o) { return "status " + std::to_string(o.status) + " " + o.message; }

enum class Mode { kUnits, kColumn, kConstant, kOffset, kDigest };

// True when the row takes a seed: it draws random numbers, here over X's columns, whose count
// then moves every draw.
bool takes_seed(const std::string& id) {
  int32_t method = -1;
  qmx_method_info_v1_t info{};
  info.struct_size = sizeof info;
  if (qmx_method_find(id.c_str(), &method) != QMX_STATUS_OK || qmx_method_info_v1(method, &info) != QMX_STATUS_OK)
    return false;
  for (int32_t i = 0; i < info.n_params; ++i) {
    qmx_method_param_info_v1_t pi{};
    pi.struct_size = sizeof pi;
    if (qmx_method_param_info_v1(method, i, &pi) == QMX_STATUS_OK && std::strstr(pi.name, "seed") != nullptr)
      return true;
  }
  return false;
}

// One level of the column: the answer with it (read as the answer without the column), and the
// reference answer it must be within `tol` of.
struct Level {
  std::string label;
  double tol;
  Outcome ref, got;
};

// A row at every level of a constant column appended to X (reference: the data without it), or
// of an offset on one column (reference: the same doubles without the offset).
//   same       every level gives the reference answer
//   wrong      a level answers 0 with another answer; "at 1: ..." in front says that the
//              column already moves it where it centres to exactly zero, wherever it sits (a
//              zero column mishandled, or the number of columns in the row's definition)
//   refusal    a level fails where the reference fits
//   uncentred  the answer, or some parts of it, follow the column's level by definition: they
//              already move where centring rounds nothing off (a constant of few bits, 0, 1/4
//              .. 2 and 2^10, the column then centring to exactly zero; the offset +1, against
//              the same doubles without it). Those parts are left free at every level; the
//              others must match.
//   presence   (constant) the column, centring to exactly zero, already moves the answer, and
//              the row reads X's columns by their place (it answers otherwise with the column
//              first than last: a spectrum along its axis, blocks) or draws random numbers over
//              them (it takes a seed). Every level must then give the answer at 1; a row that
//              reads columns by their place mixes the level into its working columns before it
//              centres them, so the parts that 2^30 (a level of one bit) moves are free too.
//   rounding   wrong, and the reference data nudged within the rounding each level carries (one
//              ulp of X; one ulp of the offset column) already move the answer beyond the
//              tolerance, by at least a hundredth as much: the answer is decided by rounding
//   definition the row's own definition decides it: raw sums centred afterwards, a schedule
//              that counts X's columns, a refusal of a column it cannot scale (definition_rows)
//   parameter, nonlinear, fails   as in the sweep
//   fixed      (constant) X's width is fixed by the row's settings or by what X holds
Verdict level_one(qmx_context_s* ctx, const Run& row, const units_rows::Data& data, Mode mode, int64_t column) {
  const bool constant = mode == Mode::kConstant;
  if (const auto f = fixed_width_rows().find(row.method_id); constant && f != fixed_width_rows().end())
    return {"fixed", f->second};
  // The data narrowed to the columns the row reads, so that the column joins them.
  Run run = row;
  const int64_t used = row.x_cols > 0 ? row.x_cols : data.p;
  run.x_cols = 0;
  const int64_t j = constant ? used : column >= 0 ? std::min(column, used - 1) : used / 2;
  const units_rows::Data base = narrowed(data, used);
  auto answer = [&](const units_rows::Data& d, units_rows::Nudge nudge = units_rows::Nudge::kNone,
                    uint64_t pattern = 0) { return units_rows::run(ctx, run, d, 1.0, 1.0, nudge, pattern); };
  const Outcome plain = answer(base);
  if (plain.status != 0) return {"fails", status_text(plain)};

  Verdict verdict;
  verdict.input = "col " + std::to_string(j);
  std::vector<Level> levels;
  // Answers that agree where the row centres X: each with the first.
  std::vector<Outcome> probes;
  double probe_tol = 0.0;
  std::string probe_what;
  // The answer on the reference data nudged by `pattern`, for level l.
  std::function<Outcome(size_t, uint64_t)> nudged;
  auto constant_at = [&](int64_t at, double c) {
    return edited(narrowed(data, used, at), at, [c](double, size_t) { return c; });
  };
  const units_rows::Data at_one = constant ? constant_at(used, 1.0) : base;
  bool presence = false;
  std::vector<units_rows::Data> lifted;  // the offset data, A, at each level
  // A = X with column j + v, A0 = A with column j - v: A is A0 + v exactly where each
  // subtraction is exact, which is counted.
  int64_t inexact = 0;
  auto less = [&](const units_rows::Data& a, double v) {
    return edited(a, j, [v, &inexact](double x, size_t) {
      const double r = x - v;
      if (!exact_difference(x, v, r)) ++inexact;
      return r;
    });
  };
  if (constant) {
    auto at = [&](double c) { return as_without(answer(constant_at(used, c)), plain, used, used); };
    for (const Factor& f : constant_levels()) levels.push_back({f.label, 1e-8, plain, at(f.c)});
    for (const double c : {1.0, 0.0, 0.25, 0.5, 0.75, 1.5, 2.0, 0x1p10}) probes.push_back(at(c));
    probe_tol = 1e-8;
    probe_what = "at 0, 1/4 .. 2, 2^10";
    nudged = [&](size_t, uint64_t pattern) {
      return presence ? as_without(answer(at_one, units_rows::Nudge::kX, pattern), plain, used, used)
                      : answer(base, units_rows::Nudge::kX, pattern);
    };
  } else {
    const int64_t n = row.n_train > 0 ? row.n_train : data.n;
    double lo = INFINITY, hi = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
      const double x = base.X[static_cast<size_t>(i * used + j)];
      lo = std::min(lo, x), hi = std::max(hi, x);
    }
    auto tol = [spread = hi - lo](double v) { return 1e-7 + 200.0 * v * 0x1p-52 / spread; };
    auto lift = [&](double v) { return edited(base, j, [v](double x, size_t) { return x + v; }); };
    for (const Factor& f : offsets()) {
      lifted.push_back(lift(f.c));
      levels.push_back({std::string("+") + f.label, tol(f.c), answer(less(lifted.back(), f.c)), answer(lifted.back())});
    }
    const units_rows::Data one = lift(1.0);
    probes = {answer(less(one, 1.0)), answer(one)};
    probe_tol = tol(1.0);
    probe_what = "at +1";
    if (inexact > 0) verdict.lines.push_back(std::to_string(inexact) + " values of A are not exactly A0 + v");
    // One ulp of A's column: what centring at that offset rounds.
    nudged = [&](size_t l, uint64_t pattern) {
      const units_rows::Data a =
          edited(lifted[l], j, [pattern](double x, size_t k) { return units_rows::nudged(x, k, pattern); });
      return answer(less(a, offsets()[l].c));
    };
  }

  // The parts that follow the column's level by definition: those a probe moves off the first.
  std::vector<bool> free(plain.parts.size(), false);
  std::string follow;
  auto free_moved = [&](const Outcome& b) {
    const Outcome& a = probes[0];
    if (a.status != 0 || b.status != 0 || a.parts.size() != free.size() || b.parts.size() != free.size()) return;
    for (size_t i = 0; i < free.size(); ++i) {
      std::string what;
      if (free[i] || part_deviation(a.parts[i], kAny, {}, b.parts[i], factor(1.0), what) <= probe_tol) continue;
      free[i] = true;
      follow += (follow.empty() ? "" : ", ") + what;
    }
  };
  for (size_t k = 1; k < probes.size(); ++k) free_moved(probes[k]);
  // The column at exactly zero once centred, and still another answer: by the row's definition
  // when it reads columns by their place or draws over them, else a fault.
  std::string found;
  if (constant && probes[0].status == 0) {
    std::string what, where;
    if (!(worst_deviation(plain, probes[0], free, what) <= 1e-8)) {
      const Outcome first = as_without(answer(constant_at(0, 1.0)), plain, used, 0);
      const bool place = first.status == 0 && !(worst_deviation(probes[0], first, free, where) <= 1e-8);
      presence = place || takes_seed(row.method_id);
      found = "at 1: " + what + (place ? "; first, not last: " + where : presence ? ", random draws" : "") + "; ";
      if (place) {
        free_moved(as_without(answer(constant_at(used, 0x1p30)), plain, used, used));
        probe_what += ", 2^30";
      }
      if (presence) {
        for (Level& level : levels) level.ref = probes[0];
      }
    }
  }
  const bool any_free = std::find(free.begin(), free.end(), true) != free.end();
  const bool all_free = any_free && std::find(free.begin(), free.end(), false) == free.end();
  if (any_free) follow = probe_what + ": " + follow;
  follow = found + follow;
  if (follow.size() >= 2 && follow.compare(follow.size() - 2, 2, "; ") == 0) follow.resize(follow.size() - 2);
  if (!follow.empty()) follow = "(" + follow + ") ";

  struct Miss {
    size_t level;
    double dev;
  };
  std::vector<Miss> wrong;
  bool refused = false;
  for (size_t l = 0; l < levels.size(); ++l) {
    const Level& level = levels[l];
    std::string what;
    if (level.ref.status != 0) {
      if (level.got.status == level.ref.status) continue;
      what = "the reference fails, " + status_text(level.ref) + "; with it " + status_text(level.got);
      refused = true;
    } else if (level.got.status != 0) {
      what = status_text(level.got);
      refused = true;
    } else {
      const double d = worst_deviation(level.ref, level.got, free, what);
      if (d <= level.tol) continue;
      wrong.push_back({l, d});
      char buf[48];
      std::snprintf(buf, sizeof buf, " (tolerance %.2g)", level.tol);
      what = "status 0, " + what + buf;
    }
    verdict.lines.push_back(level.label + ": " + what);
  }
  if (wrong.empty() && !refused) {
    verdict.cls = all_free || (any_free && !presence) ? "uncentred" : presence ? "presence" : "same";
    verdict.detail = follow + (verdict.lines.empty() ? "" : verdict.lines.front());
    return verdict;
  }
  verdict.detail = follow + verdict.lines.front();
  if (all_free) {
    verdict.cls = "uncentred";
    verdict.lines.clear();
    return verdict;
  }
  // Rounding: every wrong level within a hundred times what the nudged reference moves by.
  if (!refused) {
    std::map<size_t, std::pair<double, std::string>> nudges;
    bool explained = true;
    for (const Miss& m : wrong) {
      const size_t key = constant ? 0 : m.level;
      if (!nudges.count(key)) {
        double worst = 0.0;
        std::string shows;
        for (uint64_t pattern = 0; pattern < 4; ++pattern) {
          const Outcome o = nudged(m.level, pattern);
          std::string w;
          const double d = o.status == 0 ? worst_deviation(levels[m.level].ref, o, free, w) : 0.0;
          if (!(d <= worst)) worst = d, shows = w;
        }
        nudges[key] = {worst, shows};
      }
      const double nd = nudges[key].first;
      if (!(nd > levels[m.level].tol && nd >= m.dev / 100.0)) {
        explained = false;
        break;
      }
    }
    if (explained) {
      verdict.cls = "rounding";
      verdict.detail += std::string(constant ? "; a one-ulp nudge of X: " : "; a one-ulp nudge of A's column: ") +
                        nudges.begin()->second.second;
      verdict.lines.clear();
      return verdict;
    }
  }
  if (const auto r = definition_rows().find(row.method_id); r != definition_rows().end()) {
    verdict.cls = "definition";
    verdict.detail = std::string("(") + r->second + ") " + verdict.detail;
  } else if (const auto p = data_unit_parameters().find(row.method_id); p != data_unit_parameters().end()) {
    verdict.cls = "parameter";
    verdict.detail = std::string("(") + p->second + ") " + verdict.detail;
  } else if (const auto d = nonlinear_rows().find(row.method_id); d != nonlinear_rows().end()) {
    verdict.cls = "nonlinear";
    verdict.detail = std::string("(") + d->second + ") " + verdict.detail;
    verdict.lines.clear();
  } else {
    verdict.cls = refused ? "refusal" : "wrong";
  }
  return verdict;
}

// The status at c = 1 and an FNV-1a 64 digest of every answer's name and bits (--digest).
Verdict digest_one(qmx_context_s* ctx, const Run& run, const units_rows::Data& data) {
  const Outcome got = units_rows::run(ctx, run, data, 1.0, 1.0);
  uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](const void* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      h ^= static_cast<const unsigned char*>(bytes)[i];
      h *= 0x100000001b3ull;
    }
  };
  for (const units_rows::Part& part : got.parts) {
    mix(part.name.data(), part.name.size());
    mix(part.values.data(), part.values.size() * sizeof(double));
  }
  char text[64];
  std::snprintf(text, sizeof text, "status %d %016llx", got.status, static_cast<unsigned long long>(h));
  return {"digest", text};
}

// How far a row keeps its units (--range): at c = 2^k, stepping k outward from 0 in one
// direction, each answer must be the answer at 1 scaled to its degree (relative `tol`) or a
// refusal with status 7 (numerical failure); at the first k where it is neither, the step
// before it is searched k by k. The search ends where the scaled inputs themselves leave the
// normal doubles (an overflow above, a subnormal below): there they are no longer the data
// times 2^k.
struct Reach {
  int edge = 0;           // the last k, in this direction, with every answer scaled or refused
  bool to_limit = false;  // no other answer before the inputs leave the normal doubles
  int refused_from = 0;   // the first k tried that was refused with status 7, 0 for none
  std::string beyond;     // what the first k past the edge answers
  std::string cls;        // "fails" when c = 1 fails, "wrong" when c = 2 or 1/2 already is
  int fits = 0;           // factors tried
};

// The range of k over which every value the row scales stays a normal double.
void input_limits(const units_rows::Data& data, bool x, bool y, int& k_min, int& k_max) {
  int e_max = INT_MIN, e_min = INT_MAX;
  auto take = [&](const std::vector<double>& v, double shift) {
    for (const double a : v) {
      if (a == 0.0) continue;
      int e = 0;
      std::frexp(std::fabs(a), &e);
      e_min = std::min(e_min, e);
      std::frexp(std::fabs(a) + shift, &e);
      e_max = std::max(e_max, e);
    }
  };
  if (x) take(data.X, 0.0), take(data.Xnew, 0.0), take(data.XT, 0.0);
  // Survival rows take |y| + 0.1 as their times.
  if (y) take(data.y, 0.1);
  // |v| < 2^e_max, finite below 2^1024, and the factor itself finite; |v| >= 2^(e_min - 1),
  // normal from 2^-1022.
  k_max = std::min(1023, 1024 - e_max);
  k_min = -1021 - e_min;
}

// True when some part of the answer at 1, scaled to its degree at 2^k, leaves the normal
// doubles: the scaled answer itself cannot be given.
bool answer_leaves_doubles(const Outcome& base, const Degrees& deg, int k) {
  const Scale s = two_to(k);
  for (size_t i = 0; i < base.parts.size(); ++i) {
    if (base.parts[i].discrete) continue;
    for (size_t e = 0; e < base.parts[i].values.size(); ++e) {
      const int d = deg.of[i] == kMixed ? deg.mixed[i][e] : deg.of[i];
      const double b = base.parts[i].values[e];
      if (d == kAny || b == 0.0 || !std::isfinite(b)) continue;
      const double v = std::fabs(s(b, d));
      if (!std::isfinite(v) || v < DBL_MIN) return true;
    }
  }
  return false;
}

Reach reach(qmx_context_s* ctx, const Run& run, const units_rows::Data& data, bool on_x, int dir, int step,
            double tol) {
  const bool both = joint(run.method_id);
  const bool x = on_x || both, y = !on_x || both;
  Reach r;
  auto at = [&](double c) {
    ++r.fits;
    return units_rows::run(ctx, run, data, x ? c : 1.0, y ? c : 1.0);
  };
  const Outcome base = at(1.0);
  if (base.status != 0) {
    r.cls = "fails";
    r.beyond = "at 1: status " + std::to_string(base.status) + " " + base.message;
    return r;
  }
  const Outcome two = at(2.0), half = at(0.5);
  Degrees deg;
  std::string wrong, refusal;
  find_degrees(base, two, half, deg, wrong, refusal);
  if (!wrong.empty() || !refusal.empty()) {
    r.cls = "wrong";
    r.beyond = !wrong.empty() ? wrong : refusal;
    return r;
  }
  int k_min = 0, k_max = 0;
  input_limits(data, x, y, k_min, k_max);
  const int limit = dir > 0 ? k_max : k_min;
  // 0 for the scaled answer, 1 for a refusal with status 7, 2 for anything else (in `what`).
  auto judge = [&](int k, std::string& what) {
    const Outcome got = at(std::ldexp(1.0, k));
    if (got.status == QMX_STATUS_NUMERICAL_FAILURE) {
      if (r.refused_from == 0 || dir * k < dir * r.refused_from) r.refused_from = k;
      return 1;
    }
    std::string detail;
    if (got.status != 0) {
      what = "status " + std::to_string(got.status) + " " + got.message;
    } else if (!matches(base, deg.of, deg.mixed, got, two_to(k), detail, tol)) {
      what = "status 0, " + detail;
    } else {
      return 0;
    }
    if (answer_leaves_doubles(base, deg, k)) what += " (the scaled answer leaves the doubles)";
    return 2;
  };
  int good = 0, bad = 0;
  std::string what;
  for (int k = dir * step;; k += dir * step) {
    if (dir * k > dir * limit) k = limit;
    if (judge(k, what) == 2) {
      bad = k;
      break;
    }
    good = k;
    if (k == limit) break;
  }
  if (bad == 0) {
    r.edge = limit;
    r.to_limit = true;
    return r;
  }
  for (int k = good + dir; k != bad; k += dir) {
    std::string first;
    if (judge(k, first) == 2) {
      bad = k;
      what = first;
      break;
    }
  }
  r.edge = bad - dir;
  char buf[32];
  std::snprintf(buf, sizeof buf, "2^%d: ", bad);
  r.beyond = buf + what;
  return r;
}

// The --range mode: every row's reach in each direction on both data sets and inputs, then
// per row the interval common to them, narrowest first, and the interval common to every row
// whose answer is to scale (not the parameter or nonlinear ones).
int range_main(int threads, bool verbose, const std::string& only, int step, double tol) {
  struct Job {
    std::string id;
    const char* set;
    bool on_x;
    int dir;
    Reach reach;
  };
  int32_t count = 0;
  qmx_method_count(&count);
  std::vector<Job> jobs;
  // The large set first: its fits take longest.
  for (const char* set : {"large", "small"}) {
    for (int32_t m = 0; m < count; ++m) {
      qmx_method_info_v1_t info{};
      info.struct_size = sizeof info;
      qmx_method_info_v1(m, &info);
      const std::string id = info.method_id;
      if (!only.empty() && id.find(only) == std::string::npos) continue;
      for (const bool on_x : {true, false}) {
        if (!on_x && (info.inputs[0] == 0 || joint(id))) continue;
        for (const int dir : {1, -1}) jobs.push_back({id, set, on_x, dir, {}});
      }
    }
  }
  std::atomic<size_t> next{0};
  std::mutex print;
  auto worker = [&] {
    qmx_context_s* ctx = nullptr;
    qmx_context_create(&ctx);
    for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[j];
      Run run{job.id.c_str()};
      if (const auto o = overrides().find(job.id); o != overrides().end()) {
        run = o->second;
        run.method_id = job.id.c_str();
      }
      const units_rows::Data& data =
          std::strcmp(job.set, "small") == 0 ? units_rows::small_set() : units_rows::large_set();
      const auto start = std::chrono::steady_clock::now();
      job.reach = reach(ctx, run, data, job.on_x, job.dir, step, tol);
      if (verbose) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string beyond = job.reach.cls.empty() ? job.reach.beyond : job.reach.cls + ": " + job.reach.beyond;
        std::lock_guard<std::mutex> lock(print);
        std::fprintf(stderr, "%-58s %-5s %s %s %3d fits %7.1fs %5d%s %s\n", job.id.c_str(), job.set,
                     job.on_x ? "X" : "y", job.dir > 0 ? "up  " : "down", job.reach.fits, seconds, job.reach.edge,
                     job.reach.to_limit ? "*" : " ", beyond.c_str());
      }
    }
    qmx_context_destroy(ctx);
  };
  (void)units_rows::small_set();
  (void)units_rows::large_set();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();

  struct Row {
    int lo = INT_MIN, hi = INT_MAX;
    bool lo_end = false, hi_end = false;  // the limit is where the inputs leave the doubles
    std::string below, above, cls, refused;
    bool ran = false;  // c = 1 fits on some data set and input
  };
  std::map<std::string, Row> rows;
  for (const Job& job : jobs) {
    Row& row = rows[job.id];
    const Reach& r = job.reach;
    const std::string where = std::string(job.set) + " " + (job.on_x ? "X" : "y");
    if (r.cls == "fails") continue;
    row.ran = true;
    if (r.cls == "wrong") row.cls = "wrong";
    if (r.refused_from != 0) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s%s from 2^%d", row.refused.empty() ? "" : ", ", where.c_str(), r.refused_from);
      row.refused += buf;
    }
    const std::string text = where + " " + r.beyond;
    if (job.dir > 0 && (r.edge < row.hi || (r.edge == row.hi && row.hi_end && !r.to_limit))) {
      row.hi = r.edge, row.hi_end = r.to_limit, row.above = r.to_limit ? "" : text;
    } else if (job.dir < 0 && (r.edge > row.lo || (r.edge == row.lo && row.lo_end && !r.to_limit))) {
      row.lo = r.edge, row.lo_end = r.to_limit, row.below = r.to_limit ? "" : text;
    }
  }
  // Parameter and nonlinear rows are no power of the data's scale by definition (even where
  // c = 2 already shows it): listed apart, outside the common interval.
  for (auto& [id, row] : rows) {
    if (!row.ran) {
      row.cls = "fails";
      continue;
    }
    if (const auto p = data_unit_parameters().find(id); p != data_unit_parameters().end())
      row.cls = std::string("parameter: ") + p->second;
    else if (const auto d = nonlinear_rows().find(id); d != nonlinear_rows().end())
      row.cls = std::string("nonlinear: ") + d->second;
  }
  auto counted = [](const Row& row) { return row.cls.empty() || row.cls == "wrong"; };
  std::vector<const std::pair<const std::string, Row>*> order;
  for (const auto& entry : rows) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
    const int ga = counted(a->second) ? 0 : a->second.cls == "fails" ? 2 : 1;
    const int gb = counted(b->second) ? 0 : b->second.cls == "fails" ? 2 : 1;
    if (ga != gb) return ga < gb;
    if (ga != 0) return false;
    return static_cast<long>(a->second.hi) - a->second.lo < static_cast<long>(b->second.hi) - b->second.lo;
  });

  std::printf("Each row at X, or y, times 2^k, k stepping by %d from 0 and refined to 1 at the first other answer:\n"
              "[2^lo, 2^hi] is the widest interval around 1 where every answer is the scaled one (relative %.0e)\n"
              "or a refusal with status 7; * marks an end where the inputs leave the normal doubles.\n"
              "Rows to scale, narrowest first, then the parameter and nonlinear rows.\n\n",
              step, tol);
  std::printf("%-58s %6s %6s   %s\n", "row", "lo", "hi", "as factors");
  int common_lo = INT_MIN, common_hi = INT_MAX, n_common = 0;
  for (const auto* entry : order) {
    const auto& [id, row] = *entry;
    if (row.cls == "fails") {
      std::printf("%-58s fails at 1 on both sets\n", id.c_str());
      continue;
    }
    std::printf("%-58s %5d%s %5d%s   %.1e .. %.1e%s%s\n", id.c_str(), row.lo, row.lo_end ? "*" : " ", row.hi,
                row.hi_end ? "*" : " ", std::ldexp(1.0, row.lo), std::ldexp(1.0, row.hi), row.cls.empty() ? "" : "   ",
                row.cls.c_str());
    if (!row.below.empty()) std::printf("    below: %s\n", row.below.c_str());
    if (!row.above.empty()) std::printf("    above: %s\n", row.above.c_str());
    if (!row.refused.empty()) std::printf("    status 7: %s\n", row.refused.c_str());
    if (!counted(row)) continue;
    common_lo = std::max(common_lo, row.lo);
    common_hi = std::min(common_hi, row.hi);
    ++n_common;
  }
  if (n_common == 0) return 0;
  std::printf("\nCommon to the %d rows to scale: [2^%d, 2^%d] = [%.1e, %.1e]\n", n_common, common_lo, common_hi,
              std::ldexp(1.0, common_lo), std::ldexp(1.0, common_hi));
  // Where the rows' ends bunch: the powers their answers take leave the doubles together.
  for (const bool upper : {true, false}) {
    std::map<int, std::vector<std::string>> ends;
    for (const auto& [id, row] : rows) {
      if (counted(row)) ends[upper ? row.hi : row.lo].push_back(id);
    }
    std::printf("\n%s end   rows\n", upper ? "upper" : "lower");
    for (const auto& [k, ids] : ends) {
      std::printf("%6d %4zu ", k, ids.size());
      if (ids.size() <= 16) {
        for (size_t i = 0; i < ids.size(); ++i) std::printf("%s%s", i ? ", " : " ", ids[i].c_str());
      }
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool verbose = false;
  std::string only;
  int64_t column = -1;
  Mode mode = Mode::kUnits;
  bool range = false;
  int step = 16;
  double tol = 1e-9;
  auto is_number = [](const char* a) { return *a != '\0' && std::strspn(a, "0123456789") == std::strlen(a); };
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "-j") == 0 && a + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++a]));
    } else if (std::strcmp(argv[a], "--column") == 0 && a + 1 < argc) {
      mode = Mode::kColumn;
      column = std::atoi(argv[++a]);
    } else if (std::strcmp(argv[a], "--constant") == 0) {
      mode = Mode::kConstant;
    } else if (std::strcmp(argv[a], "--offset") == 0) {
      mode = Mode::kOffset;
      if (a + 1 < argc && is_number(argv[a + 1])) column = std::atoi(argv[++a]);
    } else if (std::strcmp(argv[a], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[a], "--range") == 0) {
      range = true;
    } else if (std::strcmp(argv[a], "--digest") == 0) {
      mode = Mode::kDigest;
    } else if (std::strcmp(argv[a], "--step") == 0 && a + 1 < argc) {
      step = std::max(1, std::atoi(argv[++a]));
    } else if (std::strcmp(argv[a], "--tol") == 0 && a + 1 < argc) {
      tol = std::atof(argv[++a]);
    } else {
      only = argv[a];
    }
  }
  if (range) return range_main(threads, verbose, only, step, tol);
  int32_t count = 0;
  qmx_method_count(&count);
  struct Job {
    std::string id;
    const char* set;
    bool on_x;
    Verdict verdict;
  };
  std::vector<Job> jobs;
  for (int32_t m = 0; m < count; ++m) {
    qmx_method_info_v1_t info{};
    info.struct_size = sizeof info;
    qmx_method_info_v1(m, &info);
    const std::string id = info.method_id;
    if (!only.empty() && id.find(only) == std::string::npos) continue;
    for (const char* set : {"small", "large"}) {
      jobs.push_back({id, set, true, {}});
      if (mode == Mode::kUnits && info.inputs[0] != 0 && !joint(id)) jobs.push_back({id, set, false, {}});
    }
  }
  // The large set first: its fits take longest.
  std::vector<size_t> order(jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) order[j] = j;
  std::stable_partition(order.begin(), order.end(), [&](size_t j) { return std::strcmp(jobs[j].set, "large") == 0; });
  std::atomic<size_t> next{0};
  std::mutex print;
  auto worker = [&] {
    qmx_context_s* ctx = nullptr;
    qmx_context_create(&ctx);
    for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[order[j]];
      Run run{job.id.c_str()};
      if (const auto o = overrides().find(job.id); o != overrides().end()) {
        run = o->second;
        run.method_id = job.id.c_str();
      }
      const units_rows::Data& data =
          std::strcmp(job.set, "small") == 0 ? units_rows::small_set() : units_rows::large_set();
      const auto start = std::chrono::steady_clock::now();
      if (mode == Mode::kDigest) {
        job.verdict = digest_one(ctx, run, data);
      } else if (mode == Mode::kConstant || mode == Mode::kOffset) {
        job.verdict = level_one(ctx, run, data, mode, column);
      } else {
        job.verdict = sweep_one(ctx, run, data, job.on_x, mode == Mode::kColumn ? column : -1);
        if (mode == Mode::kColumn) job.verdict.input = "col " + std::to_string(column);
      }
      if (verbose) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard<std::mutex> lock(print);
        std::fprintf(stderr, "%-58s %-5s %-7s %-9s %6.1fs %s\n", job.id.c_str(), job.set,
                     !job.verdict.input.empty() ? job.verdict.input.c_str() : job.on_x ? "X" : "y",
                     job.verdict.cls.c_str(), seconds, job.verdict.detail.c_str());
      }
    }
    qmx_context_destroy(ctx);
  };
  (void)units_rows::small_set();
  (void)units_rows::large_set();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();

  if (mode == Mode::kDigest) {
    for (const Job& job : jobs) std::printf("%-58s %-5s %s\n", job.id.c_str(), job.set, job.verdict.detail.c_str());
    return 0;
  }
  std::map<std::string, int> totals;
  const int width = mode == Mode::kUnits ? 5 : 7;  // "col 301"
  std::printf("%-58s %-5s %-*s %-9s %s\n", "row", "set", width, "input", "class",
              mode == Mode::kUnits || mode == Mode::kColumn ? "first factor that shows it" : "what shows it");
  for (const Job& job : jobs) {
    ++totals[job.verdict.cls];
    if (job.verdict.cls == "same") continue;
    std::string detail = job.verdict.detail;
    if (detail.size() > 150) detail = detail.substr(0, 147) + "...";
    std::printf("%-58s %-5s %-*s %-9s %s\n", job.id.c_str(), job.set, width,
                !job.verdict.input.empty() ? job.verdict.input.c_str() : job.on_x ? "X" : "y",
                job.verdict.cls.c_str(), detail.c_str());
    // Every level that refuses or answers otherwise, for the rows that must not.
    if (job.verdict.lines.size() > 1 || (job.verdict.lines.size() == 1 && job.verdict.detail.size() > 150)) {
      for (const std::string& line : job.verdict.lines) std::printf("    %s\n", line.c_str());
    }
  }
  std::printf("\n");
  for (const auto& [cls, n] : totals) std::printf("%-9s %d\n", cls.c_str(), n);
  std::fprintf(stderr, "%.0f s with -j %d\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), threads);
  return totals.count("wrong") || totals.count("refusal") ? 1 : 0;
}
