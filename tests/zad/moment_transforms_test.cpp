// Operators applied to moment statistics: agreement with the statistics of the materialized
// X' (from this library's chain transform and from NumPy/SciPy operator matrices), the
// documented summation orders, the chain walk's routes and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fixtures/penalised_ref.hpp"
#include "fixtures/zad_moments_ref.hpp"
#include "numerics/banded.hpp"
#include "numerics/penalised_solve.hpp"
#include "sweep/moments_test_support.hpp"
#include "zad/chains.hpp"
#include "zad/moment_kernels.hpp"
#include "zad/moment_transform_support.hpp"
#include "zad/moment_transforms.hpp"
#include "zad/operator_test_support.hpp"

namespace {

using qmx::core::Context;
using qmx::core::MomentStats;
using qmx::core::OperatorEntry;
using qmx::core::zad::ChainSpec;
using qmx::core::zad::OperatorMomentRoute;
using zad_moments_test::MomentSet;

// Tolerance handed to expect_transformed, for results that reach the same statistics by different
// arithmetic. Where the arithmetic and its order must match, the tests use expect_same_record or a
// comparison of bits instead, so raising this value does not loosen them.
constexpr double kTol = 1e-9;

// A hand-made chain gets id 0. That is harmless here because only the preset-chain test looks up
// fixture data by id, and its chains come from build_bank.
ChainSpec chain_of(std::vector<OperatorEntry> ops) { return ChainSpec{0, std::move(ops), {}}; }

// Predicts the route of a chain that runs without the dense route. One detrend or Whittaker
// operator anywhere is enough to expect kStructured, and a chain without either is expected to be
// kBanded. A new operator that needs the structured route has to be added here too.
bool has_whole_row_operator(const ChainSpec& chain) {
  for (const OperatorEntry& op : chain.ops) {
    if (op.kind == QMX_OPERATOR_DETREND || op.kind == QMX_OPERATOR_WHITTAKER) return true;
  }
  return false;
}

// Everything one transform_set call leaves behind. The message is a copy because the Context it
// comes from ends with that call.
struct Outcome {
  qmx_status_t status;
  std::string message;
  MomentSet out;
  OperatorMomentRoute route;
};

// One set transform on a context holding a stale message.
Outcome transform_set(const MomentSet& in, const ChainSpec& chain, bool allow_dense, bool try_structured) {
  Context ctx;
  // The old text makes an empty message meaningful: a test that expects "" passes only if the
  // transform cleared the context, on success as well as when it declines a chain.
  ctx.set_error("stale");
  Outcome o{QMX_STATUS_OK, {}, {}, OperatorMomentRoute::kNone};
  // Three is deliberately unlike the fold counts of some inputs. Routes passes two folds and the
  // empty-fold test none, so records left over from this resize would show up in their size
  // checks.
  o.out.folds.resize(3);  // replaced by the transform
  o.status = qmx::core::zad::transform_moment_set_by_chain(&ctx, in.all, in.folds, chain, allow_dense, try_structured,
                                                           o.out.all, o.out.folds, o.route);
  o.message = ctx.error;
  return o;
}

// Forms the statistics directly from the transformed rows. Y, the dimensions and K must be those
// of the raw set, otherwise the fold records would not correspond one to one with the transformed
// ones.
MomentSet materialized_set(const std::vector<double>& Xt, const double* Y, int64_t n, int64_t p, int64_t q, int64_t K) {
  return zad_moments_test::moment_set(Xt.data(), Y, n, p, q, K);
}

// Every preset chain at p = 64 and p = 300, by the structured and the dense route, against
// the statistics of X' formed by this library's chain transform and by NumPy from the
// SciPy-built operator matrices (tests/fixtures/gen_zad_moments.py).
TEST(MomentSetByChain, EveryPresetChainMatchesMaterializedStatistics) {
  namespace ref = fixtures::zad_moments_ref;
  const std::vector<ChainSpec> bank = qmx::core::zad::build_bank(1);
  // The fixture is indexed by chain.id further down, so the test stops here if the bank and the
  // generated data have different numbers of chains. After a change to the preset bank the fixture
  // must be generated again.
  ASSERT_EQ(static_cast<int64_t>(bank.size()), ref::kChains);
  for (const ref::Size& size : ref::kSizes) {
    const int64_t n = size.rows, p = size.cols, q = ref::kQ;
    const int64_t K = n / 2;
    const MomentSet raw = zad_moments_test::moment_set(size.x, size.y, n, p, q, K);
    // The dense route at p = 300 takes the all-row record only: its p^3 products are the
    // slow part of this test, and every record goes through the same code.
    const bool dense_all_only = p > 100;
    // The fold list starts empty and is filled only for the narrow size. The set transform returns
    // an empty list for an empty list, and expect_dense relies on this when it checks the wide
    // size.
    MomentSet dense_raw{raw.all, {}};
    if (!dense_all_only) dense_raw.folds = raw.folds;
    // Picks the comparison that fits what the dense route was given: the whole set at the narrow
    // size, or the all-row record plus a check that no folds appeared. The raw set goes along as
    // the third argument in both cases.
    const auto expect_dense = [&](const MomentSet& got, const MomentSet& want, const std::string& label) {
      if (dense_all_only) {
        EXPECT_TRUE(got.folds.empty()) << label;
        zad_moments_test::expect_transformed(got.all, want.all, raw.all, kTol, label);
      } else {
        zad_moments_test::expect_transformed(got, want, raw, kTol, label);
      }
    };
    for (const ChainSpec& chain : bank) {
      const std::string what = std::string(chain.name) + " p=" + std::to_string(p);
      Context ctx;
      std::vector<double> Xt;
      // The chain transform acts on the rows of X themselves and fills Xt, so it gives a reference
      // that uses no moment transform. The status is asserted because Xt is read straight
      // afterwards.
      ASSERT_EQ(qmx::core::zad::transform_chain(&ctx, chain, moments_test::view(size.x, n, p), Xt,
                                                qmx::core::zad::kSweepChainRule),
                QMX_STATUS_OK)
          << what << ": " << ctx.error;
      const MomentSet ours = materialized_set(Xt, size.y, n, p, q, K);
      // The fixture holds one block of n * p values for each chain, found by its id. The copy into
      // a vector only lets materialized_set take it in the same way as Xt.
      const std::vector<double> numpy_xt(size.transformed[chain.id], size.transformed[chain.id] + n * p);
      const MomentSet numpy = materialized_set(numpy_xt, size.y, n, p, q, K);

      // Dense is switched off, so a preset chain that the structured walk cannot handle fails here
      // with its status instead of passing by way of the dense matrix.
      const Outcome structured = transform_set(raw, chain, false, true);
      ASSERT_EQ(structured.status, QMX_STATUS_OK) << what << ": " << structured.message;
      EXPECT_EQ(structured.message, "") << what;
      // The route is checked as well as the numbers, since a chain sent down the wrong path could
      // still give statistics within the tolerance.
      EXPECT_EQ(structured.route,
                has_whole_row_operator(chain) ? OperatorMomentRoute::kStructured : OperatorMomentRoute::kBanded)
          << what;
      zad_moments_test::expect_transformed(structured.out, ours, raw, kTol, what + " structured vs chain transform");
      zad_moments_test::expect_transformed(structured.out, numpy, raw, kTol, what + " structured vs NumPy");

      // The flags are reversed: with the structured attempt off, even a purely banded chain has to
      // go through its p by p matrix. This is how the dense code gets tested on chains that would
      // normally not reach it.
      const Outcome dense = transform_set(dense_raw, chain, true, false);
      ASSERT_EQ(dense.status, QMX_STATUS_OK) << what << ": " << dense.message;
      EXPECT_EQ(dense.route, OperatorMomentRoute::kDense) << what;
      expect_dense(dense.out, ours, what + " dense vs chain transform");
      expect_dense(dense.out, numpy, what + " dense vs NumPy");
    }
  }
}

// Each transform sums in its documented order: bit for bit the plain loops.
TEST(MomentTransforms, DocumentedSummationOrder) {
  const zad_moments_test::Data d = zad_moments_test::data(9, 37, 3, 11);
  const MomentStats in = moments_test::moments_of(d.X, d.Y, d.n, d.p, d.q);
  Context ctx;
  // Floating-point addition is not associative, so a kernel that adds the same terms in another
  // order fails here even though its result is mathematically equal. A change to a summation order
  // therefore needs the matching change in the reference loops and in the documented order.
  for (const OperatorEntry& op : {OperatorEntry{QMX_OPERATOR_SAVGOL_DERIVATIVE, {11, 2, 2}},
                                  OperatorEntry{QMX_OPERATOR_NORRIS_WILLIAMS, {}},
                                  OperatorEntry{QMX_OPERATOR_GAUSSIAN, {3.0}}}) {
    qmx::core::BandedLinearOperator A;
    ASSERT_EQ(qmx::core::build_zad_banded_operator(&ctx, op, d.p, A), QMX_STATUS_OK);
    MomentStats out;
    ASSERT_EQ(qmx::core::zad::transform_moments_by_banded_operator(&ctx, in, A, out), QMX_STATUS_OK) << ctx.error;
    moments_test::expect_same_record(out, zad_moments_test::banded_reference(in, A),
                                     "banded " + std::to_string(op.kind));
  }
  {
    std::vector<double> M;
    const ChainSpec chain = qmx::core::zad::build_bank(1)[30];
    // Multiplies the whole chain out into a single matrix of d.p by d.p values, which
    // transform_moments_by_operator then applies in one step, however many operators the chain
    // has.
    ASSERT_EQ(qmx::core::zad::build_chain_operator_matrix(&ctx, chain, d.p, M), QMX_STATUS_OK);
    MomentStats out;
    ASSERT_EQ(qmx::core::zad::transform_moments_by_operator(&ctx, in, M, out), QMX_STATUS_OK) << ctx.error;
    moments_test::expect_same_record(out, zad_moments_test::dense_reference(in, M), "dense");
  }
  // Both values lie far below 1e10, up to which AccurateAtEveryLambda also expects the bits of
  // whittaker_reference. With a much larger lambda the solver may refine its answers, and the
  // plain reference would no longer be the right one.
  for (const double lambda : {0.5, 1000.0}) {
    MomentStats out;
    ASSERT_EQ(qmx::core::zad::transform_moments_by_whittaker_operator(
                  &ctx, in, OperatorEntry{QMX_OPERATOR_WHITTAKER, {lambda}}, out),
              QMX_STATUS_OK)
        << ctx.error;
    moments_test::expect_same_record(out, zad_moments_test::whittaker_reference(in, lambda), "Whittaker");
  }
  // Includes both ends of the accepted range, 0 and 5. The 37 columns leave every degree well
  // below the column count, which the transform also requires.
  for (const int32_t degree : {0, 1, 3, 5}) {
    MomentStats out;
    ASSERT_EQ(qmx::core::zad::transform_moments_by_detrend_operator(
                  &ctx, in, OperatorEntry{QMX_OPERATOR_DETREND, {static_cast<double>(degree)}}, out),
              QMX_STATUS_OK)
        << ctx.error;
    moments_test::expect_same_record(out, zad_moments_test::detrend_reference(in, degree),
                                     "detrend " + std::to_string(degree));
  }
}

// A transform writes into the output record's own buffers, or into new ones when the
// output is the input: whatever the output held before, the result is the same.
TEST(MomentTransforms, OutputRecordHeldAnything) {
  const zad_moments_test::Data d = zad_moments_test::data(7, 12, 2, 21);
  const MomentStats in = moments_test::moments_of(d.X, d.Y, d.n, d.p, d.q);
  const zad_moments_test::Data wide = zad_moments_test::data(7, 20, 3, 22);
  // The stale record is larger in both directions: 20 columns against 12 and 3 targets against 2,
  // so its xtx holds 400 values where the result needs 144. A transform that kept the old sizes
  // would be caught by the comparison.
  MomentStats stale = moments_test::moments_of(wide.X, wide.Y, wide.n, wide.p, wide.q);
  // NaN spreads through any sum it enters, so a kernel that adds to the old contents before
  // overwriting them gives NaN instead of a slightly wrong number.
  for (std::vector<double>* v : {&stale.x_sum, &stale.xtx, &stale.xty, &stale.cxx}) v->assign(v->size(), NAN);
  Context ctx;
  qmx::core::BandedLinearOperator A;
  ASSERT_EQ(qmx::core::build_zad_banded_operator(&ctx, OperatorEntry{QMX_OPERATOR_NORRIS_WILLIAMS, {}}, d.p, A),
            QMX_STATUS_OK);
  std::vector<double> M;
  ASSERT_EQ(qmx::core::zad::build_chain_operator_matrix(&ctx, qmx::core::zad::build_bank(1)[9], d.p, M),
            QMX_STATUS_OK);
  using namespace qmx::core::zad;
  // Gives the four transforms one signature, with their operator bound in the lambda, so that the
  // same three checks run on each. A new transform joins by adding an entry to the list.
  struct Case {
    const char* name;
    std::function<qmx_status_t(const MomentStats&, MomentStats&)> run;
  };
  const Case cases[] = {
      {"banded",
       [&](const MomentStats& i, MomentStats& o) { return transform_moments_by_banded_operator(&ctx, i, A, o); }},
      {"dense", [&](const MomentStats& i, MomentStats& o) { return transform_moments_by_operator(&ctx, i, M, o); }},
      {"Whittaker",
       [&](const MomentStats& i, MomentStats& o) {
         return transform_moments_by_whittaker_operator(&ctx, i, OperatorEntry{QMX_OPERATOR_WHITTAKER, {50.0}}, o);
       }},
      {"detrend",
       [&](const MomentStats& i, MomentStats& o) {
         return transform_moments_by_detrend_operator(&ctx, i, OperatorEntry{QMX_OPERATOR_DETREND, {2.0}}, o);
       }},
  };
  for (const Case& c : cases) {
    // The result in a default-constructed record is the reference for the two harder cases below.
    MomentStats fresh;
    ASSERT_EQ(c.run(in, fresh), QMX_STATUS_OK) << c.name << ": " << ctx.error;
    MomentStats reused = stale;
    ASSERT_EQ(c.run(in, reused), QMX_STATUS_OK) << c.name;
    moments_test::expect_same_record(reused, fresh, std::string(c.name) + " into a used record");
    // Here input and output are the same object. Each entry of the new xtx depends on many entries
    // of the old one, so a transform that wrote over its input while still reading it would give a
    // different result.
    MomentStats same = in;
    ASSERT_EQ(c.run(same, same), QMX_STATUS_OK) << c.name;
    moments_test::expect_same_record(same, fresh, std::string(c.name) + " in place");
  }
}

// The blocked kernels give the same bits in both builds, at widths that leave every kind
// of tail (full strips, single vectors, single columns, partial row blocks).
TEST(MomentKernels, BuildsAgree) {
  // The AVX2 kernels are called directly below, and on a processor without those instructions the
  // call would crash. A skip keeps this visible in the test report, where an early return would
  // look like a pass.
  if (!qmx::simd::isa_available(qmx::simd::Isa::kAvx2)) {
    GTEST_SKIP() << "no AVX2";
  }
  using qmx::simd::Isa;
  Context ctx;
  for (const int64_t p : {1, 5, 19, 40}) {
    // An AVX2 register holds four doubles, so 1 and 3 stay below one vector, 6 is one vector and
    // two columns, 17 is four vectors and one column, and 35 is eight vectors and three columns.
    for (const int64_t w : {1, 3, 6, 17, 35}) {
      // B is p by w, with column j of row l at l * w + j. R and C are w by p, with their rows
      // stored one after the other. The kernels called below take these shapes and strides on
      // trust, so the arguments must match.
      const std::vector<double> B = moments_test::uniform(static_cast<size_t>(p * w), 7 + p);
      const std::vector<double> R = moments_test::uniform(static_cast<size_t>(w * p), 9 + w);
      const std::vector<double> C = moments_test::uniform(static_cast<size_t>(w * p), 5 + w);
      // Runs one kernel on both builds with separate, zero-filled outputs. The size must be the
      // kernel's full output, since both vectors are compared to the end.
      const auto both = [&](auto&& run, size_t size, const char* what) {
        std::vector<double> base(size), avx(size);
        run(base.data(), Isa::kBaseline);
        run(avx.data(), Isa::kAvx2);
        EXPECT_EQ(base, avx) << what << " p=" << p << " w=" << w;
      };
      qmx::core::BandedLinearOperator A;
      // At p = 1 and p = 5 the window of 7 is wider than the row. The operator must still build
      // there, so these sizes also exercise rows that consist of nothing but edge handling.
      ASSERT_EQ(qmx::core::build_zad_banded_operator(&ctx, OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {7, 3}}, p, A),
                QMX_STATUS_OK);
      both([&](double* out, Isa isa) { qmx::core::zad::banded_times(A, B.data(), w, w, out, w, isa); }, B.size(),
           "banded");
      both([&](double* out, Isa isa) { qmx::core::zad::times_banded_transpose(R.data(), w, A, out, isa); }, R.size(),
           "banded transpose");
      // A w by p matrix times a p by w matrix gives w by w, hence the output size here, which
      // differs from that of the other kernels.
      both([&](double* out, Isa isa) { qmx::core::zad::dense_times(C.data(), w, p, B.data(), w, out, isa); },
           static_cast<size_t>(w * w), "dense");
      // Leaves out p = 1: the Whittaker penalty uses second differences, which need three columns,
      // and a detrend of degree 2 needs more columns than its degree.
      if (p >= 3) {
        qmx::core::zad::WhittakerSystem system(p, 10.0);
        // Makes sure that lambda = 10 stays with the plain banded factors, so this test compares
        // the blocked solves alone. The checked and refined answers at large lambda are compared
        // in WhittakerSolvesAnswerAsFreshSolves.
        ASSERT_TRUE(system.banded_suffices());
        both([&](double* out, Isa isa) {
               EXPECT_EQ(qmx::core::zad::whittaker_solve_columns(system, p, B.data(), w, out, isa), QMX_STATUS_OK);
             }, B.size(), "Whittaker columns");
        both([&](double* out, Isa isa) {
               EXPECT_EQ(qmx::core::zad::whittaker_solve_rows(system, R.data(), w, p, out, isa), QMX_STATUS_OK);
             }, R.size(), "Whittaker rows");
        const std::vector<double> V = qmx::core::zad::detrend_basis(p, 2);
        std::vector<double> H;
        // Degree 2 gives three basis columns (constant, linear and quadratic), which is the 3 in
        // these calls. H is the inverse of their 3 by 3 normal matrix and has to exist before
        // either projection kernel can run.
        ASSERT_TRUE(qmx::core::gauss_jordan_inverse(qmx::core::zad::normal_matrix(V, p, 3), 3, qmx::core::kEpsilon, H));
        both([&](double* out, Isa isa) {
               qmx::core::zad::apply_detrend_projection_left(B.data(), p, w, V.data(), H.data(), 3, out, isa);
             }, B.size(), "detrend columns");
        both([&](double* out, Isa isa) {
               qmx::core::zad::apply_detrend_projection_right(R.data(), w, p, V.data(), H.data(), 3, out, isa);
             }, R.size(), "detrend rows");
      }
    }
  }
}

