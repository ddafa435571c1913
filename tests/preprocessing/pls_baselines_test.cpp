// AsLS, airPLS, arPLS and IAsLS baselines: kernels and typed interface.
#include "preprocessing/pls_baselines.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/view.hpp"
#include "fixtures/baselines.hpp"
#include "fixtures/beads_exact.hpp"
#include "fixtures/iasls_exact.hpp"
#include "fixtures/penalised_kept.hpp"
#include "fixtures/penalised_ref.hpp"
#include "numerics/banded.hpp"
#include "preprocessing/beads.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

namespace fx = fixtures::baselines;
namespace px = fixtures::penalised;
using qmx::core::rowmajor_f64_view;
using Kernel = std::function<qmx_status_t(const double*, int64_t, int64_t, double*)>;
using Transform = std::function<qmx_status_t(qmx_matrix_view_t, qmx_matrix_view_t)>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Creates a handle, runs one transform and destroys it.
template <class H, class Create>
Transform typed(Create create, qmx_status_t (*transform)(H*, qmx_matrix_view_t, qmx_matrix_view_t),
                void (*destroy)(H*)) {
  return [=](qmx_matrix_view_t X, qmx_matrix_view_t out) {
    H* h = nullptr;
    const qmx_status_t s = create(&h);
    EXPECT_EQ(s, QMX_STATUS_OK);
    if (s != QMX_STATUS_OK) return QMX_STATUS_INTERNAL_ERROR;
    const qmx_status_t t = transform(h, X, out);
    destroy(h);
    return t;
  };
}

// Runs a kernel on a temporary state.
template <class S, class New>
Kernel kernel(New make, qmx_status_t (*apply)(const S*, const double*, int64_t, int64_t, double*),
              void (*free_state)(S*)) {
  return [=](const double* X, int64_t rows, int64_t cols, double* out) {
    S* st = make();
    EXPECT_NE(st, nullptr);
    const qmx_status_t s = apply(st, X, rows, cols, out);
    free_state(st);
    return s;
  };
}

struct Method {
  const char* name;
  Transform transform;
  Kernel kernel;
};

// The four methods with the parameters of the reference fixtures.
std::vector<Method> methods() {
  return {
      {"asls",
       typed<qmx_pp_asls_handle_t>(
           [](qmx_pp_asls_handle_t** h) { return qmx_transform_asls_create(h, 1e3, 0.02, 20, 1e-3); },
           qmx_transform_asls_transform, qmx_transform_asls_destroy),
       kernel<qmx_pp_asls_state_t>([] { return qmx_pp_asls_state_new(1e3, 0.02, 20, 1e-3); }, qmx_pp_asls_state_apply,
                                   qmx_pp_asls_state_free)},
      {"airpls",
       typed<qmx_pp_airpls_handle_t>(
           [](qmx_pp_airpls_handle_t** h) { return qmx_transform_airpls_create(h, 1e3, 20, 1e-3); },
           qmx_transform_airpls_transform, qmx_transform_airpls_destroy),
       kernel<qmx_pp_airpls_state_t>([] { return qmx_pp_airpls_state_new(1e3, 20, 1e-3); }, qmx_pp_airpls_state_apply,
                                     qmx_pp_airpls_state_free)},
      {"arpls",
       typed<qmx_pp_arpls_handle_t>(
           [](qmx_pp_arpls_handle_t** h) { return qmx_transform_arpls_create(h, 1e3, 20, 1e-3); },
           qmx_transform_arpls_transform, qmx_transform_arpls_destroy),
       kernel<qmx_pp_arpls_state_t>([] { return qmx_pp_arpls_state_new(1e3, 20, 1e-3); }, qmx_pp_arpls_state_apply,
                                    qmx_pp_arpls_state_free)},
      {"iasls",
       typed<qmx_pp_iasls_handle_t>(
           [](qmx_pp_iasls_handle_t** h) { return qmx_transform_iasls_create_ex(h, 1e3, 0.02, 1e-2, 2, 2, 20, 1e-3); },
           qmx_transform_iasls_transform, qmx_transform_iasls_destroy),
       kernel<qmx_pp_iasls_state_t>([] { return qmx_pp_iasls_state_new_ex(1e3, 0.02, 1e-2, 2, 2, 20, 1e-3); },
                                    qmx_pp_iasls_state_apply, qmx_pp_iasls_state_free)},
  };
}

struct LamKernel {
  const char* name;
  Kernel kernel;
};

// The four kernels with their registered defaults but lam.
std::vector<LamKernel> kernels_with_lam(double lam) {
  return {
      {"asls", kernel<qmx_pp_asls_state_t>([lam] { return qmx_pp_asls_state_new(lam, 0.01, 50, 1e-3); },
                                           qmx_pp_asls_state_apply, qmx_pp_asls_state_free)},
      {"airpls", kernel<qmx_pp_airpls_state_t>([lam] { return qmx_pp_airpls_state_new(lam, 50, 1e-3); },
                                               qmx_pp_airpls_state_apply, qmx_pp_airpls_state_free)},
      {"arpls", kernel<qmx_pp_arpls_state_t>([lam] { return qmx_pp_arpls_state_new(lam, 50, 1e-3); },
                                             qmx_pp_arpls_state_apply, qmx_pp_arpls_state_free)},
      {"iasls",
       kernel<qmx_pp_iasls_state_t>([lam] { return qmx_pp_iasls_state_new_ex(lam, 0.01, 1e-4, 2, 2, 50, 1e-3); },
                                    qmx_pp_iasls_state_apply, qmx_pp_iasls_state_free)},
  };
}

