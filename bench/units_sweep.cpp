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
// With --column j, the sweep instead scales column j of X alone (see column_one).
//
// Usage: units_sweep [-j threads] [-v] [--column j] [substring of a method id]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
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
};

// Compares one answer with the base answer scaled by c^degree, element by element.
bool matches(const Outcome& base, const std::vector<int>& degrees, const std::vector<std::vector<int>>& mixed,
             const Outcome& got, double c,
             std::string& detail) {
  if (got.parts.size() != base.parts.size()) {
    detail = "another set of answers";
    return false;
  }
  for (size_t i = 0; i < base.parts.size(); ++i) {
    const auto& b = base.parts[i].values;
    const auto& g = got.parts[i].values;
    if (b.size() != g.size()) {
      detail = base.parts[i].name + " changed shape";
      return false;
    }
    if (base.parts[i].discrete) {
      if (b != g) {
        detail = base.parts[i].name + " changed";
        return false;
      }
      continue;
    }
    const int d = degrees[i];
    double rel = 0.0;
    if (d == kMixed) {
      // Each element against its own scaled value.
      for (size_t e = 0; e < b.size(); ++e) {
        const int de = mixed[i][e];
        const double expect = de == kAny ? b[e] : b[e] * std::pow(c, de);
        if (same_value(expect, g[e])) continue;
        rel = std::max(rel, std::fabs(g[e] - expect) / std::fabs(expect));
        if (std::isnan(rel)) rel = INFINITY;
      }
    } else {
      rel = units_rows::relative_deviation(b, g, d == kAny ? 1.0 : c, d == kAny ? 0 : d);
    }
    if (!(rel <= 1e-6)) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s off by %.2g", base.parts[i].name.c_str(), rel);
      detail = buf;
      return false;
    }
  }
  return true;
}

// Rows whose X and y are one quantity in one unit (predictions and references): they scale together.
bool joint(const std::string& id) { return id == "diagnostics.regression_metrics"; }