// Table of which route answers for which chain and flags. It fixes three kinds of outcome: a route
// with an empty message, an unsupported chain, and an invalid argument with its exact text.
TEST(MomentSetByChain, Routes) {
  const zad_moments_test::Data d = zad_moments_test::data(8, 20, 2, 3);
  const MomentSet in = zad_moments_test::moment_set(d.X.data(), d.Y.data(), d.n, d.p, d.q, 2);
  struct Case {
    const char* name;
    std::vector<OperatorEntry> ops;
    bool allow_dense, try_structured;
    qmx_status_t status;
    OperatorMomentRoute route;
    const char* message;
  };
  const OperatorEntry snv{QMX_OPERATOR_SNV, {}};
  const OperatorEntry detrend{QMX_OPERATOR_DETREND, {1}};
  const OperatorEntry derivative{QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1}};
  const OperatorEntry smooth{QMX_OPERATOR_SAVGOL_SMOOTH, {5, 2}};
  const OperatorEntry difference{QMX_OPERATOR_FINITE_DIFFERENCE, {1}};
  // A chain that no permitted route can take answers UNSUPPORTED with an empty message. Once the
  // dense route is allowed, SNV is refused with a text that names the operator. A bad parameter is
  // INVALID_ARGUMENT even with both routes open, and also when it belongs to the second operator:
  // the window of 4 is refused because it is even.
  const Case cases[] = {
      {"detrend then derivative", {detrend, derivative}, false, true, QMX_STATUS_OK, OperatorMomentRoute::kStructured,
       ""},
      {"smoothing then difference", {smooth, difference}, false, true, QMX_STATUS_OK, OperatorMomentRoute::kBanded, ""},
      {"Whittaker", {OperatorEntry{QMX_OPERATOR_WHITTAKER, {}}}, false, true, QMX_STATUS_OK,
       OperatorMomentRoute::kStructured, ""},
      {"SNV without dense", {snv}, false, true, QMX_STATUS_UNSUPPORTED, OperatorMomentRoute::kNone, ""},
      {"SNV with dense", {snv}, true, true, QMX_STATUS_UNSUPPORTED, OperatorMomentRoute::kNone,
       "operator 4 is not a supported strict-linear ZAD operator"},
      {"banded chain, dense only", {smooth, difference}, true, false, QMX_STATUS_OK, OperatorMomentRoute::kDense, ""},
      {"no route allowed", {smooth}, false, false, QMX_STATUS_UNSUPPORTED, OperatorMomentRoute::kNone, ""},
      {"empty chain", {}, true, true, QMX_STATUS_INVALID_ARGUMENT, OperatorMomentRoute::kNone,
       "ZAD sweep chain must not be empty"},
      {"bad parameter", {smooth, OperatorEntry{QMX_OPERATOR_SAVGOL_SMOOTH, {4, 2}}}, true, true,
       QMX_STATUS_INVALID_ARGUMENT, OperatorMomentRoute::kNone,
       "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]"},
      {"detrend degree 2.5", {OperatorEntry{QMX_OPERATOR_DETREND, {2.5}}}, true, true, QMX_STATUS_INVALID_ARGUMENT,
       OperatorMomentRoute::kNone, "ZAD detrend degree must be an integer in [0, 5]"},
      {"NaN lambda", {OperatorEntry{QMX_OPERATOR_WHITTAKER, {NAN}}}, true, true, QMX_STATUS_INVALID_ARGUMENT,
       OperatorMomentRoute::kNone, "ZAD Whittaker lambda must be finite and positive"},
  };
  for (const Case& c : cases) {
    const Outcome o = transform_set(in, chain_of(c.ops), c.allow_dense, c.try_structured);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.route, c.route) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    // The two input folds must come back as two, although the output list started with three. On
    // failure the table makes no demand on the output.
    if (o.status == QMX_STATUS_OK) {
      EXPECT_EQ(o.out.folds.size(), in.folds.size()) << c.name;
    }
  }
}

