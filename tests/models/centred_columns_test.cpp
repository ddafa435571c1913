// What a column carries once centred. Beside ordinary spectra, a constant column (a set-point
// temperature, a saturated channel, a flag) carries nothing once centred, a column on a large
// offset (a pressure in Pa, a time stamp) carries only its spread, and a column in units of
// its own carries the same once the fit scales it. Every row that centres X must answer as
// on the data without that column, without the offset (within what centring rounds off it,
// v eps over the column's spread), or in the column's own units. Counts up to the data's
// rank reach the components whose tests are taken at rounding level, where a size taken
// from the raw data (the offset or the constant inflating it) ends the fit early or lets a
// component of rounding through.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "models/extended/extended_pls.hpp"
#include "models/extended/n_pls.hpp"
#include "models/extended/pls_diagnostics.hpp"
#include "models/extended/sparse_pls_da.hpp"
#include "models/fits.hpp"
#include "support/param_names.hpp"
#include "support/units_rows.hpp"

namespace {

using units_rows::Data;
using units_rows::Outcome;
using units_rows::Run;
using units_rows::Setting;

constexpr double kEps = 0x1p-52;
constexpr int64_t kConstantColumn = 4, kOffsetColumn = 6, kUnitsColumn = 9;

enum class Change { kConstant, kNearConstant, kOffset, kUnits };

struct Case {
  Run run;
  std::vector<Change> changes;
  // The reference of a constant column is the same data with that column at 0 (exactly zero
  // once centred) where the row needs every column: an unfolded tensor, random subspaces.
  bool keep_width = false;
  // The fitted record is affine (mean + (x - x_mean) B) and the fit gives a constant column a
  // coefficient of its own (N-PLS folds its weights into a rank-one tensor): its predictions
  // carry the constant's rounding as an offset's.
  bool constant_as_offset = false;
};

// The answers compared: predictions, scores and decisions, and the procedures' statistics;
// coefficients and means are in the columns' own terms.
bool compared(const std::string& name) {
  static const char* const kNames[] = {"predict", "decision_function", "predict_proba", "labels",
                                       "transform", "press_per_component", "rmse_per_component",
                                       "selected_n_components", "q", "t2", "q_reference", "t2_reference",
                                       "q_alarms", "t2_alarms"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

Data with_column(const Data& d, int64_t j, const std::function<double(double, int64_t)>& f) {
  Data e = d;
  for (int64_t i = 0; i < d.n; ++i) {
    e.X[static_cast<size_t>(i * d.p + j)] = f(d.X[static_cast<size_t>(i * d.p + j)], i);
    e.XT[static_cast<size_t>(i * d.p + j)] = f(d.XT[static_cast<size_t>(i * d.p + j)], i);
  }
  for (int64_t i = 0; i < d.n_new; ++i) {
    e.Xnew[static_cast<size_t>(i * d.p + j)] = f(d.Xnew[static_cast<size_t>(i * d.p + j)], d.n + i);
  }
  return e;
}

Data without_column(const Data& d, int64_t j) {
  Data e = d;
  e.p = d.p - 1;
  const auto cut = [&](const std::vector<double>& M, int64_t rows) {
    std::vector<double> v;
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t c = 0; c < d.p; ++c) {
        if (c != j) v.push_back(M[static_cast<size_t>(i * d.p + c)]);
      }
    }
    return v;
  };
  e.X = cut(d.X, d.n);
  e.XT = cut(d.XT, d.n);
  e.Xnew = cut(d.Xnew, d.n_new);
  e.axis.erase(e.axis.begin() + j);
  return e;
}

// The largest deviation of got from want over the compared parts, relative to the spread of
// each part of want; discrete parts must be equal.
void expect_same(const Outcome& got, const Outcome& want, double tol, const std::string& what) {
  ASSERT_EQ(want.status, 0) << what << " (reference): " << want.message;
  ASSERT_EQ(got.status, 0) << what << ": " << got.message;
  int seen = 0;
  for (const units_rows::Part& g : got.parts) {
    if (!compared(g.name)) continue;
    for (const units_rows::Part& w : want.parts) {
      if (w.name != g.name) continue;
      ++seen;
      ASSERT_EQ(g.values.size(), w.values.size()) << what << ", " << g.name;
      if (g.discrete) {
        EXPECT_EQ(g.values, w.values) << what << ", " << g.name;
        continue;
      }
      double lo = INFINITY, hi = -INFINITY, dev = 0.0;
      for (size_t i = 0; i < w.values.size(); ++i) {
        lo = std::fmin(lo, w.values[i]);
        hi = std::fmax(hi, w.values[i]);
        dev = std::fmax(dev, std::fabs(g.values[i] - w.values[i]));
      }
      const double spread = hi > lo ? hi - lo : std::fmax(std::fabs(hi), 1e-300);
      EXPECT_LE(dev / spread, tol) << what << ", " << g.name;
    }
  }
  EXPECT_GT(seen, 0) << what << ": no answer compared";
}

std::string name_of(const Case& c) {
  std::string name = c.run.method_id;
  for (const Setting& s : c.run.settings) name += std::string(" ") + s.name + " " + std::to_string(int(s.number));
  return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

const std::vector<Change> kCentring = {Change::kConstant, Change::kNearConstant, Change::kOffset};
const std::vector<Change> kScaling = {Change::kConstant, Change::kNearConstant, Change::kOffset, Change::kUnits};

std::vector<Case> cases() {
  const auto S = [](const char* name, double v) { return Setting{name, v}; };
  const auto E = [](const char* name, const char* choice) { return Setting{name, 0, choice}; };
  return {
      // Sparse PLS-DA refuses a constant column it cannot scale, as its own definition says.
      {{"models.sparse.sparse_pls_da", {S("n_components", 6)}}, {Change::kOffset, Change::kUnits}},
      {{"models.heads.pls_cox", {S("n_components", 24)}}, kScaling},
      {{"models.heads.pls_glm", {S("n_components", 24)}}, kCentring},
      // (Counts the data hold: past them the kernel refuses.)
      {{"diagnostics.approximate_press", {S("max_components", 12)}}, kCentring},
      {{"models.regularized.weighted_pls", {S("n_components", 12)}}, kCentring},
      {{"models.regularized.ridge"}, kScaling},
      {{"models.regularized.ridge", {S("alpha", 0.0)}}, kScaling},
      // (A count the data hold without the constant column: past it LW-PLS refuses.)
      {{"models.local.lw_pls", {S("n_neighbors", 39), S("n_components", 23)}}, kCentring},
      {{"models.local.lw_pls", {S("n_neighbors", 12), E("mode", "knn"), S("n_components", 8)}}, kScaling},
      {{"models.ensembles.bagging_pls", {S("n_components", 16)}}, kCentring},
      {{"models.ensembles.boosting_pls", {S("n_components", 16)}}, kCentring},
      {{"models.ensembles.random_subspace_pls", {S("n_components", 8)}}, kCentring, true},
      {{"models.multiblock.mir_pls", {S("n_components", 16)}}, kCentring},
      // A constant column leaves the centred 24 columns 23 components; the 24th is refused.
      {{"models.specialized.tensor_pls", {S("mode_j", 4), S("mode_k", 6), S("n_components", 23)}}, kCentring, true,
       true},
      {{"models.specialized.gpr_pls", {S("n_components", 12)}}, kCentring},
      {{"models.classification.pls_lda", {S("n_components", 12)}}, kCentring},
      {{"models.classification.pls_logistic", {S("n_components", 8)}}, kCentring},
      {{"models.specialized.recursive", {S("window_size", 30), S("n_components", 20)}}, kScaling},
      {{"diagnostics.pls_monitoring", {S("n_components", 16)}}, kCentring},
  };
}

class CentredColumns : public ::testing::TestWithParam<Case> {};

TEST_P(CentredColumns, AnswerAsTheColumnCarries) {
  const Case& c = GetParam();
  const Data& data = units_rows::small_set();
  qmx_context_s ctx;
  double lo = INFINITY, hi = -INFINITY;
  for (int64_t i = 0; i < data.n; ++i) {
    lo = std::fmin(lo, data.X[static_cast<size_t>(i * data.p + kOffsetColumn)]);
    hi = std::fmax(hi, data.X[static_cast<size_t>(i * data.p + kOffsetColumn)]);
  }
  const double spread = hi - lo;
  for (const Change change : c.changes) {
    switch (change) {
      case Change::kConstant:
      case Change::kNearConstant:
        for (const double v : {0.1, 298.15, 1e9}) {
          // Near: a spread of one part in 1e15, within what centring rounds off.
          const bool near = change == Change::kNearConstant;
          const Data with = with_column(data, kConstantColumn, [&](double, int64_t i) {
            return near ? v * (1.0 + 1e-15 * static_cast<double>((i * 7919) % 13 - 6) / 6.0) : v;
          });
          const Data reference = c.keep_width ? with_column(data, kConstantColumn, [](double, int64_t) { return 0.0; })
                                              : without_column(data, kConstantColumn);
          const double tol = c.constant_as_offset ? 1e-8 + 200.0 * v * kEps / spread : 1e-8;
          expect_same(units_rows::run(&ctx, c.run, with, 1, 1), units_rows::run(&ctx, c.run, reference, 1, 1), tol,
                      std::string(near ? "near-" : "") + "constant column " + std::to_string(v));
        }
        break;
      case Change::kOffset:
        for (const double v : {1e5, 1e7, 1e9}) {
          const Data with = with_column(data, kOffsetColumn, [&](double x, int64_t) { return x + v; });
          // The same doubles without the offset (exact: they lie within a factor 2 of v).
          const Data reference = with_column(with, kOffsetColumn, [&](double x, int64_t) { return x - v; });
          expect_same(units_rows::run(&ctx, c.run, with, 1, 1), units_rows::run(&ctx, c.run, reference, 1, 1),
                      1e-7 + 200.0 * v * kEps / spread, "column plus " + std::to_string(v));
        }
        break;
      case Change::kUnits:
        for (const double f : {0x1p30, 1e9, 0x1p-30, 1e-9}) {
          const Data with = with_column(data, kUnitsColumn, [&](double x, int64_t) { return x * f; });
          expect_same(units_rows::run(&ctx, c.run, with, 1, 1), units_rows::run(&ctx, c.run, data, 1, 1), 1e-8,
                      "column times " + std::to_string(f));
        }
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CentredColumns, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
  return param_names::test_name(name_of(info.param) + "_" + std::to_string(info.index));
});

// The fits no registry row reaches with these settings, called directly: sample weights
// that differ, the legacy SIMPLS variants, and DModX against reference rows, whose scale s0
// falls back to 1 when their residuals are at rounding level.
struct DirectCase {
  const char* name;
  // The answer on the data, or empty with a failure.
  std::function<std::vector<double>(const Data&)> answer;
  std::vector<double> offsets;
  bool keep_width = false;  // as Case::keep_width
  // Whether a near-constant column is tried: not where the fit gives the column a
  // coefficient, so that new rows' own spread in it enters their predictions.
  bool near = true;
};

qmx_matrix_view_t view(const std::vector<double>& v, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(v.data()), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// m_y + (x - m_x) B for every new row (q = B's width).
std::vector<double> affine_predictions(const Data& d, const std::vector<double>& x_mean,
                                       const std::vector<double>& y_mean, const std::vector<double>& B) {
  const size_t q = y_mean.size();
  std::vector<double> out(static_cast<size_t>(d.n_new) * q);
  for (int64_t i = 0; i < d.n_new; ++i) {
    for (size_t k = 0; k < q; ++k) {
      double s = y_mean[k];
      for (int64_t j = 0; j < d.p; ++j) {
        s += (d.Xnew[static_cast<size_t>(i * d.p + j)] - x_mean[static_cast<size_t>(j)]) *
             B[static_cast<size_t>(j) * q + k];
      }
      out[static_cast<size_t>(i) * q + k] = s;
    }
  }
  return out;
}

std::vector<double> weighted(const Data& d, qmx_solver_t solver) {
  qmx::core::Context ctx;
  qmx::core::Config c;
  c.solver = solver;
  c.n_components = 12;
  std::vector<double> w(static_cast<size_t>(d.n));
  for (int64_t i = 0; i < d.n; ++i) w[static_cast<size_t>(i)] = 0.5 + 0.4 * static_cast<double>(i % 5);
  qmx::core::WeightedPlsResult r;
  if (qmx::core::fit_weighted_pls(ctx, c, view(d.X, d.n, d.p), view(d.y, d.n, 1), w, r) != QMX_STATUS_OK) return {};
  return affine_predictions(d, r.x_mean, r.y_mean, r.coefficients);
}

std::vector<DirectCase> direct_cases() {
  const std::vector<double> kOffsets = {1e5, 1e7, 1e9};
  return {
      {"weighted PLS, NIPALS", [](const Data& d) { return weighted(d, QMX_SOLVER_NIPALS); }, kOffsets},
      {"weighted PLS, SIMPLS", [](const Data& d) { return weighted(d, QMX_SOLVER_SIMPLS); }, kOffsets},
      {"sparse PLS-DA, SIMPLS",
       [](const Data& d) {
         qmx::core::Context ctx;
         qmx::core::Config c;
         c.sparse_simpls_legacy = 1;
         c.n_components = 20;
         const std::vector<int32_t> labels(d.labels.begin(), d.labels.end());
         qmx::core::SparsePlsDaResult r;
         if (qmx::core::fit_sparse_pls_da(ctx, c, view(d.X, d.n, d.p), labels, r) != QMX_STATUS_OK) {
           return std::vector<double>();
         }
         return affine_predictions(d, r.x_mean, r.y_mean, r.coefficients);
       },
       kOffsets},
      {"approximate PRESS, inflated residuals",
       [](const Data& d) {
         qmx::core::Context ctx;
         qmx::core::Config c;
         c.approximate_press_legacy = 1;
         qmx::core::ApproximatePressResult r;
         if (qmx::core::approximate_press(ctx, c, view(d.X, d.n, d.p), view(d.y, d.n, 1), 12, r) != QMX_STATUS_OK) {
           return std::vector<double>();
         }
         return r.press_per_component;
       },
       kOffsets},
      // Predicted as the fit defines it, m_y + (x - m_x) B: the column constant once centred
      // adds nothing to rows at its constant, though the rank-one fold of the weights gives
      // it a coefficient. (23 components: the centred 24 columns hold no more.)
      {"N-PLS",
       [](const Data& d) {
         qmx::core::Context ctx;
         qmx::core::Config c;
         c.n_components = 23;
         qmx::core::NPlsResult r;
         std::vector<double> out;
         if (qmx::core::fit_n_pls(ctx, c, view(d.X, d.n, d.p), 4, 6, view(d.y, d.n, 1), r) != QMX_STATUS_OK ||
             qmx::core::predict_n_pls(ctx, r, view(d.Xnew, d.n_new, d.p), out) != QMX_STATUS_OK) {
           out.clear();
         }
         return out;
       },
       kOffsets, true, false},
      // An offset far beyond the others: the reference rows' residuals are real, and only a
      // size taken from the raw rows would take them for rounding (s0 = 1).
      {"DModX against the training rows",
       [](const Data& d) {
         qmx::core::Context ctx;
         qmx::core::Config c;
         c.solver = QMX_SOLVER_SIMPLS;
         c.n_components = 4;
         qmx::core::ModelHolder model;
         const qmx_matrix_view_t X = view(d.X, d.n, d.p);
         std::vector<double> out;
         if (qmx::core::fit_model(&ctx, c, X, view(d.y, d.n, 1), model) != QMX_STATUS_OK ||
             qmx::core::pls_dmodx(ctx, *model, view(d.Xnew, d.n_new, d.p), &X, out) != QMX_STATUS_OK) {
           out.clear();
         }
         return out;
       },
       {1e5, 1e9, 1e12}},
  };
}

class CentredColumnsDirect : public ::testing::TestWithParam<DirectCase> {};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

double deviation(const std::vector<double>& got, const std::vector<double>& want) {
  double lo = INFINITY, hi = -INFINITY, dev = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    lo = std::fmin(lo, want[i]);
    hi = std::fmax(hi, want[i]);
    dev = std::fmax(dev, std::fabs(got[i] - want[i]));
  }
  return dev / (hi > lo ? hi - lo : std::fmax(std::fabs(hi), 1e-300));
}

TEST_P(CentredColumnsDirect, AnswerAsTheColumnCarries) {
  const DirectCase& c = GetParam();
  const Data& data = units_rows::small_set();
  double lo = INFINITY, hi = -INFINITY;
  for (int64_t i = 0; i < data.n; ++i) {
    lo = std::fmin(lo, data.X[static_cast<size_t>(i * data.p + kOffsetColumn)]);
    hi = std::fmax(hi, data.X[static_cast<size_t>(i * data.p + kOffsetColumn)]);
  }
  const std::vector<double> without =
      c.answer(c.keep_width ? with_column(data, kConstantColumn, [](double, int64_t) { return 0.0; })
                            : without_column(data, kConstantColumn));
  ASSERT_FALSE(without.empty());
  for (const double v : {0.1, 298.15, 1e9}) {
    for (const bool near : {false, c.near}) {
      const std::vector<double> got = c.answer(with_column(data, kConstantColumn, [&](double, int64_t i) {
        return near ? v * (1.0 + 1e-15 * static_cast<double>((i * 7919) % 13 - 6) / 6.0) : v;
      }));
      ASSERT_EQ(got.size(), without.size()) << (near ? "near-" : "") << "constant column " << v;
      EXPECT_LE(deviation(got, without), 1e-8) << (near ? "near-" : "") << "constant column " << v;
    }
  }
  for (const double v : c.offsets) {
    const Data with = with_column(data, kOffsetColumn, [&](double x, int64_t) { return x + v; });
    const std::vector<double> got = c.answer(with);
    const std::vector<double> want =
        c.answer(with_column(with, kOffsetColumn, [&](double x, int64_t) { return x - v; }));
    ASSERT_EQ(got.size(), want.size()) << "column plus " << v;
    ASSERT_FALSE(want.empty());
    EXPECT_LE(deviation(got, want), 1e-7 + 200.0 * v * kEps / (hi - lo)) << "column plus " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(Fits, CentredColumnsDirect, ::testing::ValuesIn(direct_cases()),
                         param_names::ByName());

}  // namespace