Verdict sweep_one(qmx_context_s* ctx, const Run& run, const units_rows::Data& data, bool on_x) {
  const bool both = joint(run.method_id);
  auto at = [&](double c) {
    return units_rows::run(ctx, run, data, on_x || both ? c : 1.0, on_x && !both ? 1.0 : c);
  };
  const Outcome base = at(1.0);
  if (base.status != 0) return {"fails", "status " + std::to_string(base.status) + " " + base.message};
  const Outcome two = at(2.0), half = at(0.5);
  // Degrees from c = 2 and 1/2: a part without one is already wrong at 2.
  std::vector<int> degrees(base.parts.size(), kAny);
  std::vector<std::vector<int>> mixed(base.parts.size());
  std::string first_wrong, first_refusal;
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
      if (!matches(base, degrees, mixed, two, 2.0, detail) || !matches(base, degrees, mixed, half, 0.5, detail))
        first_wrong = "2: " + detail;
    }
  }
  bool wrong_at_power_of_two = !first_wrong.empty();
  if (first_wrong.empty() && first_refusal.empty()) {
    for (const Factor& f : factors()) {
      if (f.c == 2.0 || f.c == 0.5) continue;
      const Outcome got = at(f.c);
      if (got.status != 0) {
        if (first_refusal.empty())
          first_refusal = std::string(f.label) + ": status " + std::to_string(got.status) + " " + got.message;
        continue;
      }
      std::string detail;
      if (!matches(base, degrees, mixed, got, f.c, detail)) {
        int e = 0;
        if (std::frexp(f.c, &e) == 0.5) wrong_at_power_of_two = true;
        if (first_wrong.empty()) first_wrong = std::string(f.label) + ": " + detail;
      }
    }
  }
  // Exact at every power of two, off only where the scaled data are rounded: when the same
  // data nudged by one ulp, or in units within a millionth of their own (1 +- 2^-40 .. 2^-20),
  // already give an answer beyond the tolerance, the answer is decided by rounding (a
  // near-tie, an ill-conditioned system, an iteration that stops anywhere within its
  // tolerance), not by a constant in absolute units.
  if (!first_wrong.empty() && first_refusal.empty() && !wrong_at_power_of_two) {
    const units_rows::Nudge where = on_x || both ? units_rows::Nudge::kX : units_rows::Nudge::kY;
    for (uint64_t pattern = 0; pattern < 4; ++pattern) {
      const Outcome nudged = units_rows::run(ctx, run, data, 1.0, 1.0, where, pattern);
      std::string detail;
      if (nudged.status == 0 && !matches(base, degrees, mixed, nudged, 1.0, detail))
        return {"rounding", first_wrong + "; exact at every power of two, a one-ulp nudge: " + detail};
    }
    for (const int k : {40, 30, 23, 20}) {
      for (const double c : {1.0 + std::ldexp(1.0, -k), 1.0 - std::ldexp(1.0, -k)}) {
        const Outcome near = at(c);
        std::string detail;
        if (near.status == 0 && !matches(base, degrees, mixed, near, c, detail)) {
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
    const std::string detail = !first_wrong.empty() ? first_wrong : first_refusal;
    if (p != params.end()) return {"parameter", std::string("(") + p->second + ") " + detail};
    if (const auto d = nonlinear_rows().find(run.method_id); d != nonlinear_rows().end())
      return {"nonlinear", std::string("(") + d->second + ") " + detail};
    return {first_wrong.empty() ? "refusal" : "wrong", detail};
  }
  return {"same", ""};
}

// One column of X in units of its own beside the rest (a temperature or a concentration among
// spectra): at each factor the row must still fit; an answer that moves is no fault by itself
// (a fit on unscaled columns weighs the column by its units), a refusal is.
//   same      every factor gives the answer of the column in its own units (1e-6)
//   moved     every factor fits, some answer differs
//   refusal   a factor fails where the column in its own units fits
//   parameter a refusal, and the row takes a parameter in data units
//   fails     the row fails on the data as they are
Verdict column_one(qmx_context_s* ctx, const Run& run, const units_rows::Data& data, int64_t column) {
  const Outcome base = units_rows::run(ctx, run, data, 1.0, 1.0);
  if (base.status != 0) return {"fails", "status " + std::to_string(base.status) + " " + base.message};
  static const Factor kColumnFactors[] = {{"1e9", 1e9},   {"2^30", 0x1p30},   {"1e-9", 1e-9},
                                          {"2^-30", 0x1p-30}, {"1e16", 1e16}, {"1e-16", 1e-16}};
  std::string moved;
  for (const Factor& f : kColumnFactors) {
    const Outcome got = units_rows::run(ctx, run, data, f.c, 1.0, units_rows::Nudge::kNone, 0, column);
    if (got.status != 0) {
      const std::string detail = std::string(f.label) + ": status " + std::to_string(got.status) + " " + got.message;
      if (const auto p = data_unit_parameters().find(run.method_id); p != data_unit_parameters().end())
        return {"parameter", std::string("(") + p->second + ") " + detail};
      return {"refusal", detail};
    }
    if (!moved.empty()) continue;
    std::string detail;
    std::vector<int> any(base.parts.size(), kAny);
    if (!matches(base, any, {}, got, 1.0, detail)) moved = std::string(f.label) + ": " + detail;
  }
  return moved.empty() ? Verdict{"same", ""} : Verdict{"moved", moved};
}

}  // namespace

int main(int argc, char** argv) {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool verbose = false;
  std::string only;
  int64_t column = -1;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "-j") == 0 && a + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++a]));
    } else if (std::strcmp(argv[a], "--column") == 0 && a + 1 < argc) {
      column = std::atoi(argv[++a]);
    } else if (std::strcmp(argv[a], "-v") == 0) {
      verbose = true;
    } else {
      only = argv[a];
    }
  }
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
      if (column < 0 && info.inputs[0] != 0 && !joint(id)) jobs.push_back({id, set, false, {}});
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
      job.verdict = column >= 0 ? column_one(ctx, run, data, column) : sweep_one(ctx, run, data, job.on_x);
      if (verbose) {
        std::lock_guard<std::mutex> lock(print);
        std::fprintf(stderr, "%-58s %-5s %s %-9s %s\n", job.id.c_str(), job.set, job.on_x ? "X" : "y",
                     job.verdict.cls.c_str(), job.verdict.detail.c_str());
      }
    }
    qmx_context_destroy(ctx);
  };
  (void)units_rows::small_set();
  (void)units_rows::large_set();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();

  std::map<std::string, int> totals;
  std::printf("%-58s %-5s %-5s %-9s %s\n", "row", "set", "input", "class", "first factor that shows it");
  for (const Job& job : jobs) {
    ++totals[job.verdict.cls];
    if (job.verdict.cls == "same") continue;
    std::string detail = job.verdict.detail;
    if (detail.size() > 150) detail = detail.substr(0, 147) + "...";
    std::printf("%-58s %-5s %-5s %-9s %s\n", job.id.c_str(), job.set, job.on_x ? "X" : "y", job.verdict.cls.c_str(),
                detail.c_str());
  }
  std::printf("\n");
  for (const auto& [cls, n] : totals) std::printf("%-9s %d\n", cls.c_str(), n);
  return totals.count("wrong") || totals.count("refusal") ? 1 : 0;
}
