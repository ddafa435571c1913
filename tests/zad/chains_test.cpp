// Operator chains: the preset bank, chain transforms, operator matrices, coefficient
// folding and the chain descriptor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "models/pls_test_support.hpp"
#include "zad/chains.hpp"
#include "zad/operator_test_support.hpp"

namespace {

using qmx::core::Context;
using qmx::core::OperatorEntry;
using namespace qmx::core::zad;
using pls_test::matmul;
using zad_test::entry;
using zad_test::view;

// Goes through add_chain, as a chain of the library's own does, into a list that holds nothing
// else, and hands back a copy of that one entry. An empty operator list passes too, and
// FailureRules needs it: such a chain is refused when it is applied, not when it is built.
ChainSpec chain_of(std::vector<OperatorEntry> ops) {
  std::vector<ChainSpec> chains;
  add_chain(chains, std::move(ops));
  return chains[0];
}

// The compact bank (profile 0) must be the opening stretch of the wide one (profile 1), so that an
// id below 12 names the same chain under both profiles. Inserting a chain before the end of the
// compact part would renumber those after it and fail here.
TEST(ZadPresetBank, Profiles) {
  const std::vector<ChainSpec> compact = build_bank(0);
  const std::vector<ChainSpec> wide = build_bank(1);
  // Asserted rather than expected, since the lines below index compact[3] and wide[30] without
  // checking again.
  ASSERT_EQ(compact.size(), 12u);
  ASSERT_EQ(wide.size(), 31u);
  // A profile number that is neither 0 nor 1 is not refused: it gives a bank of the compact size.
  EXPECT_EQ(build_bank(7).size(), 12u);
  EXPECT_EQ(compact.front().name, "raw");
  EXPECT_EQ(compact.back().name, "savgol_w5_p2_d0_finite_diff1");
  EXPECT_EQ(wide.back().name, "whittaker_100_savgol_w7_p2_d1");
  for (size_t c = 0; c < wide.size(); ++c) {
    // An id is the chain's place in its bank. The folding test below relies on this when it picks
    // chains by id.
    EXPECT_EQ(wide[c].id, static_cast<int32_t>(c));
    if (c < compact.size()) {
      EXPECT_EQ(compact[c].id, wide[c].id);
      EXPECT_EQ(compact[c].name, wide[c].name);
      // The inner loop indexes both operator lists by one counter, so unequal lengths have to stop
      // the test here.
      ASSERT_EQ(compact[c].ops.size(), wide[c].ops.size());
      for (size_t k = 0; k < compact[c].ops.size(); ++k) {
        EXPECT_EQ(compact[c].ops[k].kind, wide[c].ops[k].kind);
        EXPECT_EQ(compact[c].ops[k].params, wide[c].ops[k].params);
      }
    }
    // Parameters are stored as listed: only "raw" has an empty list.
    for (const OperatorEntry& op : wide[c].ops) EXPECT_EQ(op.params.empty(), c == 0) << wide[c].name;
  }
  EXPECT_EQ(compact[3].ops[0].kind, QMX_OPERATOR_SAVGOL_SMOOTH);
  EXPECT_EQ(compact[3].ops[0].params, (std::vector<double>{5, 2}));
  // The last chain checks that the name lists the operators in the order they apply: the Whittaker
  // step at 100 first, then the Savitzky-Golay derivative with window 7, degree 2, order 1.
  ASSERT_EQ(wide[30].ops.size(), 2u);
  EXPECT_EQ(wide[30].ops[0].kind, QMX_OPERATOR_WHITTAKER);
  EXPECT_EQ(wide[30].ops[0].params, (std::vector<double>{100}));
  EXPECT_EQ(wide[30].ops[1].params, (std::vector<double>{7, 2, 1}));
}

// Checks transform_chain and build_chain_operator_matrix against each other. Spectra are rows, so
// the matrix acts from the right: X (3 x 24) times M (24 x 24) must be the transformed rows.
TEST(ZadPresetBank, EveryChainAppliesAndIsItsOperatorMatrix) {
  const int64_t n = 3, p = 24;
  const std::vector<double> x = zad_test::spectra(n, p);
  for (const ChainSpec& chain : build_bank(1)) {
    Context ctx;
    std::vector<double> transformed, M;
    ASSERT_EQ(transform_chain(&ctx, chain, view(x.data(), n, p), transformed, kSweepChainRule), QMX_STATUS_OK)
        << chain.name << ": " << ctx.error;
    // The comparison below runs over the 72 values of XM and reads the transformed rows at the
    // same index, so their size has to be settled first.
    ASSERT_EQ(transformed.size(), static_cast<size_t>(n * p));
    ASSERT_EQ(build_chain_operator_matrix(&ctx, chain, p, M), QMX_STATUS_OK) << chain.name;
    ASSERT_EQ(M.size(), static_cast<size_t>(p * p));
    const std::vector<double> XM = matmul(x, M, n, p, p);
    // The tolerance follows the largest value of this chain's own output, since a derivative can
    // leave far smaller values than a smoother. With a largest output of 0.01 the allowed gap is
    // 1e-14.
    const double scale = zad_test::max_abs(transformed.data(), transformed.size());
    for (size_t i = 0; i < XM.size(); ++i) ASSERT_NEAR(XM[i], transformed[i], 1e-12 * scale) << chain.name << " " << i;
  }
}

TEST(ZadChains, OperatorsApplyInOrder) {
  const int64_t n = 2, p = 16;
  const std::vector<double> x = zad_test::spectra(n, p);
  // The order matters for this pair: a derivative taken before the detrend would in general give
  // other values, so a chain run backwards does not pass.
  const ChainSpec chain = chain_of({entry(QMX_OPERATOR_DETREND), entry(QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1})});
  Context ctx;
  // Leaves an old message in the context, so that the empty text expected after the call shows
  // that success clears it.
  ctx.set_error("stale");
  std::vector<double> out;
  ASSERT_EQ(transform_chain(&ctx, chain, view(x.data(), n, p), out, kSweepChainRule), QMX_STATUS_OK);
  EXPECT_STREQ(ctx.error, "");
  const auto first = zad_test::transform(chain.ops[0], view(x.data(), n, p));
  const auto second = zad_test::transform(chain.ops[1], view(first.out.data(), n, p));
  // Exact equality, with no tolerance: on these spectra the chain must give the same bits as its
  // operators called one by one, each fed the output of the one before.
  EXPECT_EQ(out, second.out);
}