// The identity has to hand back each record exactly, not just within a tolerance. It counts as a
// banded operator, so the expected route is kBanded and not a route of its own.
TEST(MomentSetByChain, IdentityKeepsTheRawParts) {
  const zad_moments_test::Data d = zad_moments_test::data(6, 9, 2, 5);
  const MomentSet in = zad_moments_test::moment_set(d.X.data(), d.Y.data(), d.n, d.p, d.q, 3);
  const Outcome o = transform_set(in, chain_of({OperatorEntry{QMX_OPERATOR_IDENTITY, {}}}), false, true);
  ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
  EXPECT_EQ(o.route, OperatorMomentRoute::kBanded);
  // Must be an assertion: the loop below indexes the output folds by the input's fold count and
  // would read past the end if some were absent.
  ASSERT_EQ(o.out.folds.size(), 3u);
  // Index 0 stands for the all-row record and index f for fold f - 1, so with three folds the loop
  // runs over four records.
  for (size_t f = 0; f <= in.folds.size(); ++f) {
    const MomentStats& got = f == 0 ? o.out.all : o.out.folds[f - 1];
    const MomentStats& want = f == 0 ? in.all : in.folds[f - 1];
    moments_test::expect_same_record(got, want, "record " + std::to_string(f));
  }
}

TEST(MomentSetByChain, EmptyFoldListTransformsOnlyTheAllRowRecord) {
  const zad_moments_test::Data d = zad_moments_test::data(6, 9, 1, 8);
  MomentSet in = zad_moments_test::moment_set(d.X.data(), d.Y.data(), d.n, d.p, d.q, 2);
  in.folds.clear();
  for (const bool dense : {false, true}) {
    // The two flags are always opposite, so each pass has exactly one route open: the structured
    // walk first, then the dense matrix.
    const Outcome o = transform_set(in, chain_of({OperatorEntry{QMX_OPERATOR_GAUSSIAN, {}}}), dense, !dense);
    ASSERT_EQ(o.status, QMX_STATUS_OK) << o.message;
    EXPECT_TRUE(o.out.folds.empty());
    // Operators act on the columns, so the row count passes through unchanged. This also shows
    // that the all-row record was filled in although there were no folds.
    EXPECT_EQ(o.out.all.n, in.all.n);
  }
}