double max_abs(const double* v, int64_t n) {
  double m = 0.0;
  for (int64_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

// Status of a create, and whether *out was left as documented (set on success, null otherwise).
struct Created {
  qmx_status_t status;
  bool out_consistent;
};

template <class H, class Create>
Created probe_create(Create create, void (*destroy)(H*)) {
  static int sentinel;
  H* h = reinterpret_cast<H*>(&sentinel);
  const qmx_status_t s = create(&h);
  const bool consistent = s == QMX_STATUS_OK ? (h != nullptr && h != reinterpret_cast<H*>(&sentinel)) : h == nullptr;
  if (s == QMX_STATUS_OK) destroy(h);
  return {s, consistent};
}

TEST(PenalisedBaselines, CreateTestsParameters) {
  struct Case {
    const char* name;
    std::function<Created()> run;
    qmx_status_t expected;
  };
  const auto asls = [](double lam, double p, int32_t it, double tol) {
    return probe_create<qmx_pp_asls_handle_t>(
        [=](qmx_pp_asls_handle_t** h) { return qmx_transform_asls_create(h, lam, p, it, tol); },
        qmx_transform_asls_destroy);
  };
  const auto airpls = [](double lam, int32_t it, double tol) {
    return probe_create<qmx_pp_airpls_handle_t>(
        [=](qmx_pp_airpls_handle_t** h) { return qmx_transform_airpls_create(h, lam, it, tol); },
        qmx_transform_airpls_destroy);
  };
  const auto arpls = [](double lam, int32_t it, double tol) {
    return probe_create<qmx_pp_arpls_handle_t>(
        [=](qmx_pp_arpls_handle_t** h) { return qmx_transform_arpls_create(h, lam, it, tol); },
        qmx_transform_arpls_destroy);
  };
  const auto iasls_ex = [](double lam, double p, double lam_1, int32_t po, int32_t diff, int32_t it, double tol) {
    return probe_create<qmx_pp_iasls_handle_t>(
        [=](qmx_pp_iasls_handle_t** h) { return qmx_transform_iasls_create_ex(h, lam, p, lam_1, po, diff, it, tol); },
        qmx_transform_iasls_destroy);
  };
  const auto iasls = [](double lam, double p, int32_t po, int32_t it, double tol) {
    return probe_create<qmx_pp_iasls_handle_t>(
        [=](qmx_pp_iasls_handle_t** h) { return qmx_transform_iasls_create(h, lam, p, po, it, tol); },
        qmx_transform_iasls_destroy);
  };
  const Case cases[] = {
      {"asls defaults", [&] { return asls(1e6, 0.01, 50, 1e-3); }, QMX_STATUS_OK},
      {"asls max_iter 0, tol 0", [&] { return asls(1e6, 0.01, 0, 0.0); }, QMX_STATUS_OK},
      {"asls lam 0", [&] { return asls(0.0, 0.01, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"asls lam NaN", [&] { return asls(kNaN, 0.01, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"asls p 0", [&] { return asls(1e6, 0.0, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"asls p 1", [&] { return asls(1e6, 1.0, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"asls p NaN", [&] { return asls(1e6, kNaN, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"asls max_iter -1", [&] { return asls(1e6, 0.01, -1, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"asls tol -1e-9", [&] { return asls(1e6, 0.01, 50, -1e-9); }, QMX_STATUS_INVALID_ARGUMENT},
      {"asls tol NaN", [&] { return asls(1e6, 0.01, 50, kNaN); }, QMX_STATUS_INVALID_ARGUMENT},
      {"airpls defaults", [&] { return airpls(1e6, 50, 1e-3); }, QMX_STATUS_OK},
      {"airpls lam -1", [&] { return airpls(-1.0, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"airpls max_iter -1", [&] { return airpls(1e6, -1, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"airpls tol NaN", [&] { return airpls(1e6, 50, kNaN); }, QMX_STATUS_INVALID_ARGUMENT},
      {"arpls defaults", [&] { return arpls(1e5, 50, 1e-3); }, QMX_STATUS_OK},
      {"arpls lam NaN", [&] { return arpls(kNaN, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"arpls tol -1", [&] { return arpls(1e5, 50, -1.0); }, QMX_STATUS_INVALID_ARGUMENT},
      {"iasls_ex defaults", [&] { return iasls_ex(1e6, 0.01, 1e-4, 2, 2, 50, 1e-3); }, QMX_STATUS_OK},
      {"iasls_ex diff_order 1", [&] { return iasls_ex(1e6, 0.01, 1e-4, 2, 1, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"iasls_ex lam_1 0", [&] { return iasls_ex(1e6, 0.01, 0.0, 2, 2, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"iasls_ex polyorder -1", [&] { return iasls_ex(1e6, 0.01, 1e-4, -1, 2, 50, 1e-3); },
       QMX_STATUS_INVALID_ARGUMENT},
      {"iasls_ex p 1", [&] { return iasls_ex(1e6, 1.0, 1e-4, 2, 2, 50, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
      {"iasls defaults", [&] { return iasls(1e6, 0.01, 2, 50, 1e-3); }, QMX_STATUS_OK},
      {"iasls max_iter -1", [&] { return iasls(1e6, 0.01, 2, -1, 1e-3); }, QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Created r = c.run();
    EXPECT_EQ(r.status, c.expected);
    EXPECT_TRUE(r.out_consistent);
  }
  EXPECT_EQ(qmx_transform_asls_create(nullptr, 1e6, 0.01, 50, 1e-3), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pp_iasls_state_new_ex(1e6, 0.01, 1e-4, 2, 3, 50, 1e-3), nullptr);
}

// A lam (or IAsLS lam_1) whose penalty lam * 6 (+ 2 lam_1) overflows would make every solve
// NaN: the typed create answers 1 and the state is not made. The largest lam whose penalty
// is finite is accepted and corrects every row with finite values.
TEST(PenalisedBaselines, PenaltiesThatOverflowAreRefused) {
  const double over = DBL_MAX / 6;  // lam * 6 rounds to +inf
  const double largest = std::nextafter(over, 0.0);
  ASSERT_TRUE(std::isinf(over * 6.0));
  ASSERT_TRUE(std::isfinite(largest * 6.0));
  using Make = std::function<Transform(double)>;
  using Made = std::function<bool(double)>;
  struct Case {
    const char* name;
    Make transform;  // the typed create and transform for the value under test
    Made state_made;
  };
  const Case cases[] = {
      {"asls lam",
       [](double lam) {
         return Transform([lam](qmx_matrix_view_t X, qmx_matrix_view_t out) {
           qmx_pp_asls_handle_t* h = nullptr;
           const qmx_status_t s = qmx_transform_asls_create(&h, lam, 0.01, 10, 1e-3);
           const qmx_status_t t = s == QMX_STATUS_OK ? qmx_transform_asls_transform(h, X, out) : s;
           qmx_transform_asls_destroy(h);
           return t;
         });
       },
       [](double lam) {
         qmx_pp_asls_state_t* st = qmx_pp_asls_state_new(lam, 0.01, 10, 1e-3);
         qmx_pp_asls_state_free(st);
         return st != nullptr;
       }},
      {"airpls lam",
       [](double lam) {
         return Transform([lam](qmx_matrix_view_t X, qmx_matrix_view_t out) {
           qmx_pp_airpls_handle_t* h = nullptr;
           const qmx_status_t s = qmx_transform_airpls_create(&h, lam, 10, 1e-3);
           const qmx_status_t t = s == QMX_STATUS_OK ? qmx_transform_airpls_transform(h, X, out) : s;
           qmx_transform_airpls_destroy(h);
           return t;
         });
       },
       [](double lam) {
         qmx_pp_airpls_state_t* st = qmx_pp_airpls_state_new(lam, 10, 1e-3);
         qmx_pp_airpls_state_free(st);
         return st != nullptr;
       }},
      {"arpls lam",
       [](double lam) {
         return Transform([lam](qmx_matrix_view_t X, qmx_matrix_view_t out) {
           qmx_pp_arpls_handle_t* h = nullptr;
           const qmx_status_t s = qmx_transform_arpls_create(&h, lam, 10, 1e-3);
           const qmx_status_t t = s == QMX_STATUS_OK ? qmx_transform_arpls_transform(h, X, out) : s;
           qmx_transform_arpls_destroy(h);
           return t;
         });
       },
       [](double lam) {
         qmx_pp_arpls_state_t* st = qmx_pp_arpls_state_new(lam, 10, 1e-3);
         qmx_pp_arpls_state_free(st);
         return st != nullptr;
       }},
      {"iasls lam",
       [](double lam) {
         return Transform([lam](qmx_matrix_view_t X, qmx_matrix_view_t out) {
           qmx_pp_iasls_handle_t* h = nullptr;
           const qmx_status_t s = qmx_transform_iasls_create(&h, lam, 0.01, 2, 10, 1e-3);
           const qmx_status_t t = s == QMX_STATUS_OK ? qmx_transform_iasls_transform(h, X, out) : s;
           qmx_transform_iasls_destroy(h);
           return t;
         });
       },
       [](double lam) {
         qmx_pp_iasls_state_t* st = qmx_pp_iasls_state_new(lam, 0.01, 2, 10, 1e-3);
         qmx_pp_iasls_state_free(st);
         return st != nullptr;
       }},
  };
  std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols);
  const qmx_matrix_view_t X = rowmajor_f64_view(x.data(), fx::kRows, fx::kCols);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(x.size(), 7.0);
    EXPECT_EQ(c.transform(over)(X, rowmajor_f64_view(out.data(), fx::kRows, fx::kCols)), QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(c.state_made(over));
    for (double v : out) ASSERT_EQ(v, 7.0);
    EXPECT_EQ(c.transform(largest)(X, rowmajor_f64_view(out.data(), fx::kRows, fx::kCols)), QMX_STATUS_OK);
    EXPECT_TRUE(c.state_made(largest));
    for (double v : out) ASSERT_TRUE(std::isfinite(v));
  }
  // IAsLS's first-difference term adds 2 lam_1 to the same diagonal.
  const auto iasls_lam_1 = [](double lam_1) {
    return probe_create<qmx_pp_iasls_handle_t>(
        [=](qmx_pp_iasls_handle_t** h) { return qmx_transform_iasls_create_ex(h, 1.0, 0.01, lam_1, 2, 2, 10, 1e-3); },
        qmx_transform_iasls_destroy);
  };
  EXPECT_EQ(iasls_lam_1(std::nextafter(DBL_MAX / 2, DBL_MAX)).status, QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qmx_pp_iasls_state_new_ex(1.0, 0.01, std::nextafter(DBL_MAX / 2, DBL_MAX), 2, 2, 10, 1e-3), nullptr);
  EXPECT_EQ(iasls_lam_1(DBL_MAX / 4).status, QMX_STATUS_OK);
  // lam * 6 and 2 lam_1 each finite, their sum not.
  EXPECT_EQ(qmx_pp_iasls_state_new_ex(largest, 0.01, DBL_MAX / 4, 2, 2, 10, 1e-3), nullptr);
}

TEST(PenalisedBaselines, CreateOutOfMemory) {
  for (long after : {0L, 1L}) {  // the state, then the box
    SCOPED_TRACE(after);
    qmx_pp_arpls_handle_t* h = nullptr;
    qmx::testing::FailAllocation fail(after);
    EXPECT_EQ(qmx_transform_arpls_create(&h, 1e5, 50, 1e-3), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(h, nullptr);
  }
}

// Every method against its NumPy reference (tests/fixtures/gen_baselines.py): the same
// reweighting rules, each system solved densely by numpy.linalg.solve.
TEST(PenalisedBaselines, MatchNumPyReferences) {
  const double* expected[] = {fx::kAsls, fx::kAirpls, fx::kArpls, fx::kIasls};
  const std::vector<Method> all = methods();
  for (size_t m = 0; m < all.size(); ++m) {
    SCOPED_TRACE(all[m].name);
    std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols);
    std::vector<double> out(x.size(), -1.0);
    ASSERT_EQ(all[m].transform(rowmajor_f64_view(x.data(), fx::kRows, fx::kCols),
                               rowmajor_f64_view(out.data(), fx::kRows, fx::kCols)),
              QMX_STATUS_OK);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[m][i], 1e-9) << "element " << i;
  }
}

// With no reweighting AsLS is the Whittaker smoother; the reference is
// scipy.sparse.linalg.spsolve of (I + lam D2^T D2) z = x.
TEST(PenalisedBaselines, AslsWithoutIterationsIsWhittaker) {
  qmx_pp_asls_state_t* st = qmx_pp_asls_state_new(300.0, 0.3, 0, 1e-3);
  ASSERT_NE(st, nullptr);
  std::vector<double> out(fx::kRows * fx::kCols);
  ASSERT_EQ(qmx_pp_asls_state_apply(st, fx::kX, fx::kRows, fx::kCols, out.data()), QMX_STATUS_OK);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], fx::kWhittaker[i], 1e-11) << "element " << i;
  qmx_pp_asls_state_free(st);
}

// The Whittaker smoother of a 600-point row (a line under one band) against the exact
// solution of (I + lam D2^T D2) z = x (tests/fixtures/gen_penalised.py, mpmath), lam from
// 1e2 to 1e300: the banded solve alone drifted to 1.7e-2 at 1e15, answered 7 from 1e16 and
// an all-zero baseline at 1e30.
TEST(PenalisedBaselines, WhittakerIsExactAtEveryLam) {
  const double scale = max_abs(px::kX, px::kN);
  for (int k = 0; k < px::kLamCount; ++k) {
    SCOPED_TRACE(px::kLams[k]);
    qmx_pp_asls_state_t* st = qmx_pp_asls_state_new(px::kLams[k], 0.01, 0, 1e-3);
    std::vector<double> out(px::kN);
    ASSERT_EQ(qmx_pp_asls_state_apply(st, px::kX, 1, px::kN, out.data()), QMX_STATUS_OK);
    qmx_pp_asls_state_free(st);
    double worst = 0.0;
    for (int64_t i = 0; i < px::kN; ++i) {
      worst = std::fmax(worst, std::fabs((px::kX[i] - out[i]) - px::kWhittaker[k * px::kN + i]));
    }
    EXPECT_LE(worst, 1e-6 * scale);
  }
}

// Up to lam 1e10 the banded solve is accurate on this row and keeps its bits: the output is
// x minus the plain LDL^T solution.
TEST(PenalisedBaselines, WhittakerKeepsItsBitsWhereTheBandedSolveIsAccurate) {
  const int64_t n = px::kN;
  for (double lam : {1e2, 1e4, 1e6, 1e8, 1e9, 1e10}) {
    SCOPED_TRACE(lam);
    std::vector<double> main(n), off1(n), off2(n), lower(2 * n), d(n), z(n);
    qmx_second_diff_penalty_pent5(n, main.data(), off1.data(), off2.data(), lam);
    for (double& v : main) v = 1.0 + v;
    ASSERT_EQ(qmx_banded5_factor_into(lower.data(), d.data(), main.data(), off1.data(), off2.data(), n),
              QMX_STATUS_OK);
    ASSERT_EQ(qmx_banded5_solve_into(lower.data(), d.data(), n, px::kX, z.data()), QMX_STATUS_OK);
    qmx_pp_asls_state_t* st = qmx_pp_asls_state_new(lam, 0.01, 0, 1e-3);
    std::vector<double> out(n);
    ASSERT_EQ(qmx_pp_asls_state_apply(st, px::kX, 1, n, out.data()), QMX_STATUS_OK);
    qmx_pp_asls_state_free(st);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], px::kX[i] - z[i]) << i;
  }
}

// The reweighted methods keep their bits wherever every banded solve was within 1e-6 max|x|
// of its exact solution (tests/fixtures/gen_penalised_kept.py, outputs of the library from
// before the stable solve), spectra-like rows of 500 points. IAsLS at its default lam 1e6
// and 1e7, AsLS and airPLS at 1e9 each have a solve 6.4e-7 to 7.7e-7 off, which was once
// refined and so changed; so have BEADS's last steps at lam_1 = lam_2 = 5e7 (7.6e-7, 6.0e-7).
// BEADS works in each row's unit: row 3's is 2, where its case keeps the checked answer of
// the build that took that rule (the old library's answer to the same problem was off).
TEST(PenalisedBaselines, ReweightedBaselinesKeepTheirBitsWhereEverySolveWasAccurate) {
  namespace kx = fixtures::penalised_kept;
  for (const kx::Case& c : kx::kCases) {
    SCOPED_TRACE(std::string(c.method) + ", lam " + std::to_string(c.lam));
    const double* x = kx::kX + c.row * kx::kCols;
    bool found = false;
    for (const LamKernel& m : kernels_with_lam(c.lam)) {
      if (std::string(m.name) != c.method) continue;
      found = true;
      std::vector<double> out(kx::kCols, 9.0);
      ASSERT_EQ(m.kernel(x, 1, kx::kCols, out.data()), QMX_STATUS_OK);
      for (int64_t i = 0; i < kx::kCols; ++i) ASSERT_EQ(out[i], c.out[i]) << i;
    }
    EXPECT_TRUE(found);
  }
  for (const kx::BeadsCase& c : kx::kBeadsCases) {
    SCOPED_TRACE("beads, row " + std::to_string(c.row));
    qmx_pp_beads_state_t* st = qmx_pp_beads_state_new(c.lam_0, c.lam_1, c.lam_2, 50, 1e-3);
    ASSERT_NE(st, nullptr);
    std::vector<double> out(kx::kCols, 9.0);
    const qmx_status_t status = qmx_pp_beads_state_apply(st, kx::kX + c.row * kx::kCols, 1, kx::kCols, out.data());
    qmx_pp_beads_state_free(st);
    ASSERT_EQ(status, QMX_STATUS_OK);
    for (int64_t i = 0; i < kx::kCols; ++i) ASSERT_EQ(out[i], c.out[i]) << i;
  }
}

// BEADS at moderate weights, lam_2 large against lam_1: the last step's elimination was
// 1e-4 to 1e-2 of max|row| off on spectra like these, and six corrections did not always
// bring it within 1e-6, which answered 7; once answers 1.1e-6 to 1.7e-6 off stood. One step
// against its system solved exactly (tests/fixtures/gen_beads_exact.py): 0 within 1e-6
// max|y| (at lam 100, 100, 5e7 that row once answered 7: see Beads.OneStepMatchesExactSolve);
// fifty steps on the spectra: 0 (at lam 100, 0.5, 1e9 on row 3, whose unit is 2, the
// two-level corrections narrow the bound by a fifth a round and once ran out of rounds).
TEST(PenalisedBaselines, BeadsModerateWeightsAnswerAccurately) {
  namespace kx = fixtures::penalised_kept;
  namespace bx = fixtures::beads_exact;
  static constexpr double kLams[][3] = {{100.0, 100.0, 5e7}, {1.0, 100.0, 1e5},   {0.01, 100.0, 1e5},
                                        {1.0, 100.0, 5e7},   {100.0, 1e5, 1e10}, {100.0, 0.5, 1e9}};
  double scale = 0.0;
  for (double v : bx::kY) scale = std::fmax(scale, std::fabs(v));
  for (const auto& lam : kLams) {
    const std::string name =
        "lam " + std::to_string(lam[0]) + ", " + std::to_string(lam[1]) + ", " + std::to_string(lam[2]);
    const bx::Case* exact = nullptr;
    for (const bx::Case& c : bx::kCases) {
      if (c.lam_0 == lam[0] && c.lam_1 == lam[1] && c.lam_2 == lam[2]) exact = &c;
    }
    ASSERT_NE(exact, nullptr) << name;
    qmx_pp_beads_state_t* one = qmx_pp_beads_state_new(lam[0], lam[1], lam[2], 0, 0.0);
    std::vector<double> out(bx::kN, 9.0);
    const qmx_status_t status = qmx_pp_beads_state_apply(one, bx::kY, 1, bx::kN, out.data());
    qmx_pp_beads_state_free(one);
    EXPECT_EQ(status, QMX_STATUS_OK) << name;
    if (status == QMX_STATUS_OK) {
      for (int i = 0; i < bx::kN; ++i) ASSERT_NEAR(out[i], exact->out[i], 1e-6 * scale) << name << ", " << i;
    }
    qmx_pp_beads_state_t* st = qmx_pp_beads_state_new(lam[0], lam[1], lam[2], 50, 1e-3);
    ASSERT_NE(st, nullptr);
    for (int row = 0; row < kx::kRowCount; ++row) {
      SCOPED_TRACE(name + ", row " + std::to_string(row));
      std::vector<double> spectrum(kx::kCols, 9.0);
      EXPECT_EQ(qmx_pp_beads_state_apply(st, kx::kX + row * kx::kCols, 1, kx::kCols, spectrum.data()), QMX_STATUS_OK);
    }
    qmx_pp_beads_state_free(st);
  }
}

// On rows from about 14,000 points the banded factors lost the line at lam from 1e21 up while
// their own check measured no error: every method at lam 1e30 on 20,000 points (a line
// 0.3 + 0.5 t under a band, as gen_penalised.py's index_row) gave an all-zero baseline.
// AsLS without iterations is the Whittaker smoother, within 1e-6 max|x| of its mpmath
// solution (kept at every 250th point); every method's baseline is the line under the band.
TEST(PenalisedBaselines, LongRowsAtHugeLamKeepTheLine) {
  constexpr int64_t n = 20000;
  std::vector<double> x(n);
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n - 1);
    const double u = (t - 0.5) / 0.05;
    x[i] = 0.3 + 0.5 * t + std::exp(-(u * u)) + 0.01 * (static_cast<double>(i * 7919 % 1000) / 1000.0 - 0.5);
  }
  const double scale = max_abs(x.data(), n);
  qmx_pp_asls_state_t* smoother = qmx_pp_asls_state_new(1e30, 0.01, 0, 0.0);
  std::vector<double> out(n, 9.0);
  ASSERT_EQ(qmx_pp_asls_state_apply(smoother, x.data(), 1, n, out.data()), QMX_STATUS_OK);
  qmx_pp_asls_state_free(smoother);
  const int64_t picks = (n + px::kHugeStride - 1) / px::kHugeStride + 2;
  const int k30 = 1;  // kHugeLams[1] = 1e30
  ASSERT_EQ(px::kHugeLams[k30], 1e30);
  for (int64_t j = 0; j < picks; ++j) {
    const int64_t i = j + 2 < picks ? j * px::kHugeStride : n - (picks - j);
    ASSERT_NEAR(x[i] - out[i], px::kHuge20000[k30 * picks + j], 1e-6 * scale) << i;
  }
  for (const LamKernel& m : kernels_with_lam(1e30)) {
    SCOPED_TRACE(m.name);
    std::fill(out.begin(), out.end(), 9.0);
    ASSERT_EQ(m.kernel(x.data(), 1, n, out.data()), QMX_STATUS_OK);
    for (int64_t i = 0; i < n; i += 97) {
      const double t = static_cast<double>(i) / static_cast<double>(n - 1);
      ASSERT_NEAR(x[i] - out[i], 0.3 + 0.5 * t, 0.05) << i;
    }
  }
}

// A first-difference weight far above the rest ties the baseline to the row: IAsLS at lam 1e4,
// p 0.01, polyorder 2, one solve, lam_1 1e30 and 1e100 on 200 points gave 7; the exact
// baseline is the row itself to double precision.
TEST(PenalisedBaselines, IaslsHugeFirstDifferenceWeightFollowsTheRow) {
  const double scale = max_abs(px::kXw, px::kNw);
  for (double lam_1 : {1e30, 1e100}) {
    SCOPED_TRACE(lam_1);
    qmx_pp_iasls_state_t* st = qmx_pp_iasls_state_new_ex(1e4, 0.01, lam_1, 2, 2, 0, 1e-3);
    ASSERT_NE(st, nullptr);
    std::vector<double> out(px::kNw, 9.0);
    ASSERT_EQ(qmx_pp_iasls_state_apply(st, px::kXw, 1, px::kNw, out.data()), QMX_STATUS_OK);
    qmx_pp_iasls_state_free(st);
    for (int64_t i = 0; i < px::kNw; ++i) ASSERT_NEAR(out[i], 0.0, 1e-6 * scale) << i;
  }
}

// IAsLS with a first-difference weight far above, equal to or below lam: the level of the
// answer rests on the small weights alone, and the first-difference term of the right-hand
// side is formed with a rounding of about u lam_1 max|x|. One row through the typed transform
// against the exact IAsLS of tests/fixtures/gen_iasls_exact.py (mpmath), one and two solves:
// at lam 1e40 / lam_1 1e150 the baseline was once 1.31 max|x| off with 0.
TEST(PenalisedBaselines, IaslsMatchesExactAtExtremeFirstDifferenceWeights) {
  namespace ix = fixtures::iasls_exact;
  constexpr int64_t n = 8;
  const double* outs[] = {ix::kOut0, ix::kOut1};
  for (int max_iter = 0; max_iter <= 1; ++max_iter) {
    for (int k = 0; k < ix::kPairs; ++k) {
      SCOPED_TRACE("lam " + std::to_string(ix::kLam[k]) + ", lam_1 " + std::to_string(ix::kLam1[k]) + ", max_iter " +
                   std::to_string(max_iter));
      qmx_pp_iasls_handle_t* h = nullptr;
      ASSERT_EQ(qmx_transform_iasls_create_ex(&h, ix::kLam[k], ix::kP, ix::kLam1[k], 1, 2, max_iter, 0.0),
                QMX_STATUS_OK);
      std::vector<double> row(ix::kRow, ix::kRow + n), out(n, 9.0);
      const qmx_status_t s = qmx_transform_iasls_transform(h, rowmajor_f64_view(row.data(), 1, n),
                                                           rowmajor_f64_view(out.data(), 1, n));
      qmx_transform_iasls_destroy(h);
      ASSERT_EQ(s, QMX_STATUS_OK);
      for (int64_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], outs[max_iter][k * n + i], 1e-6 * 5.0) << i;
    }
  }
}

// No answer depends on the row's magnitude: every method works on the row scaled into
// [0.5, 1), so a row times 2^k corrects to the correction times 2^k, bit for bit, wherever
// the rows and baselines hold only normal values. This row lies in [0.28, 1.57] and its
// baselines in [0.125, 2) (checked below), so that is k from -1019 to 1023. Once AsLS,
// arPLS and IAsLS answered 0 with inf or NaN at 2^1023, airPLS stopped after one solve from
// 2^1016 (its sum of |x| overflowed), arPLS was off below 2^-504 (squared residuals fell
// into the subnormals) and answered 7 above 2^512. Below the normal range the answer is
// rounded, not refused.
TEST(PenalisedBaselines, ScaledRowsCorrectScaled) {
  const int ks[] = {-1019, -1018, -1000, -900, -760, -600, -505, -504, -503, -300, -64, -1, 1,   65,
                    300,   511,   512,   513,  700,  900,  1000, 1015, 1016, 1019, 1021, 1022, 1023};
  for (double lam : {1.0, 1e6, 1e12}) {
    for (const LamKernel& m : kernels_with_lam(lam)) {
      std::vector<double> base(px::kN, 9.0);
      ASSERT_EQ(m.kernel(px::kX, 1, px::kN, base.data()), QMX_STATUS_OK) << m.name;
      for (int64_t i = 0; i < px::kN; ++i) {
        const double z = px::kX[i] - base[i];
        ASSERT_TRUE(z >= 0.125 && z < 2.0 && std::fabs(base[i]) < 2.0) << m.name << ", lam " << lam << ", " << i;
      }
      for (int k : ks) {
        SCOPED_TRACE(std::string(m.name) + ", lam " + std::to_string(lam) + ", 2^" + std::to_string(k));
        std::vector<double> x(px::kN), out(px::kN, 9.0);
        for (int64_t i = 0; i < px::kN; ++i) x[i] = std::ldexp(px::kX[i], k);
        ASSERT_EQ(m.kernel(x.data(), 1, px::kN, out.data()), QMX_STATUS_OK);
        for (int64_t i = 0; i < px::kN; ++i) ASSERT_EQ(out[i], std::ldexp(base[i], k)) << i;
      }
      SCOPED_TRACE(std::string(m.name) + ", lam " + std::to_string(lam) + ", subnormal row");
      std::vector<double> x(px::kN), out(px::kN, 9.0);
      for (int64_t i = 0; i < px::kN; ++i) x[i] = std::ldexp(px::kX[i], -1050);
      ASSERT_EQ(m.kernel(x.data(), 1, px::kN, out.data()), QMX_STATUS_OK);
      for (double v : out) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

// A correction that overflows has no answer: a level row of -1.5 with one point at +1.5
// corrects to about 3 there, which times 2^1023 passes the largest double (the row itself
// does not). At 2^1022 it is the correction times 2^1022; at 2^1023 the call answers 7 with
// that row unwritten and the rows before it written.
TEST(PenalisedBaselines, OverflowingCorrectionIsRefused) {
  constexpr int64_t n = 40;
  std::vector<double> x(n);
  for (int64_t i = 0; i < n; ++i) x[i] = -1.5 + 0.01 * std::sin(static_cast<double>(i));
  x[20] = 1.5;
  for (const LamKernel& m : kernels_with_lam(1e3)) {
    SCOPED_TRACE(m.name);
    std::vector<double> base(n, 9.0);
    ASSERT_EQ(m.kernel(x.data(), 1, n, base.data()), QMX_STATUS_OK);
    ASSERT_GT(base[20], 2.0);
    std::vector<double> X(2 * n), out(2 * n, 9.0);
    for (int64_t i = 0; i < n; ++i) {
      X[i] = std::ldexp(x[i], 1022);
      X[n + i] = std::ldexp(x[i], 1023);
    }
    EXPECT_EQ(m.kernel(X.data(), 2, n, out.data()), QMX_STATUS_NUMERICAL_FAILURE);
    for (int64_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], std::ldexp(base[i], 1022)) << i;
      ASSERT_EQ(out[n + i], 9.0) << i;
    }
  }
}

// Weights that leave the straight line to one point (the others 1e-300) are singular to
// working precision: AsLS with p = 1e-300 on a row of zeros with one dip gives every point
// but the dip weight 1e-300 after the first solve.
TEST(PenalisedBaselines, WeightsThatLoseTheLineAreSingular) {
  std::vector<double> x(60, 0.0);
  x[30] = -1.0;
  std::vector<double> out(x.size(), 5.0);
  qmx_pp_asls_state_t* st = qmx_pp_asls_state_new(1e10, 1e-300, 0, 0.0);
  ASSERT_EQ(qmx_pp_asls_state_apply(st, x.data(), 1, 60, out.data()), QMX_STATUS_OK);
  qmx_pp_asls_state_free(st);
  st = qmx_pp_asls_state_new(1e10, 1e-300, 1, 0.0);
  EXPECT_EQ(qmx_pp_asls_state_apply(st, x.data(), 1, 60, out.data()), QMX_STATUS_NUMERICAL_FAILURE);
  qmx_pp_asls_state_free(st);
}

TEST(PenalisedBaselines, StraightLineIsItsOwnBaseline) {
  constexpr int64_t kRows = 2, kCols = 40;
  std::vector<double> x(kRows * kCols);
  for (int64_t k = 0; k < kCols; ++k) {
    x[k] = 3.0 + 0.25 * static_cast<double>(k);
    x[kCols + k] = -1.5 - 2.0 * static_cast<double>(k);
  }
  for (const Method& m : methods()) {
    SCOPED_TRACE(m.name);
    std::vector<double> out(x.size(), 99.0);
    ASSERT_EQ(m.kernel(x.data(), kRows, kCols, out.data()), QMX_STATUS_OK);
    // Rounding only: weights down to p^2 = 4e-4 against lam = 1e3 make the systems
    // conditioned near 1e8, on values up to 80.
    for (double v : out) ASSERT_NEAR(v, 0.0, 1e-7);
  }
}

// A constant added to a row leaves AsLS, arPLS and IAsLS alone (the penalty ignores it, the
// weights read residuals): a row far from zero corrects as it does without the level, within
// the solves' own rounding (some 2e-9 of the spread at lam 1e6, the level aside). The reference
// is the row carrying the level's rounding, (x + c) - c, which is exact. (airPLS stops on the
// row's sum of |x|, which the level raises.)
TEST(PenalisedBaselines, RowLevelLeavesTheCorrection) {
  constexpr int64_t n = 120;
  std::vector<double> x(n);
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n - 1);
    x[i] = 0.2 + 0.3 * t - 0.1 * t * t + std::exp(-std::pow((t - 0.3) / 0.04, 2.0)) +
           0.6 * std::exp(-std::pow((t - 0.7) / 0.06, 2.0)) + 0.01 * std::sin(37.0 * t);
  }
  for (const LamKernel& m : kernels_with_lam(1e6)) {
    if (std::string(m.name) == "airpls") continue;
    for (const double c : {0.0, 1e2, 1e4, 1e6, -1e6}) {
      SCOPED_TRACE(std::string(m.name) + ", level " + std::to_string(c));
      std::vector<double> far(n), near(n), want(n, 9.0), got(n, 9.0);
      for (int64_t i = 0; i < n; ++i) {
        far[i] = x[i] + c;
        near[i] = far[i] - c;
      }
      ASSERT_EQ(m.kernel(near.data(), 1, n, want.data()), QMX_STATUS_OK);
      ASSERT_EQ(m.kernel(far.data(), 1, n, got.data()), QMX_STATUS_OK);
      double low = want[0], high = want[0], move = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        low = std::fmin(low, want[i]);
        high = std::fmax(high, want[i]);
        move = std::fmax(move, std::fabs(got[i] - want[i]));
      }
      EXPECT_LE(move, 1e-8 * (high - low));
    }
  }
}

TEST(PenalisedBaselines, WidthsAndArguments) {
  struct Case {
    const char* name;
    int64_t rows, cols;
    qmx_status_t expected;
  };
  const Case cases[] = {
      {"5 x 3 is the smallest width", 5, 3, QMX_STATUS_OK},  {"5 x 2", 5, 2, QMX_STATUS_INVALID_ARGUMENT},
      {"0 x 2 before the width test", 0, 2, QMX_STATUS_OK},  {"5 x 0", 5, 0, QMX_STATUS_OK},
      {"negative rows", -1, 3, QMX_STATUS_INVALID_ARGUMENT}, {"negative cols", 2, -3, QMX_STATUS_INVALID_ARGUMENT},
  };
  std::vector<double> x(15);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<double>(i));
  for (const Method& m : methods()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      std::vector<double> out(15, 7.0);
      EXPECT_EQ(m.kernel(x.data(), c.rows, c.cols, out.data()), c.expected);
      if (c.expected != QMX_STATUS_OK || c.rows * c.cols == 0) {
        for (double v : out) EXPECT_EQ(v, 7.0);  // nothing written
      }
    }
    SCOPED_TRACE(m.name);
    double one = 0.0;
    EXPECT_EQ(m.kernel(nullptr, 0, 3, &one), QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(m.kernel(&one, 0, 3, nullptr), QMX_STATUS_NULL_POINTER);
  }
  EXPECT_EQ(qmx_pp_asls_state_apply(nullptr, x.data(), 1, 3, x.data()), QMX_STATUS_NULL_POINTER);
}

TEST(PenalisedBaselines, IaslsNeedsPolyorderPlusOneColumns) {
  std::vector<double> x(10);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.7 * static_cast<double>(i));
  std::vector<double> out(10);
  for (int32_t polyorder : {4, 5}) {
    SCOPED_TRACE(polyorder);
    qmx_pp_iasls_state_t* st = qmx_pp_iasls_state_new(1e3, 0.05, polyorder, 10, 1e-3);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(qmx_pp_iasls_state_apply(st, x.data(), 2, 5, out.data()),
              polyorder == 4 ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT);
    qmx_pp_iasls_state_free(st);
  }
}

// The polynomial start is fitted on the scaled index, so high degrees on long rows are no
// longer refused by the QR's rank test.
TEST(PenalisedBaselines, IaslsHighDegreeStartOnLongRows) {
  struct Case {
    int32_t polyorder;
    int64_t cols;
  };
  for (const Case& c : {Case{5, 1000}, Case{6, 500}}) {
    SCOPED_TRACE(c.polyorder);
    std::vector<double> x(2 * c.cols);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * static_cast<double>(i)) + 1e-3 * (i % 7);
    std::vector<double> out(x.size());
    qmx_pp_iasls_state_t* st = qmx_pp_iasls_state_new(1e5, 0.01, c.polyorder, 5, 1e-3);
    EXPECT_EQ(qmx_pp_iasls_state_apply(st, x.data(), 2, c.cols, out.data()), QMX_STATUS_OK);
    for (double v : out) ASSERT_TRUE(std::isfinite(v));
    qmx_pp_iasls_state_free(st);
  }
}

TEST(PenalisedBaselines, AirplsZeroRowStopsAtOnce) {
  std::vector<double> x(2 * 8, 0.0);
  x[8] = 1.0;  // the second row is a sound row after the zero one
  std::vector<double> out(x.size(), 5.0);
  qmx_pp_airpls_state_t* st = qmx_pp_airpls_state_new(100.0, 10, 0.0);
  ASSERT_EQ(qmx_pp_airpls_state_apply(st, x.data(), 2, 8, out.data()), QMX_STATUS_OK);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.0);
  qmx_pp_airpls_state_free(st);
}

TEST(PenalisedBaselines, ArplsWeights) {
  struct Case {
    const char* name;
    std::vector<double> d;
    bool reweighted;
    std::vector<double> w;
  };
  const Case cases[] = {
      // Equal negative residuals: the deviation is raised to DBL_MIN, weights become 0 or 1
      // (0.5 exactly at the threshold 2 sigma - mu = 1) without a division by zero.
      {"equal negatives", {-1.0, -1.0, 5.0, 1.0, -1.0}, true, {1.0, 1.0, 0.0, 0.5, 1.0}},
      {"one negative", {-1.0, 2.0, 3.0}, false, {9.0, 9.0, 9.0}},
      {"none negative", {0.0, 2.0, 0.0}, false, {9.0, 9.0, 9.0}},
      // mu = -2, sigma = 1: o = (d - 4) * 2.
      {"logistic",
       {-2.0, -1.0, -3.0, 4.0, 400.0},
       true,
       {1.0 / (1.0 + std::exp(-12.0)), 1.0 / (1.0 + std::exp(-10.0)), 1.0 / (1.0 + std::exp(-14.0)), 0.5, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> w(c.d.size(), 9.0);
    EXPECT_EQ(qmx::pp::arpls_weights(c.d.data(), static_cast<int64_t>(c.d.size()), w.data()), c.reweighted);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_DOUBLE_EQ(w[i], c.w[i]) << "weight " << i;
  }
}

TEST(PenalisedBaselines, InPlaceEqualsSeparateOutput) {
  for (const Method& m : methods()) {
    SCOPED_TRACE(m.name);
    std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols);
    std::vector<double> separate(x.size());
    ASSERT_EQ(m.transform(rowmajor_f64_view(x.data(), fx::kRows, fx::kCols),
                          rowmajor_f64_view(separate.data(), fx::kRows, fx::kCols)),
              QMX_STATUS_OK);
    ASSERT_EQ(m.transform(rowmajor_f64_view(x.data(), fx::kRows, fx::kCols),
                          rowmajor_f64_view(x.data(), fx::kRows, fx::kCols)),
              QMX_STATUS_OK);
    EXPECT_EQ(x, separate);
  }
}

TEST(PenalisedBaselines, AllocationFailureIsNine) {
  std::vector<double> x(fx::kX, fx::kX + fx::kRows * fx::kCols);
  for (const Method& m : methods()) {
    SCOPED_TRACE(m.name);
    // Make each allocation of the call fail in turn; every one gives 9 and writes nothing.
    for (long after = 1;; ++after) {
      std::vector<double> out(x.size(), 4.0);
      qmx_status_t s;
      {
        qmx::testing::FailAllocation fail(after);  // the first allocation is the state
        s = m.kernel(x.data(), fx::kRows, fx::kCols, out.data());
      }
      if (s == QMX_STATUS_OK) break;
      ASSERT_EQ(s, QMX_STATUS_OUT_OF_MEMORY) << "allocation " << after;
      for (double v : out) ASSERT_EQ(v, 4.0);
      ASSERT_LT(after, 10);
    }
  }
}

TEST(PenalisedBaselines, TransformChecksViews) {
  struct Case {
    const char* name;
    qmx_matrix_view_t x, out;
    qmx_status_t expected;
  };
  static double a[12], b[12];
  qmx_matrix_view_t f32 = rowmajor_f64_view(a, 3, 4);
  f32.dtype = QMX_DTYPE_F32;
  const Case cases[] = {
      {"f32 input", f32, rowmajor_f64_view(b, 3, 4), QMX_STATUS_DTYPE_MISMATCH},
      {"rows differ", rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 2, 4), QMX_STATUS_SHAPE_MISMATCH},
      {"cols differ", rowmajor_f64_view(a, 2, 4), rowmajor_f64_view(b, 2, 6), QMX_STATUS_SHAPE_MISMATCH},
      {"kernel width test", rowmajor_f64_view(a, 6, 2), rowmajor_f64_view(b, 6, 2), QMX_STATUS_INVALID_ARGUMENT},
  };
  for (const Method& m : methods()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      EXPECT_EQ(m.transform(c.x, c.out), c.expected);
    }
  }
  EXPECT_EQ(qmx_transform_iasls_transform(nullptr, rowmajor_f64_view(a, 3, 4), rowmajor_f64_view(b, 3, 4)),
            QMX_STATUS_NULL_POINTER);
  qmx_transform_asls_destroy(nullptr);
}

}  // namespace
