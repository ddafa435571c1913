// What the stochastic-search tests share: the toy and sanity sets of
// gen_stochastic_selection_refs.py with their plans, comparisons against the replay's
// spans, and a byte image of a record for same-seed checks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "fixtures/stochastic_selection_refs.hpp"
#include "selection/selection_test_support.hpp"

namespace stochastic_test {

using namespace selection_test;
namespace refs = stochastic_refs;

// The toy set (30 x 12, three folds) the replays ran on.
struct Toy {
  qmx_matrix_view_t X = rowmajor(refs::kX, refs::kN, refs::kP);
  qmx_matrix_view_t Y = rowmajor(refs::kY, refs::kN, 1);
  ValidationPlan plan = plan_from_fold_ids(refs::kFoldOf, refs::kN, refs::kFolds);
  Config config = nipals(refs::kComponents);
};

// 60 x 30 standard normal, y the sum of columns 10 to 14 plus a little noise, five folds.
struct Sanity {
  qmx_matrix_view_t X = rowmajor(refs::kSanityX, refs::kSanityN, refs::kSanityP);
  qmx_matrix_view_t Y = rowmajor(refs::kSanityY, refs::kSanityN, 1);
  ValidationPlan plan = plan_from_fold_ids(refs::kSanityFoldOf, refs::kSanityN, refs::kSanityFolds);
  Config config = nipals(3);
};

template <class T>
std::vector<T> to_vector(refs::Span<T> s) {
  return std::vector<T>(s.data, s.data + s.size);
}

// Integer paths and shares computed from counts must agree exactly.
template <class T>
void expect_same(const std::vector<T>& got, refs::Span<T> want, const std::string& what) {
  EXPECT_EQ(got, to_vector(want)) << what;
}

// RMSE paths: |got - want| <= tol * max(1, |want|); +infinity must match exactly.
inline void expect_near(const std::vector<double>& got, refs::Span<double> want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size) << what;
  for (size_t i = 0; i < want.size; ++i) {
    if (std::isinf(want.data[i])) {
      EXPECT_EQ(got[i], want.data[i]) << what << " [" << i << "]";
    } else {
      EXPECT_NEAR(got[i], want.data[i], tol * std::max(1.0, std::fabs(want.data[i]))) << what << " [" << i << "]";
    }
  }
}

// One replay case of a selection that must succeed: a stale error text first, so that its
// emptying shows, then the shape every record echoes. Call under ASSERT_NO_FATAL_FAILURE.
template <class Record, class Call>
void run_replay_case(const std::string& name, Record& out, Call call) {
  Context ctx;
  ctx.set_error("stale");
  ASSERT_EQ(call(ctx, out), QMX_STATUS_OK) << name << ": " << ctx.error;
  EXPECT_STREQ(ctx.error, "") << name;
  EXPECT_EQ(out.n_features, refs::kP) << name;
  EXPECT_EQ(out.n_targets, 1) << name;
  EXPECT_EQ(out.n_components, refs::kComponents) << name;
}

// A request refused by a parameter check: status 1, the exact text, the record reset.
template <class Record, class Call>
void expect_refused(const char* message, Call call) {
  Context ctx;
  Record out;
  out.n_features = 7;
  EXPECT_EQ(call(ctx, out), QMX_STATUS_INVALID_ARGUMENT) << message;
  EXPECT_STREQ(ctx.error, message);
  EXPECT_EQ(out.n_features, 0) << message;
}

inline bool non_increasing(const std::vector<double>& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] > path[i - 1]) return false;
  }
  return true;
}

// A record's fields laid end to end: scalars as their bytes, vectors as their length and
// elements, so two records compare bit for bit.
class RecordBytes {
 public:
  template <class T>
  RecordBytes& operator<<(const T& scalar) {
    static_assert(std::is_arithmetic_v<T>);
    append(&scalar, sizeof scalar);
    return *this;
  }
  template <class T>
  RecordBytes& operator<<(const std::vector<T>& v) {
    *this << static_cast<uint64_t>(v.size());
    if (!v.empty()) append(v.data(), v.size() * sizeof(T));
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void append(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  std::string bytes_;
};

}  // namespace stochastic_test