// W is the identity below three columns: the record is copied as it is, centred part
// included (here deliberately not the recomputation of its raw part).
TEST(WhittakerMomentTransform, FewerThanThreeColumnsCopiesTheRecord) {
  const zad_moments_test::Data d = zad_moments_test::data(5, 2, 1, 4);
  MomentStats in = moments_test::moments_of(d.X, d.Y, d.n, d.p, d.q);
  // These two changes make the centred part disagree with the raw sums. If the transform
  // recomputed it, cxx[1] would lose the added 1 and x_mean[0] would not be 42, and the exact
  // comparison below would fail.
  in.cxx[1] += 1.0;
  in.x_mean[0] = 42.0;
  Context ctx;
  MomentStats out;
  ASSERT_EQ(qmx::core::zad::transform_moments_by_whittaker_operator(&ctx, in, OperatorEntry{QMX_OPERATOR_WHITTAKER, {}},
                                                                    out),
            QMX_STATUS_OK);
  moments_test::expect_same_record(out, in, "p = 2");
}

// The 600-point row of the penalised solves as a one-row record with y = 1: x_sum' and xty'
// are W^-1 x and xtx' is (W^-1 x)(W^-1 x)^T, against the exact solutions (mpmath,
// gen_penalised.py) for lambda from 1e2 to 1e300. The plain banded solves answered 0 with
// errors from 2e-6 of max|x| at 1e11 to 0.57 from 1e25 on, and 7 at 1e16 to 1e20 and
// 1e300. Every solve is now within 1e-6 of its right-hand side's largest magnitude, which
// puts xtx' within 3e-6 max|x|^2 (two solves, the first's error carried through W^-1, of
// infinity-norm below 5/3); up to 1e10 the record keeps the banded solves' bits.
TEST(WhittakerMomentTransform, AccurateAtEveryLambda) {
  namespace px = fixtures::penalised;
  const int64_t p = px::kN;
  // The record's sums about the origin, so that its sums are the row itself.
  MomentStats in =
      moments_test::raw_sums(moments_test::moments_of(std::vector<double>(px::kX, px::kX + p), {1.0}, 1, p, 1));
  // raw_sums changed what the sums are measured from, so the centred part is computed again from
  // them before the record is used as input.
  ASSERT_EQ(qmx::core::recompute_centered_moments(nullptr, in), QMX_STATUS_OK);
  // The error bounds are relative to the largest magnitude in the row. The sums are linear in x
  // and use this scale once; xtx is quadratic and uses its square.
  const double scale = zad_test::max_abs(px::kX, p);
  // Takes the expected values as a function of the index, so the 600 by 600 product for xtx can be
  // worked out entry by entry without being stored.
  const auto max_error = [](const std::vector<double>& got, const auto& want) {
    double m = 0.0;
    for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::fabs(got[i] - want(i)));
    return m;
  };
  Context ctx;
  for (int k = 0; k < px::kLamCount; ++k) {
    const double lambda = px::kLams[k];
    SCOPED_TRACE(testing::Message() << "lambda " << lambda);
    // The exact solutions lie one after the other, p values for each lambda, in the order of
    // kLams.
    const double* z = px::kWhittaker + k * p;
    MomentStats out;
    ASSERT_EQ(qmx::core::zad::transform_moments_by_whittaker_operator(
                  &ctx, in, OperatorEntry{QMX_OPERATOR_WHITTAKER, {lambda}}, out),
              QMX_STATUS_OK)
        << ctx.error;
    // max_error runs over the size of the computed vector, so an empty or short xtx would yield a
    // small error and pass. The size is therefore settled first.
    ASSERT_EQ(out.xtx.size(), static_cast<size_t>(p * p));
    EXPECT_LE(max_error(out.x_sum, [&](size_t i) { return z[i]; }), 1e-6 * scale);
    EXPECT_LE(max_error(out.xty, [&](size_t i) { return z[i]; }), 1e-6 * scale);
    // Splits the flat index into row and column: with p = 600, i = 1203 is row 2, column 3, and
    // the expected entry is z[2] * z[3].
    EXPECT_LE(max_error(out.xtx, [&](size_t i) { return z[i / p] * z[i % p]; }), 3e-6 * scale * scale);
    if (lambda <= 1e10) {
      moments_test::expect_same_record(out, zad_moments_test::whittaker_reference(in, lambda), "banded bits");
    }
  }
}

