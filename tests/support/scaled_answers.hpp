// A method result on data times factors against the result on the data as they are: each
// entry that carries units times the factors to its degrees in X and in y, every other
// continuous entry unchanged, indices and labels equal. Shared by the tests that take fits
// to data near the ends of the doubles, where squares and products of the data's sizes
// leave the normal range unless the fit works in the data's units.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/units_rows.hpp"

namespace scaled_answers {

// An entry's degree in X's and in y's scale; entries not listed have none.
struct Degree {
  const char* name;
  int x = 0;
  int y = 0;
};

// The data's factors: X (with any new rows) by x, y by y.
struct Factor {
  std::string label;
  double x = 1.0;
  double y = 1.0;
};

// The factors the fits must take, each on X, on y and on both: beyond the square roots of
// the smallest and largest doubles, where a square or a product of sizes leaves them.
inline std::vector<Factor> far_factors() {
  const struct {
    const char* label;
    double c;
  } values[] = {{"1e-150", 1e-150}, {"2^-1000", 0x1p-1000}, {"1e-300", 1e-300}, {"1e101", 1e101},
                {"1e150", 1e150},   {"1e200", 1e200},       {"1e300", 1e300}};
  std::vector<Factor> out;
  for (const auto& v : values) {
    out.push_back({std::string("X times ") + v.label, v.c, 1.0});
    out.push_back({std::string("y times ") + v.label, 1.0, v.c});
    out.push_back({std::string("X and y times ") + v.label, v.c, v.c});
  }
  return out;
}

// The same factors as powers of two 2^k: every step of a fit in the data's units scales
// exactly, so the answer must come out bit for bit.
inline std::vector<Factor> far_powers_of_two() {
  std::vector<Factor> out;
  for (const int k : {-1000, -600, -500, 500, 600, 1000}) {
    const double c = std::ldexp(1.0, k);
    const std::string label = "2^" + std::to_string(k);
    out.push_back({"X times " + label, c, 1.0});
    out.push_back({"y times " + label, 1.0, c});
    out.push_back({"X and y times " + label, c, c});
  }
  return out;
}

// Every entry of `got` against `base` at factor f: within `tolerance` of the largest
// expected magnitude of the entry (0: equal bit for bit).
inline void expect_scaled(const units_rows::Outcome& base, const units_rows::Outcome& got, const Factor& f,
                          const std::vector<Degree>& degrees, double tolerance) {
  ASSERT_EQ(got.parts.size(), base.parts.size()) << f.label;
  for (size_t i = 0; i < base.parts.size(); ++i) {
    const units_rows::Part& b = base.parts[i];
    const units_rows::Part& g = got.parts[i];
    ASSERT_EQ(g.name, b.name) << f.label;
    ASSERT_EQ(g.values.size(), b.values.size()) << f.label << ": " << b.name;
    if (b.discrete) {
      EXPECT_EQ(g.values, b.values) << f.label << ": " << b.name;
      continue;
    }
    Degree d{b.name.c_str()};
    for (const Degree& listed : degrees) {
      if (b.name == listed.name) d = listed;
    }
    const double factor = std::pow(f.x, d.x) * std::pow(f.y, d.y);
    double top = 0.0, deviation = 0.0;
    for (size_t e = 0; e < b.values.size(); ++e) {
      const double expected = b.values[e] * factor;
      top = std::fmax(top, std::fabs(expected));
      deviation = std::isfinite(g.values[e]) ? std::fmax(deviation, std::fabs(g.values[e] - expected)) : INFINITY;
    }
    if (tolerance == 0.0) {
      for (size_t e = 0; e < b.values.size(); ++e) {
        ASSERT_EQ(g.values[e], b.values[e] * factor) << f.label << ": " << b.name << " entry " << e;
      }
    } else {
      EXPECT_LE(deviation, tolerance * top) << f.label << ": " << b.name;
    }
  }
}

// The entries of a method result (which it destroys), or its status and message.
inline units_rows::Outcome outcome(qmx_context_s* ctx, qmx_status_t status, qmx_method_result_s* result) {
  units_rows::Outcome out;
  out.status = status;
  if (status != QMX_STATUS_OK) {
    const char* text = qmx_context_last_error(ctx);
    out.message = text != nullptr ? text : "";
  } else {
    units_rows::detail::read_result(result, out);
  }
  qmx_method_result_destroy(result);
  return out;
}

}  // namespace scaled_answers
