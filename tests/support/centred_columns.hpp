// Registry rows on data with one column that a fit which centres X sees only through its
// centred values: a constant column (any value gives the answer of the column at 0), a
// column on a large offset (the answer without the offset, within what centring rounds off
// it), and, for rows that scale X, one column in other units (the answer in its own units).
// Through the public C interface (units_rows::run), shared by the multiblock and the
// selection tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/units_rows.hpp"

namespace centred_columns {

using units_rows::Data;
using units_rows::Outcome;

// `d` with column j of X, the new rows and the target domain replaced by f(row, value).
template <class F>
Data with_column(const Data& d, int64_t j, F f) {
  Data out = d;
  const auto apply = [&](std::vector<double>& M, int64_t rows) {
    for (int64_t i = 0; i < rows; ++i) {
      double& v = M[static_cast<size_t>(i * d.p + j)];
      v = f(i, v);
    }
  };
  apply(out.X, d.n);
  apply(out.XT, d.n);
  apply(out.Xnew, d.n_new);
  return out;
}

// The largest value less the smallest.
inline double spread(const std::vector<double>& v) {
  double lo = INFINITY, hi = -INFINITY;
  for (const double x : v) {
    lo = std::fmin(lo, x);
    hi = std::fmax(hi, x);
  }
  return v.empty() ? 0.0 : hi - lo;
}

// How far `got` is from `ref`: the largest deviation of a continuous part over the spread of
// ref's part; infinity where a discrete part (indices, labels, a mask) differs, a part's
// shape does, a part is missing or either failed. The continuous parts of a row that
// `selects` (its transform is the selected columns, in their own values) are compared by
// shape alone: its choice of columns is its answer.
inline double deviation(const Outcome& got, const Outcome& ref, bool selects, std::string* what = nullptr) {
  if (got.status != 0 || ref.status != 0 || got.parts.size() != ref.parts.size()) {
    if (what) *what = "status " + std::to_string(got.status) + " " + got.message;
    return INFINITY;
  }
  double worst = 0.0;
  for (size_t k = 0; k < ref.parts.size(); ++k) {
    const units_rows::Part &g = got.parts[k], &r = ref.parts[k];
    double d = 0.0;
    if (g.name != r.name || g.values.size() != r.values.size()) {
      d = INFINITY;
    } else if (r.discrete) {
      d = g.values == r.values ? 0.0 : INFINITY;
    } else if (!selects) {
      const double s = spread(r.values);
      for (size_t e = 0; e < r.values.size(); ++e) {
        const double e_dev = std::fabs(g.values[e] - r.values[e]);
        d = std::fmax(d, s > 0.0 ? e_dev / s : (e_dev > 0.0 ? INFINITY : 0.0));
        if (std::isnan(g.values[e]) != std::isnan(r.values[e])) d = INFINITY;
      }
    }
    if (d > worst) {
      worst = d;
      if (what) *what = r.name;
    }
  }
  return worst;
}

// What is done to the column.
enum class Kind {
  kConstant,      // every value v: against the column at 0
  kNearConstant,  // v (1 + k 2^-52), k in -2 .. 2: against the column at 0
  kOffset,        // plus v: against the same data without it
  kUnits,         // times v: against the column in its own units (rows that scale X)
};

struct Case {
  Kind kind;
  double value;
};

// The cases every row that centres X meets; kUnits only where X's columns are scaled.
inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {Kind::kConstant, 0.1},        {Kind::kConstant, 298.15},     {Kind::kConstant, 1e9},
      {Kind::kNearConstant, 0.3},    {Kind::kNearConstant, 298.15}, {Kind::kOffset, 1e5},
      {Kind::kOffset, 1e7},          {Kind::kOffset, 1e9},          {Kind::kUnits, 1e9},
      {Kind::kUnits, 0x1p30},        {Kind::kUnits, 0x1p-30},       {Kind::kUnits, 1e-9},
  };
  return table;
}