// The blocked Whittaker solves, W factorised once, answer each column and row as its own
// penalised solve does (fresh solver, unit weights), bit for bit, on either build: past
// where the banded factors suffice each answer is checked, refined or redone per column.
TEST(MomentKernels, WhittakerSolvesAnswerAsFreshSolves) {
  using qmx::simd::Isa;
  // The baseline build is always tested, so unlike BuildsAgree this test still has work to do on a
  // machine without AVX2.
  std::vector<Isa> isas{Isa::kBaseline};
  if (qmx::simd::isa_available(Isa::kAvx2)) isas.push_back(Isa::kAvx2);
  constexpr int64_t w = 19;  // a full block of columns and a partial one
  for (const int64_t p : {3, 5, 40, 300}) {
    std::vector<double> B = moments_test::uniform(static_cast<size_t>(p * w), 3 + p);
    // Rows with a large straight line under small detail, the part a huge lambda keeps.
    std::vector<double> R = moments_test::uniform(static_cast<size_t>(w * p), 11 + p);
    for (int64_t i = 0; i < w; ++i) {
      // In row 0 at p = 300 the line falls from 0 to -299000, while the detail on top is scaled by
      // 1e-4. An error relative to the line can thus be far larger than the detail itself.
      for (int64_t l = 0; l < p; ++l) R[i * p + l] = 1e-4 * R[i * p + l] + 1e3 * static_cast<double>(i - l);
    }
    // The three diagonals are filled again for each lambda below. The scratch space is sized per
    // value of the row and lent to each solver, so it must outlive them.
    std::vector<double> main(p), off1(p), off2(p), scratch(qmx::numerics::PenalisedSolver::kScratchPerValue * p);
    const std::vector<double> ones(p, 1.0);
    for (const double lambda : {1e6, 1e7, 1e8, 1e10, 1e12, 1e16, 1e30, 1e100, 1e300}) {
      SCOPED_TRACE(testing::Message() << "p " << p << ", lambda " << lambda);
      qmx_second_diff_penalty_pent5(p, main.data(), off1.data(), off2.data(), lambda);
      // W^-1 x by a solver used for x alone; 7 leaves NaN.
      const auto fresh = [&](const double* x, double* z) {
        // A new solver for each right-hand side means that nothing kept from an earlier one can
        // affect the answer. The blocked code shares its factors across all of them and must still
        // agree.
        qmx::numerics::PenalisedSolver solver(
            qmx::numerics::PenalisedSystem{p, lambda, 0.0, main.data(), off1.data(), off2.data()}, scratch.data());
        solver.set_row(x);
        if (solver.solve(ones.data(), x, z) != QMX_STATUS_OK) std::fill_n(z, p, std::nan(""));
      };
      std::vector<double> columns_want(B.size()), rows_want(R.size()), column(p), solved(p);
      for (int64_t j = 0; j < w; ++j) {
        // Columns of B lie w apart, so each is gathered into contiguous storage for the solver and
        // its answer spread out again. Rows of R are already contiguous and are solved directly
        // into place.
        for (int64_t l = 0; l < p; ++l) column[l] = B[l * w + j];
        fresh(column.data(), solved.data());
        for (int64_t l = 0; l < p; ++l) columns_want[l * w + j] = solved[l];
        fresh(R.data() + j * p, rows_want.data() + j * p);
      }
      for (const Isa isa : isas) {
        // One system per build serves both the column and the row solves, so the second call also
        // shows that the first left the system usable.
        qmx::core::zad::WhittakerSystem system(p, lambda);
        // The column result is p by w and the row result w by p. Both hold the same number of
        // values, so one buffer is enough and the second solve overwrites the first.
        std::vector<double> got(B.size());
        ASSERT_EQ(qmx::core::zad::whittaker_solve_columns(system, p, B.data(), w, got.data(), isa), QMX_STATUS_OK);
        // Compares bytes and not values, since == would accept 0.0 for -0.0.
        EXPECT_EQ(std::memcmp(got.data(), columns_want.data(), got.size() * sizeof(double)), 0) << "columns";
        ASSERT_EQ(qmx::core::zad::whittaker_solve_rows(system, R.data(), w, p, got.data(), isa), QMX_STATUS_OK);
        EXPECT_EQ(std::memcmp(got.data(), rows_want.data(), got.size() * sizeof(double)), 0) << "rows";
      }
    }
  }
}