// A ChainTransformRule sets two things: the message for an empty chain, and whether a failing
// operator empties the output. An empty chain leaves the output as it was under either rule.
TEST(ZadChains, FailureRules) {
  const std::vector<double> x = zad_test::spectra(2, 10);
  // Starting contents of the output, so that an untouched vector (1, 2) can be told from an
  // emptied one.
  const std::vector<double> previous = {1.0, 2.0};
  const ChainSpec empty = chain_of({});
  // A bad parameter surfaces when the chain is applied, from its operator.
  const ChainSpec bad = chain_of({entry(QMX_OPERATOR_IDENTITY), entry(QMX_OPERATOR_SAVGOL_SMOOTH, {4, 2})});
  // Taps that overflow are the kernel's fault, not the next operator's input's.
  const ChainSpec overflow = chain_of({entry(QMX_OPERATOR_FCK, {300}), entry(QMX_OPERATOR_SAVGOL_SMOOTH)});
  // Differs from kSweepChainRule in both parts: it has its own text for the empty chain, and false
  // keeps the output when an operator fails.
  const ChainTransformRule keep{"ZAD Ridge blender chain must not be empty", false};
  struct Case {
    const char* name;
    // A reference, so the chains named in the table must be locals that outlive it. A chain_of
    // call written straight into a row would need care over its lifetime.
    const ChainSpec& chain;
    ChainTransformRule rule;
    const char* message;
    bool emptied;
  } cases[] = {
      {"empty chain", empty, kSweepChainRule, "ZAD sweep chain must not be empty", false},
      {"empty chain, own text", empty, keep, "ZAD Ridge blender chain must not be empty", false},
      {"operator failure empties", bad, kSweepChainRule,
       "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]", true},
      {"operator failure keeps", bad, keep, "ZAD Savitzky-Golay window length must be an odd integer in [3, 501]",
       false},
      {"overflowing kernel", overflow, kSweepChainRule,
       "ZAD fractional kernel taps are not finite for alpha 300 (scale 1, kernel size 31, sigma 3)", true},
  };
  for (const Case& c : cases) {
    Context ctx;
    std::vector<double> out = previous;
    EXPECT_EQ(transform_chain(&ctx, c.chain, view(x.data(), 2, 10), out, c.rule), QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    // A row that is not emptied must hold the old values exactly, with no partial result from the
    // operators that ran before the failing one, as the identity does in the bad chain.
    EXPECT_EQ(out, c.emptied ? std::vector<double>{} : previous) << c.name;
  }
  Context ctx;
  std::vector<double> M;
  // With p = 2^32 the entry count p * p is 2^64, which wraps to 0 in 64 bits. The size has to be
  // checked before the product is used, or the request would look like one for an empty matrix.
  EXPECT_EQ(build_chain_operator_matrix(&ctx, chain_of({entry(QMX_OPERATOR_IDENTITY)}), int64_t{1} << 32, M),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD operator matrix dimensions overflow addressable memory");
}

// Coefficients B fitted on transformed spectra are folded into M B, which predicts straight from
// raw spectra. B is stored by channel, then target: entry (k, c) sits at k * q + c.
TEST(ZadChains, FoldingCoefficientsToRawSpectra) {
  const int64_t n = 4, p = 20, q = 2;
  const std::vector<double> x = zad_test::spectra(n, p);
  std::vector<double> B(static_cast<size_t>(p * q));
  // The linear term gives each column of B a trend of 0.2 per channel (two entries of 0.1), so the
  // detrend below has something to remove.
  for (int64_t k = 0; k < p * q; ++k) B[k] = std::cos(0.3 * k) + 0.1 * k;
  Context ctx;

  std::vector<double> folded;
  ASSERT_EQ(fold_chain_coefficients_to_input_space(&ctx, chain_of({entry(QMX_OPERATOR_IDENTITY)}), p, q, B, folded),
            QMX_STATUS_OK);
  EXPECT_EQ(folded, B);

  // Detrend is a symmetric projection: M B detrends every column of B.
  ASSERT_EQ(fold_chain_coefficients_to_input_space(&ctx, chain_of({entry(QMX_OPERATOR_DETREND, {1})}), p, q, B, folded),
            QMX_STATUS_OK);
  // The operators work along rows, so B is turned to have one row per target: channel 3 of target
  // 1 moves from B[7] to Bt[23].
  std::vector<double> Bt(static_cast<size_t>(q * p));
  for (int64_t k = 0; k < p; ++k) {
    for (int64_t c = 0; c < q; ++c) Bt[c * p + k] = B[k * q + c];
  }
  // This shortcut holds only because the detrend matrix is symmetric. Transforming the rows of B's
  // transpose gives the transpose of M'B, with M' the transpose of M, which for other operators is
  // not the folding.
  const auto detrended = zad_test::transform(entry(QMX_OPERATOR_DETREND, {1}), view(Bt.data(), q, p));
  for (int64_t k = 0; k < p; ++k) {
    for (int64_t c = 0; c < q; ++c) EXPECT_NEAR(folded[k * q + c], detrended.out[c * p + k], 1e-13) << k << " " << c;
  }

  // X (M B) = (X M) B for chains of every structure.
  const std::vector<ChainSpec> bank = build_bank(1);
  // Ids from 12 up exist only in the wide bank, which is why profile 1 is built above.
  for (int32_t id : {2, 7, 9, 11, 25, 26, 28, 30}) {
    const ChainSpec& chain = bank[static_cast<size_t>(id)];
    ASSERT_EQ(fold_chain_coefficients_to_input_space(&ctx, chain, p, q, B, folded), QMX_STATUS_OK) << chain.name;
    std::vector<double> transformed;
    ASSERT_EQ(transform_chain(&ctx, chain, view(x.data(), n, p), transformed, kSweepChainRule), QMX_STATUS_OK);
    // Both products are 4 x 2 predictions: raw spectra with the folded coefficients, and
    // transformed spectra with the original ones.
    const std::vector<double> raw = matmul(x, folded, n, p, q);
    const std::vector<double> chained = matmul(transformed, B, n, p, q);
    const double scale = zad_test::max_abs(chained.data(), chained.size());
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(raw[i], chained[i], 1e-12 * scale) << chain.name << " " << i;
  }

  struct Case {
    const char* name;
    int64_t p, q;
    // For a zero p or q the list is empty too, so its length agrees with p * q and the refusal
    // must come from the dimension itself. The last row has 39 coefficients where 20 x 2 = 40 are
    // needed.
    size_t size;
  } cases[] = {{"p 0", 0, q, 0}, {"q 0", p, 0, 0}, {"short list", p, q, static_cast<size_t>(p * q - 1)}};
  for (const Case& c : cases) {
    std::vector<double> out = {7.0};
    const std::vector<double> coefficients(c.size, 1.0);
    EXPECT_EQ(fold_chain_coefficients_to_input_space(&ctx, chain_of({entry(QMX_OPERATOR_IDENTITY)}), c.p, c.q,
                                                     coefficients, out),
              QMX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_STREQ(ctx.error, "ZAD coefficient folding received inconsistent dimensions") << c.name;
    // A refused call leaves the caller's output alone.
    EXPECT_EQ(out, std::vector<double>{7.0}) << c.name;
  }
}

// The descriptor is flat, with two levels of offsets. Chain c owns the operators from
// chain_offsets[c] up to, not including, chain_offsets[c + 1], and operator o owns its parameters
// through param_offsets in the same way. Each offset list is therefore one longer than what it
// divides.
TEST(ZadChainDescriptor, ReadsChainsInOrder) {
  // [detrend(1)] and [Savitzky-Golay smooth(5, 2), finite difference(defaults)].
  const int32_t chain_offsets[] = {0, 1, 3};
  const int32_t op_kinds[] = {7, 8, 15};
  // Operator 1 takes params[1] and params[2], that is 5 and 2. Operator 2 runs from 3 to 3 and so
  // has none.
  const int32_t param_offsets[] = {0, 1, 3, 3};
  const double params[] = {1, 5, 2};
  Context ctx;
  std::vector<ChainSpec> chains;
  ASSERT_EQ(build_chains_from_descriptor(&ctx, chain_offsets, 3, op_kinds, 3, param_offsets, 4, params, 3, chains),
            QMX_STATUS_OK)
      << ctx.error;
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0].id, 0);
  EXPECT_EQ(chains[1].id, 1);
  ASSERT_EQ(chains[0].ops.size(), 1u);
  ASSERT_EQ(chains[1].ops.size(), 2u);
  EXPECT_EQ(chains[0].ops[0].kind, 7);
  EXPECT_EQ(chains[0].ops[0].params, (std::vector<double>{1}));
  EXPECT_EQ(chains[1].ops[0].params, (std::vector<double>{5, 2}));
  EXPECT_EQ(chains[1].ops[1].kind, 15);
  // An empty range stays an empty list: the reader does not write default values into the chain.
  EXPECT_TRUE(chains[1].ops[1].params.empty());

  // No parameters at all: a null params pointer is accepted.
  const int32_t no_params[] = {0, 0, 0, 0};
  std::vector<ChainSpec> defaults;
  ASSERT_EQ(build_chains_from_descriptor(&ctx, chain_offsets, 3, op_kinds, 3, no_params, 4, nullptr, 0, defaults),
            QMX_STATUS_OK);
  EXPECT_EQ(defaults.size(), 2u);
}

// The offsets are checked as a whole before a chain is built, so a bad final offset leaves no
// chains even where the first chain is good. Faults found while building (an empty chain, an
// unsupported operator) leave the chains before them in the output, so its contents mean nothing
// unless the status is OK.
TEST(ZadChainDescriptor, Refusals) {
  const int32_t two_chains[] = {0, 1, 2};
  const int32_t ops2[] = {0, 8};
  const int32_t no_params2[] = {0, 0, 0};
  const double one[] = {1.0};
  struct Case {
    const char* name;
    std::vector<int32_t> chain_offsets;
    std::vector<int32_t> op_kinds;
    // Counts are passed apart from the vectors' sizes, as signed numbers, so that a row can give a
    // count of -1.
    int64_t n_ops;
    std::vector<int32_t> param_offsets;
    int64_t n_params;
    // When false, the call gets the one-entry array above, so such a row may not state more than
    // one parameter.
    bool null_params;
    qmx_status_t status;
    const char* message;
    size_t chains_kept;
  } cases[] = {
      {"no operators", {0, 1}, {}, 0, {0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep requires at least one operator", 0},
      {"negative parameter count", {0, 1}, {0}, 1, {0, 0}, -1, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep parameter count must be non-negative", 0},
      {"null parameters", {0, 1}, {0}, 1, {0, 1}, 1, true, QMX_STATUS_NULL_POINTER,
       "ZAD chain sweep parameters pointer is null", 0},
      {"param_offsets length", {0, 1}, {0}, 1, {0, 0, 0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep param_offsets length must be n_ops + 1", 0},
      {"one chain offset", {0}, {0}, 1, {0, 0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep chain_offsets must contain at least two offsets", 0},
      {"start at zero", {1, 2}, {0, 8}, 2, {0, 0, 0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep chain_offsets must start at zero", 0},
      {"monotonic", {0, 2, 1}, {0, 8}, 2, {0, 0, 0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep chain_offsets must be monotonic", 0},
      {"final offset", {0, 1}, {0, 8}, 2, {0, 0, 0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep chain_offsets final offset does not match payload size", 0},
      {"param_offsets monotonic", {0, 2}, {0, 8}, 2, {0, 1, 0}, 1, false, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep param_offsets must be monotonic", 0},
      {"param_offsets final", {0, 2}, {0, 8}, 2, {0, 0, 0}, 1, false, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep param_offsets final offset does not match payload size", 0},
      {"empty chain", {0, 0, 1}, {0}, 1, {0, 0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep does not allow empty chains; use identity", 0},
      {"empty second chain keeps the first", {0, 1, 1}, {0}, 1, {0, 0}, 0, true, QMX_STATUS_INVALID_ARGUMENT,
       "ZAD chain sweep does not allow empty chains; use identity", 1},
      {"SNV", {0, 1}, {4}, 1, {0, 0}, 0, true, QMX_STATUS_UNSUPPORTED,
       "ZAD chain sweep operator 4 is not a supported strict-linear operator", 0},
      {"ASLS after a good chain", {0, 1, 2}, {0, 11}, 2, {0, 0, 0}, 0, true, QMX_STATUS_UNSUPPORTED,
       "ZAD chain sweep operator 11 is not a supported strict-linear operator", 1},
      {"kind 19", {0, 1}, {19}, 1, {0, 0}, 0, true, QMX_STATUS_UNSUPPORTED,
       "ZAD chain sweep operator 19 is not a supported strict-linear operator", 0},
      {"negative kind", {0, 1}, {-1}, 1, {0, 0}, 0, true, QMX_STATUS_UNSUPPORTED,
       "ZAD chain sweep operator -1 is not a supported strict-linear operator", 0},
  };
  for (const Case& c : cases) {
    Context ctx;
    std::vector<ChainSpec> chains;
    // An empty vector's data() need not be null, so the row without operators passes a null
    // pointer explicitly.
    const qmx_status_t s = build_chains_from_descriptor(
        &ctx, c.chain_offsets.data(), static_cast<int64_t>(c.chain_offsets.size()),
        c.op_kinds.empty() ? nullptr : c.op_kinds.data(), c.n_ops, c.param_offsets.data(),
        static_cast<int64_t>(c.param_offsets.size()), c.null_params ? nullptr : one, c.n_params, chains);
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_STREQ(ctx.error, c.message) << c.name;
    EXPECT_EQ(chains.size(), c.chains_kept) << c.name;
  }
  Context ctx;
  std::vector<ChainSpec> chains;
  // A null offsets pointer is refused as too few offsets, with INVALID_ARGUMENT, even though the
  // stated length is 3. Null parameters with a positive count give NULL_POINTER instead.
  EXPECT_EQ(build_chains_from_descriptor(&ctx, nullptr, 3, ops2, 2, no_params2, 3, nullptr, 0, chains),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD chain sweep chain_offsets must contain at least two offsets");
  // The chain offsets are valid here, so the refusal comes from the null parameter offsets, and
  // its message must replace the one left in the same context.
  EXPECT_EQ(build_chains_from_descriptor(&ctx, two_chains, 3, ops2, 2, nullptr, 3, nullptr, 0, chains),
            QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "ZAD chain sweep param_offsets must contain at least two offsets");
}

}  // namespace