inline std::string label(const Case& c) {
  const char* names[] = {"constant", "near-constant", "offset", "times"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %g", names[static_cast<int>(c.kind)], c.value);
  return buf;
}

// The data of a case and of its reference, for column j of `d`.
struct Pair {
  Data data, reference;
};

inline Pair pair_of(const Data& d, int64_t j, const Case& c) {
  const double v = c.value;
  switch (c.kind) {
    case Kind::kConstant:
      return {with_column(d, j, [v](int64_t, double) { return v; }),
              with_column(d, j, [](int64_t, double) { return 0.0; })};
    case Kind::kNearConstant:
      return {with_column(d, j, [v](int64_t i, double) { return v * (1.0 + 0x1p-52 * static_cast<double>(i % 5 - 2)); }),
              with_column(d, j, [](int64_t, double) { return 0.0; })};
    case Kind::kOffset: {
      Data shifted = with_column(d, j, [v](int64_t, double x) { return x + v; });
      // The reference holds the same doubles less the offset (exact: both are near v).
      Data back = with_column(shifted, j, [v](int64_t, double x) { return x - v; });
      return {shifted, back};
    }
    case Kind::kUnits:
      return {with_column(d, j, [v](int64_t, double x) { return x * v; }), d};
  }
  return {d, d};
}

// The tolerance of a case, relative to the spread of the answer: 1e-8 for a constant column
// (it carries nothing once centred), 1e-7 + 200 v eps / (the column's spread) for an offset
// (what centring rounds off it), and 1e-9 in the column's own units.
inline double tolerance(const Data& d, int64_t j, const Case& c) {
  if (c.kind == Kind::kOffset) {
    std::vector<double> column(static_cast<size_t>(d.n));
    for (int64_t i = 0; i < d.n; ++i) column[static_cast<size_t>(i)] = d.X[static_cast<size_t>(i * d.p + j)];
    return 1e-7 + 200.0 * c.value * 0x1p-52 / spread(column);
  }
  return c.kind == Kind::kUnits ? 1e-9 : 1e-8;
}

// A registry row: whether it scales X's columns (then one column in other units must give the
// answer in its own units too), and whether a step of it works on the raw columns by
// definition (then an offset may move its answer; a constant column still may not).
struct Row {
  units_rows::Run run;
  bool scales = false;
  bool raw_step = false;
};

// Every row on column `column` of the small set, every case against its reference.
inline void expect_centred_answers(const std::vector<Row>& rows, int64_t column) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  const Data& d = units_rows::small_set();
  const auto same_bits = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  };
  for (const Row& row : rows) {
    std::string name = row.run.method_id;
    for (const units_rows::Setting& setting : row.run.settings) name += std::string(" ") + setting.name;
    const bool selects = std::string(row.run.method_id).rfind("selection.", 0) == 0;
    // Several cases share a reference (the column at 0, the data in their own units): each
    // distinct one is fitted once per row.
    std::vector<std::pair<Data, Outcome>> fitted;
    for (const Case& c : cases()) {
      if (c.kind == Kind::kUnits && !row.scales) continue;
      if (c.kind == Kind::kOffset && row.raw_step) continue;
      const Pair pair = pair_of(d, column, c);
      const Outcome got = units_rows::run(ctx, row.run, pair.data, 1.0, 1.0);
      auto known = std::find_if(fitted.begin(), fitted.end(), [&](const std::pair<Data, Outcome>& f) {
        return same_bits(f.first.X, pair.reference.X) && same_bits(f.first.Xnew, pair.reference.Xnew) &&
               same_bits(f.first.XT, pair.reference.XT);
      });
      if (known == fitted.end()) {
        fitted.emplace_back(pair.reference, units_rows::run(ctx, row.run, pair.reference, 1.0, 1.0));
        known = std::prev(fitted.end());
      }
      const Outcome& ref = known->second;
      EXPECT_EQ(ref.status, 0) << name << ": " << ref.message;
      std::string what;
      EXPECT_LE(deviation(got, ref, selects, &what), tolerance(d, column, c))
          << name << ", column " << column << " " << label(c) << ": " << what;
    }
  }
  qmx_context_destroy(ctx);
}

}  // namespace centred_columns