// The record and parameter checks, each before the output is touched.
TEST(MomentTransforms, Refusals) {
  const zad_moments_test::Data d = zad_moments_test::data(5, 4, 1, 6);
  const MomentStats good = moments_test::moments_of(d.X, d.Y, d.n, d.p, d.q);
  MomentStats no_rows = good;
  no_rows.n = 0;
  MomentStats short_xty = good;
  // One value short is enough: the sizes must match the dimensions exactly, and n, p and q remain
  // valid, so the refusal can only come from the buffer check.
  short_xty.xty.pop_back();
  Context ctx;
  qmx::core::BandedLinearOperator A;
  ASSERT_EQ(qmx::core::build_zad_banded_operator(&ctx, OperatorEntry{QMX_OPERATOR_FINITE_DIFFERENCE, {}}, 4, A),
            QMX_STATUS_OK);
  // The record has four columns, so 4 by 4 values is the right size. The contents do not matter,
  // because each dense case must be refused before the matrix is applied.
  const std::vector<double> M(16, 0.0);
  using namespace qmx::core::zad;
  // The returned lambda keeps the record by reference and copies the params. The records live
  // until the end of the test, while params is an argument that is gone once this helper returns.
  const auto whittaker = [&](const MomentStats& in, std::vector<double> params) {
    return [&in, params](Context* c, MomentStats& o) {
      return transform_moments_by_whittaker_operator(c, in, OperatorEntry{QMX_OPERATOR_WHITTAKER, params}, o);
    };
  };
  const auto detrend = [&](const MomentStats& in, std::vector<double> params) {
    return [&in, params](Context* c, MomentStats& o) {
      return transform_moments_by_detrend_operator(c, in, OperatorEntry{QMX_OPERATOR_DETREND, params}, o);
    };
  };
  struct Case {
    const char* name;
    std::function<qmx_status_t(Context*, MomentStats&)> run;
    const char* message;
  };
  // Each entry breaks one condition, so the exact text shows which check refused it. Degree 4 on
  // four columns is such a case: it lies within [0, 5] and passes the range check, but it is not
  // smaller than 4. Rewording a message in the library means changing it here too.
  const Case cases[] = {
      {"banded: no rows",
       [&](Context* c, MomentStats& o) { return transform_moments_by_banded_operator(c, no_rows, A, o); },
       "ZAD banded moment transform requires positive moment dimensions"},
      {"banded: buffers",
       [&](Context* c, MomentStats& o) { return transform_moments_by_banded_operator(c, short_xty, A, o); },
       "ZAD banded moment transform received inconsistent moment buffers"},
      {"dense: no rows", [&](Context* c, MomentStats& o) { return transform_moments_by_operator(c, no_rows, M, o); },
       "ZAD moment transform requires positive moment dimensions"},
      {"dense: operator size",
       [&](Context* c, MomentStats& o) { return transform_moments_by_operator(c, good, std::span(M).first(15), o); },
       "ZAD moment transform received inconsistent buffers"},
      {"dense: buffers", [&](Context* c, MomentStats& o) { return transform_moments_by_operator(c, short_xty, M, o); },
       "ZAD moment transform received inconsistent buffers"},
      {"Whittaker: no rows", whittaker(no_rows, {}),
       "ZAD Whittaker moment transform requires positive moment dimensions"},
      {"Whittaker: buffers", whittaker(short_xty, {}), "ZAD Whittaker moment transform received inconsistent buffers"},
      {"Whittaker: two params", whittaker(good, {1, 2}), "ZAD Whittaker expects zero params or one lambda param"},
      {"Whittaker: lambda 0", whittaker(good, {0.0}), "ZAD Whittaker lambda must be finite and positive"},
      {"Whittaker: infinite lambda", whittaker(good, {INFINITY}), "ZAD Whittaker lambda must be finite and positive"},
      {"detrend: no rows", detrend(no_rows, {}), "ZAD detrend moment transform requires positive moment dimensions"},
      {"detrend: buffers", detrend(short_xty, {}), "ZAD detrend moment transform received inconsistent buffers"},
      {"detrend: two params", detrend(good, {1, 1}), "ZAD detrend expects zero params or one degree param"},
      {"detrend: degree 6", detrend(good, {6}), "ZAD detrend degree must be an integer in [0, 5]"},
      {"detrend: degree NaN", detrend(good, {NAN}), "ZAD detrend degree must be an integer in [0, 5]"},
      {"detrend: degree 4 on four columns", detrend(good, {4}),
       "ZAD detrend degree must be smaller than the column count"},
  };
  for (const Case& c : cases) {
    MomentStats out;
    // A marker that a refused call must leave in place. Writing the record's dimensions before the
    // checks are finished would replace the 77.
    out.n = 77;
    // All cases share one context, so the text of the previous case is removed first and cannot
    // stand in for a message that this one failed to set.
    ctx.clear_error();
    EXPECT_EQ(c.run(&ctx, out), QMX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(out.n, 77) << c.name << ": output touched";
  }
}

// A banded operator handed in is checked before it is used: sizes, offsets, entries.
TEST(BandedMomentTransform, BrokenOperators) {
  const zad_moments_test::Data d = zad_moments_test::data(5, 4, 1, 6);
  const MomentStats in = moments_test::moments_of(d.X, d.Y, d.n, d.p, d.q);
  Context ctx;
  qmx::core::BandedLinearOperator A;
  ASSERT_EQ(qmx::core::build_zad_banded_operator(&ctx, OperatorEntry{QMX_OPERATOR_FINITE_DIFFERENCE, {}}, 4, A),
            QMX_STATUS_OK);
  using Op = qmx::core::BandedLinearOperator;
  struct Case {
    const char* name;
    std::function<void(Op&)> change;
    const char* message;
  };
  // Each change breaks a single rule of the row-offset layout. Four rows need five offsets,
  // running from 0 to the number of entries without decreasing, and the columns must lie in 0 to
  // 3. Swapping offsets 1 and 2 leaves both ends correct, so only the monotonic check can catch
  // it; the column and value cases keep all sizes and offsets valid.
  const Case cases[] = {
      {"feature count", [](Op& b) { b.n_features = 5; }, "received inconsistent operator buffers"},
      {"offsets length", [](Op& b) { b.row_offsets.pop_back(); }, "received inconsistent operator buffers"},
      {"values length", [](Op& b) { b.values.pop_back(); }, "received inconsistent operator buffers"},
      {"first offset", [](Op& b) { b.row_offsets[0] = 1; }, "received invalid offsets"},
      {"last offset", [](Op& b) { b.row_offsets[4] = 5; }, "received invalid offsets"},
      {"decreasing offsets", [](Op& b) { std::swap(b.row_offsets[1], b.row_offsets[2]); }, "offsets are not monotonic"},
      {"column past the end", [](Op& b) { b.columns[0] = 4; }, "entry is invalid"},
      {"negative column", [](Op& b) { b.columns[5] = -1; }, "entry is invalid"},
      {"infinite value", [](Op& b) { b.values[2] = INFINITY; }, "entry is invalid"},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the changes do not add up from case to case and each one starts from the
    // valid operator.
    Op broken = A;
    c.change(broken);
    MomentStats out;
    out.n = 77;
    EXPECT_EQ(qmx::core::zad::transform_moments_by_banded_operator(&ctx, in, broken, out), QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_EQ(std::string(ctx.error), std::string("ZAD banded moment transform ") + c.message) << c.name;
    EXPECT_EQ(out.n, 77) << c.name << ": output touched";
  }
}

// A structured walk that meets an operator with neither form answers 10 with its own text;
// the set transform then empties it.
TEST(StructuredChain, OperatorWithoutStructuredForm) {
  const zad_moments_test::Data d = zad_moments_test::data(5, 6, 1, 2);
  const MomentStats in = moments_test::moments_of(d.X, d.Y, d.n, d.p, d.q);
  Context ctx;
  MomentStats out;
  OperatorMomentRoute route = OperatorMomentRoute::kNone;
  // The detrend comes first and has a structured form, so the walk is already under way when it
  // meets the second operator. The failure must be reported from there too, not only for a chain
  // that starts with such an operator.
  const ChainSpec chain = chain_of({OperatorEntry{QMX_OPERATOR_DETREND, {}}, OperatorEntry{QMX_OPERATOR_ASLS, {}}});
  EXPECT_EQ(qmx::core::zad::transform_moments_by_structured_chain(&ctx, in, chain, out, route), QMX_STATUS_UNSUPPORTED);
  EXPECT_STREQ(ctx.error, "ZAD operator is not supported by the structured moment route");
}

}  // namespace
