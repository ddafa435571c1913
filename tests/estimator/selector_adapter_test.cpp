// The selector adapter over scripted selection runs: what a fit accepts, the column order of
// transform against the listed order of selected_indices and 'SEL1', the block's load rules,
// and every rule check worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/method_result.hpp"
#include "estimator/selector_adapter.hpp"
#include "estimator_support.hpp"
#include "selector_support.hpp"

namespace {

using qmx::estimator::FitInputs;
using qmx::estimator::Params;
using qmx::estimator::SelectionRule;
using qmx::estimator::SelectorAdapter;
using qmx::estimator::StateBlock;
using estimator_test::make_params;
using estimator_test::rowmajor;
using estimator_test::Settings;

// Hand-written selection runs stand in for real selectors, so the adapter's own handling of
// indices can be checked without any numerical fitting. A scripted run passes its indices to fit;
// the adapter then serves them through the getters, transform and save_state, and load_state
// brings a selection back from bytes. Loading checks the block's form and its indices, while
// check_params separately compares the held selection with the method's parameters. The last tests
// skip the adapter and call the rule functions directly with a parameter set, a column count and a
// selection.
constexpr uint32_t kSel1 = qmx::estimator::kSelectionTag;

// A run that hands back a container holding `indices` (none when nullopt) with `status`.
qmx::estimator::SelectionRun scripted(std::optional<std::vector<int64_t>> indices,
                                      qmx_status_t status = QMX_STATUS_OK) {
  // Both captures are copies, so the returned run may outlive the arguments of scripted and gives
  // the same answer each time it is called.
  return [indices, status](qmx_context_s* ctx, const Params&, const FitInputs&, qmx_method_result_s** out) {
    // The container is created whatever the status, so a failing run also hands one back and the
    // caller has to take ownership of it on both paths.
    auto result = std::make_unique<qmx_method_result_s>();
    // nullopt leaves the key out altogether, while an empty vector stores the key with no values.
    // Fit answers these two with different statuses, so they must stay distinct here.
    if (indices) result->int64_vectors["selected_indices"] = *indices;
    *out = result.release();
    // The error text is set only on failure, because the success cases expect the context's
    // message to be the empty string.
    if (status != QMX_STATUS_OK) qmx::estimator::set_error(ctx, "scripted run failure");
    return status;
  };
}

// A fitted adapter over a 4 x 10 matrix whose cell (i, j) holds 10 i + j.
struct Fitted {
  // Runs the fit during construction. A constructor cannot return the outcome, so it is kept in
  // status, and tests that rely on a fitted adapter assert on it first. An empty index list makes
  // a refused fit, which still leaves a usable matrix and parameter set.
  explicit Fitted(std::vector<int64_t> indices, SelectionRule rule = {})
      : adapter(scripted(std::move(indices)), std::move(rule)) {
    for (int i = 0; i < 4; ++i) {
      // Each value names its own position, so a wrong column shows up in the output: cell (2, 7)
      // holds 27.
      for (int j = 0; j < 10; ++j) X.push_back(10.0 * i + j);
    }
    // The view borrows the storage of X, so it is taken after the last push_back; an earlier
    // pointer could dangle once the vector grows.
    view = rowmajor(X.data(), 4, 10);
    FitInputs in;
    in.X = &view;
    status = adapter.fit(&ctx, params, in);
  }
  // Starts from the registry entry of a real method, found by its id, without overriding any
  // setting.
  Params params{qmx::estimator::kMethods[qmx::estimator::method_index("selection.spa")]};
  SelectorAdapter adapter;
  std::vector<double> X;
  qmx_matrix_view_t view{};
  qmx_context_s ctx;
  qmx_status_t status = QMX_STATUS_OK;
};

// Builds a block by hand: n in bytes 0-7, count in bytes 8-15, then eight bytes per index, all
// little-endian. The count is a separate argument rather than indices.size(), so a test can make
// the header contradict the payload. Three indices give 16 + 8 * 3 = 40 bytes.
std::vector<uint8_t> sel1(int64_t n, uint64_t count, const std::vector<int64_t>& indices, size_t extra = 0) {
  std::vector<uint8_t> bytes(16 + 8 * indices.size() + extra, 0);
  // A negative n wraps to its two's complement pattern, so -4 is stored as 2^64 - 4 and has to be
  // read back as signed to be recognised as negative. Negative indices are stored the same way.
  qmx::core::store_le64(bytes.data(), static_cast<uint64_t>(n));
  qmx::core::store_le64(bytes.data() + 8, count);
  for (size_t j = 0; j < indices.size(); ++j) {
    qmx::core::store_le64(bytes.data() + 16 + 8 * j, static_cast<uint64_t>(indices[j]));
  }
  return bytes;
}

// ---- Fit -----------------------------------------------------------------------------

TEST(SelectorAdapter, FitAcceptsOnlyUniqueInputColumns) {
  // Valid columns run from 0 to 9, so 10 is the first index past the end. A missing entry and an
  // empty one share their message but not their status: INVALID_ARGUMENT for the first,
  // NUMERICAL_FAILURE for the second. A status returned by the run itself comes back from fit
  // unchanged, together with the run's own message.
  struct Case {
    const char* what;
    std::optional<std::vector<int64_t>> indices;
    qmx_status_t run_status;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"listed 7, 2, 5", std::vector<int64_t>{7, 2, 5}, QMX_STATUS_OK, QMX_STATUS_OK, ""},
      {"every column", std::vector<int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, QMX_STATUS_OK, QMX_STATUS_OK, ""},
      {"no entry", std::nullopt, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT, "selector returned no selected_indices"},
      {"empty", std::vector<int64_t>{}, QMX_STATUS_OK, QMX_STATUS_NUMERICAL_FAILURE,
       "selector returned no selected_indices"},
      {"repeat", std::vector<int64_t>{4, 1, 4}, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT,
       "selected indices must be unique input columns"},
      {"index = p", std::vector<int64_t>{3, 10}, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT,
       "selected indices must be unique input columns"},
      {"negative", std::vector<int64_t>{-1}, QMX_STATUS_OK, QMX_STATUS_INVALID_ARGUMENT,
       "selected indices must be unique input columns"},
      // The container the failing run handed back is released (the sanitizer build checks).
      {"run fails", std::vector<int64_t>{1}, QMX_STATUS_CONVERGENCE_FAILED, QMX_STATUS_CONVERGENCE_FAILED,
       "scripted run failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built only for its matrix view and parameters. Its own fit is refused because the list is
    // empty, and that does not affect the separate adapter below.
    Fitted f(std::vector<int64_t>{});
    SelectorAdapter adapter(scripted(c.indices, c.run_status), {});
    FitInputs in;
    in.X = &f.view;
    // A new context for each case keeps an earlier refusal's text from satisfying or breaking the
    // message check.
    qmx_context_s ctx;
    EXPECT_EQ(adapter.fit(&ctx, f.params, in), c.status);
    EXPECT_STREQ(ctx.error, c.message);
    const bool ok = c.status == QMX_STATUS_OK;
    // A refused first fit must leave the adapter as if it had never been fitted: width 0, no
    // result and an empty selection.
    EXPECT_EQ(adapter.n_features_in(), ok ? 10 : 0);
    EXPECT_EQ(adapter.fit_result() != nullptr, ok);
    // selected_indices must give a pointer that can be dereferenced even after a refusal. The
    // optional is read only when ok holds, so the nullopt case never dereferences it.
    EXPECT_EQ(*adapter.selected_indices(), ok ? *c.indices : std::vector<int64_t>{});
  }
}

TEST(SelectorAdapter, RunWithoutContainerAnswersTheGettersStatus) {
  Fitted f(std::vector<int64_t>{});
  // The run reports success without touching its out pointer. That differs from a container
  // lacking the entry: the message is the same, but the status is NULL_POINTER instead of
  // INVALID_ARGUMENT.
  SelectorAdapter adapter([](qmx_context_s*, const Params&, const FitInputs&, qmx_method_result_s**) {
    return QMX_STATUS_OK;
  }, {});
  FitInputs in;
  in.X = &f.view;
  qmx_context_s ctx;
  EXPECT_EQ(adapter.fit(&ctx, f.params, in), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "selector returned no selected_indices");
}

// ---- Transform and the block -----------------------------------------------------------

TEST(SelectorAdapter, TransformsInColumnOrderAndListsInSelectionOrder) {
  Fitted f({7, 2, 5});
  ASSERT_EQ(f.status, QMX_STATUS_OK);
  EXPECT_EQ(f.adapter.capabilities(), 161u);
  // The output width is the number of selected columns, three here, while the adapter reports no
  // prediction outputs.
  EXPECT_EQ(f.adapter.transform_cols(), 3);
  EXPECT_EQ(f.adapter.n_outputs(), 0);
  EXPECT_EQ(*f.adapter.selected_indices(), (std::vector<int64_t>{7, 2, 5}));

  // X column-major and the output with a padded row stride: every stride is honoured.
  std::vector<double> cm(40);
  for (int i = 0; i < 4; ++i) {
    // Transposes the storage: cell (i, j) moves from i * 10 + j to j * 4 + i, which is why the
    // view below has row stride 1 and column stride 4.
    for (int j = 0; j < 10; ++j) cm[j * 4 + i] = f.X[i * 10 + j];
  }
  const qmx_matrix_view_t X{cm.data(), 4, 10, 1, 4, QMX_DTYPE_F64, 0};
  // The matrix holds values from 0 to 39, so -1 cannot come from a copied cell. Any -1 left behind
  // marks a place transform did not write.
  std::vector<double> out(4 * 5, -1.0);
  // Three columns with a row stride of 5 leave two padding cells at the end of each row, and
  // transform must not write to them.
  const qmx_matrix_view_t o{out.data(), 4, 3, 5, 1, QMX_DTYPE_F64, 0};
  ASSERT_EQ(f.adapter.transform(&f.ctx, X, o), QMX_STATUS_OK);
  for (int i = 0; i < 4; ++i) {
    // Columns come out ascending as 2, 5, 7 although they were selected as 7, 2, 5. Row 1
    // therefore reads 12, 15, 17, followed by the two untouched padding cells.
    const double expected[5] = {10.0 * i + 2, 10.0 * i + 5, 10.0 * i + 7, -1.0, -1.0};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(out[i * 5 + j], expected[j]) << i << "," << j;
  }

  std::vector<StateBlock> blocks;
  ASSERT_EQ(f.adapter.save_state(&f.ctx, blocks), QMX_STATUS_OK);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].tag, kSel1);
  // The block keeps the selection order, not the ascending order used by transform; sorting before
  // saving would lose the ranking that selected_indices reports.
  EXPECT_EQ(blocks[0].bytes, sel1(10, 3, {7, 2, 5}));
  EXPECT_EQ(blocks[0].bytes.size(), 40u);
}

TEST(SelectorAdapter, TransformRefusesOtherTypesAndWidths) {
  Fitted f({7, 2, 5});
  std::vector<double> out(12);
  // Two columns where the selection needs three. The next two views have the right shape but the
  // wrong element type, one on the output side and one on the input side.
  const qmx_matrix_view_t narrow = rowmajor(out.data(), 4, 2);
  const qmx_matrix_view_t f32 = rowmajor(out.data(), 4, 3, QMX_DTYPE_F32);
  const qmx_matrix_view_t x_f32 = rowmajor(f.X.data(), 4, 10, QMX_DTYPE_F32);
  const qmx_matrix_view_t ok = rowmajor(out.data(), 4, 3);
  // Each pair breaks one condition and keeps the others valid, so a refusal can be traced to that
  // condition.
  const std::pair<qmx_matrix_view_t, qmx_matrix_view_t> cases[] = {{f.view, narrow}, {f.view, f32}, {x_f32, ok}};
  for (const auto& [X, o] : cases) {
    qmx_context_s ctx;
    EXPECT_EQ(f.adapter.transform(&ctx, X, o), QMX_STATUS_SHAPE_MISMATCH);
    EXPECT_STREQ(ctx.error, "selector transform expects F64 views of the selected width");
  }
  // No rows: nothing to write.
  const qmx_matrix_view_t none_in{nullptr, 0, 10, 10, 1, QMX_DTYPE_F64, 0};
  const qmx_matrix_view_t none_out{nullptr, 0, 3, 3, 1, QMX_DTYPE_F64, 0};
  EXPECT_EQ(f.adapter.transform(&f.ctx, none_in, none_out), QMX_STATUS_OK);
}

// Loading must check the whole block before it replaces anything. The adapter starts with a
// selection of its own, so a partial overwrite by a refused block would be visible.
TEST(SelectorAdapter, LoadRefusesBlocksOutOfRuleAndKeepsItsSelection) {
  struct Case {
    const char* what;
    std::vector<StateBlock> blocks;
    const char* message;
  };
  const std::vector<uint8_t> good = sel1(10, 3, {7, 2, 5});
  // One trailing byte makes 41 and one missing byte makes 39, against the 40 that a count of 3
  // calls for. The length must match exactly, not merely be sufficient.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> shorter = good;
  shorter.pop_back();
  // Covers the wrong number of blocks, a foreign tag, and fewer than the 16 header bytes, where n
  // and count cannot both be read.
  const char* kOne = "selector state must be one SEL1 block";
  const char* kSizes = "selector state has inconsistent sizes";
  const char* kUnique = "selected indices must be unique input columns";
  // The count of 2^63 guards against overflow: 8 * 2^63 wraps to 0 in 64 bits, so a naive 16 + 8 *
  // count would equal the block's real 16 bytes and appear consistent. In the case with n = 2 and
  // count 3, index 2 is out of range as well, yet the sizes message is expected, so the header is
  // judged before the indices.
  const Case cases[] = {
      {"no block", {}, kOne},
      {"two blocks", {{kSel1, good}, {kSel1, good}}, kOne},
      {"other tag", {{qmx::estimator::state_tag("SFL1"), good}}, kOne},
      {"15 bytes", {{kSel1, std::vector<uint8_t>(good.begin(), good.begin() + 15)}}, kOne},
      {"count 0", {{kSel1, sel1(10, 0, {})}}, kSizes},
      {"count above n", {{kSel1, sel1(2, 3, {0, 1, 2})}}, kSizes},
      {"n 0", {{kSel1, sel1(0, 1, {0})}}, kSizes},
      {"n negative", {{kSel1, sel1(-4, 1, {0})}}, kSizes},
      {"n 2^31 + 1", {{kSel1, sel1((int64_t{1} << 31) + 1, 1, {0})}}, kSizes},
      {"count 2^63 on 16 bytes", {{kSel1, sel1(10, uint64_t{1} << 63, {})}}, kSizes},
      {"one byte more", {{kSel1, longer}}, kSizes},
      {"one byte less", {{kSel1, shorter}}, kSizes},
      {"index = n", {{kSel1, sel1(10, 2, {3, 10})}}, kUnique},
      {"negative index", {{kSel1, sel1(10, 2, {3, -1})}}, kUnique},
      {"repeat", {{kSel1, sel1(10, 3, {3, 8, 3})}}, kUnique},
  };
  Fitted f({1, 4});
  ASSERT_EQ(f.status, QMX_STATUS_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmx_context_s ctx;
    EXPECT_EQ(f.adapter.load_state(&ctx, f.params, c.blocks), QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(ctx.error, c.message);
    // The selection, the width and the fit result from the earlier fit must all survive each
    // refused load.
    EXPECT_EQ(*f.adapter.selected_indices(), (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(f.adapter.n_features_in(), 10);
    EXPECT_NE(f.adapter.fit_result(), nullptr);
  }
  // A good block replaces the selection and drops the fit result.
  ASSERT_EQ(f.adapter.load_state(&f.ctx, f.params, {{kSel1, good}}), QMX_STATUS_OK);
  EXPECT_EQ(*f.adapter.selected_indices(), (std::vector<int64_t>{7, 2, 5}));
  // A fit result describes the run that produced it, so it cannot stay once the selection comes
  // from a block.
  EXPECT_EQ(f.adapter.fit_result(), nullptr);
}

// A 24-byte block may name up to 2^31 columns: the load and the block rules work on the one
// listed index, never on per-column tables.
TEST(SelectorAdapter, WidestBlockLoadsWithoutPerColumnTables) {
  // This is the largest n a block may carry; 2^31 + 1 is refused in the test above. The one index,
  // n - 1, is the last valid column.
  const int64_t n = int64_t{1} << 31;
  const std::vector<StateBlock> blocks = {{kSel1, sel1(n, 1, {n - 1})}};
  // With width 1 the listed column is a whole block by itself, which meets min_intervals 1. With
  // width 2 the last block is columns 2^31 - 2 and 2^31 - 1, of which only the second is listed,
  // so the block is partial and the rule fails.
  struct Case {
    int64_t interval_width;
    qmx_status_t status;
  } cases[] = {{1, QMX_STATUS_OK}, {2, QMX_STATUS_CORRUPT_BUFFER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_width);
    // The scripted run is never called, because this adapter gets its state from load_state alone.
    SelectorAdapter adapter(scripted(std::nullopt),
                            {"interval_width, min_intervals", qmx::estimator::rules::bipls_blocks});
    const auto params = make_params("selection.bipls", {{"interval_width", static_cast<double>(c.interval_width)},
                                                        {"min_intervals", 1}});
    qmx_context_s ctx;
    // Loading succeeds for both widths, since load_state leaves the parameter rule to
    // check_params; a caller restoring state has to call both.
    ASSERT_EQ(adapter.load_state(&ctx, *params, blocks), QMX_STATUS_OK);
    EXPECT_EQ(adapter.n_features_in(), n);
    EXPECT_EQ(adapter.check_params(&ctx, *params), c.status);
    if (c.status != QMX_STATUS_OK) {
      EXPECT_STREQ(ctx.error, "QMXE parameter contradicts the fitted state 'interval_width, min_intervals'");
    }
  }
}

TEST(SelectorAdapter, CheckParamsAppliesTheRule) {
  // With a default rule there is nothing to compare, so check_params accepts the selection.
  Fitted plain({1, 4});
  EXPECT_EQ(plain.adapter.check_params(&plain.ctx, plain.params), QMX_STATUS_OK);
  // The rule's name is the text quoted in the error, and its function receives the parameters, the
  // column count and the selection. Returning false is reported as a corrupt buffer, not as an
  // invalid argument.
  Fitted refusing({1, 4}, {"top_k", [](const Params&, int64_t, const std::vector<int64_t>&) { return false; }});
  qmx_context_s ctx;
  EXPECT_EQ(refusing.adapter.check_params(&ctx, refusing.params), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, "QMXE parameter contradicts the fitted state 'top_k'");
  // A rule without a name must still produce a message, so a null name is printed as an empty pair
  // of quotes.
  Fitted unnamed({1, 4}, {nullptr, [](const Params&, int64_t, const std::vector<int64_t>&) { return false; }});
  EXPECT_EQ(unnamed.adapter.check_params(&ctx, unnamed.params), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, "QMXE parameter contradicts the fitted state ''");
}

// ---- Through the estimator interface ---------------------------------------------------

TEST(SelectorAdapter, FitResultOnlyAfterAFit) {
  selector_test::Data d;
  d.rows = 6;
  d.cols = 4;
  // Six rows of four values. Columns 1 and 3 are constant, at 0 and 2, while columns 0 and 2 vary,
  // so the variance filter has something to tell apart.
  d.X = {1, 0, 3, 2, 2, 0, 1, 2, 3, 0, 4, 2, 4, 0, 1, 2, 5, 0, 9, 2, 6, 0, 2, 2};
  const auto est = estimator_test::make_estimator("filters.variance");
  qmx_context_s ctx;
  // The variance filter is fitted without a target, which is why y stays empty in the data.
  ASSERT_EQ(selector_test::fit(&ctx, est.get(), d, false), QMX_STATUS_OK) << ctx.error;
  const qmx_method_result_s* result = nullptr;
  ASSERT_EQ(qmx_estimator_fit_result(est.get(), &result), QMX_STATUS_OK);
  EXPECT_EQ(*qmx::core::int64_array(result, "selected_indices"), selector_test::selected(est.get()));
  // The round trip through bytes keeps the selection but not the fit result, so the imported
  // estimator answers UNSUPPORTED where the original returned a container.
  const auto back = selector_test::import_bytes(selector_test::export_bytes(est.get()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(qmx_estimator_fit_result(back.get(), &result), QMX_STATUS_UNSUPPORTED);
  EXPECT_EQ(selector_test::selected(back.get()), selector_test::selected(est.get()));
}

// ---- Rule checks ---------------------------------------------------------------------

using qmx::estimator::RuleCheck;
namespace rules = qmx::estimator::rules;

// Gives the columns 0 to k - 1, for rules where the number selected decides the outcome. For block
// rules it also fixes the positions: with blocks of 4, first(7) fills block 0 and leaves block 1
// one column short. k must not be negative.
std::vector<int64_t> first(int64_t k) {
  std::vector<int64_t> v(static_cast<size_t>(k));
  for (int64_t j = 0; j < k; ++j) v[static_cast<size_t>(j)] = j;
  return v;
}

struct RuleCase {
  const char* what;
  RuleCheck rule;
  const char* method_id;
  // Settings left out keep the method's defaults, and some cases test exactly those, such as a
  // minimum that falls back to n_components when it is not given.
  Settings settings;
  // The column count matters where a limit is capped by it: a minimum of 5 on 3 columns asks for
  // min(5, 3) = 3, so selecting all three passes and two fails.
  int64_t p;
  // Need not be sorted; the block cases list columns such as 9, 0, 1, 2, 3, 8 out of order on
  // purpose.
  std::vector<int64_t> selected;
  bool expected;
};

TEST(SelectorRules, EveryRuleAtItsBoundaries) {
  using V = std::vector<int64_t>;
  // For rep, the steps taken must stay below n_steps: 20 to 8 columns at 3 a step is 4 steps,
  // allowed with 5, while reaching the minimum of 5 takes 5 steps and needs n_steps 6. For irf,
  // three distinct windows of width 4 cover the fewest columns when each is shifted by one, 4 + 2
  // = 6, and the most when they are disjoint, 3 * 4 = 12, so 5 and 13 fail. For bve, 10 - 7 = 3
  // removals fit n_steps 3, but 10 - 6 = 4 do not.
  const RuleCase cases[] = {
      {"k = top_k", rules::exactly_top_k, "selection.spa", {{"top_k", 3}}, 10, first(3), true},
      {"k below top_k", rules::exactly_top_k, "selection.spa", {{"top_k", 3}}, 10, first(2), false},
      {"k above top_k", rules::exactly_top_k, "selection.spa", {{"top_k", 3}}, 10, first(4), false},
      {"at most: k = top_k", rules::at_most_top_k, "selection.vip_spa", {{"top_k", 3}}, 10, first(3), true},
      {"at most: one", rules::at_most_top_k, "selection.vip_spa", {{"top_k", 3}}, 10, first(1), true},
      {"at most: above", rules::at_most_top_k, "selection.vip_spa", {{"top_k", 3}}, 10, first(4), false},
      {"min 0 reads n_components", rules::at_least("min_features"), "selection.cars",
       {{"n_components", 4}}, 10, first(4), true},
      {"min 0, below n_components", rules::at_least("min_features"), "selection.cars",
       {{"n_components", 4}}, 10, first(3), false},
      {"min 2 beats n_components", rules::at_least("min_features"), "selection.cars",
       {{"n_components", 4}, {"min_features", 2}}, 10, first(2), true},
      {"below min 2", rules::at_least("min_features"), "selection.cars",
       {{"n_components", 4}, {"min_features", 2}}, 10, first(1), false},
      {"min_selected 0", rules::at_least("min_selected"), "selection.st", {{"n_components", 3}}, 10, first(2),
       false},
      {"uve: -1 reads n_components", rules::uve_minimum, "selection.uve", {{"n_components", 2}}, 10, first(2), true},
      {"uve: below n_components", rules::uve_minimum, "selection.uve", {{"n_components", 2}}, 10, first(1), false},
      {"uve: capped at p", rules::uve_minimum, "selection.uve", {{"min_features", 5}}, 3, first(3), true},
      {"uve: below p", rules::uve_minimum, "selection.uve", {{"min_features", 5}}, 3, first(2), false},
      {"uve: 0", rules::uve_minimum, "selection.uve", {{"min_features", 0}}, 10, first(1), true},
      {"ga: below n_components", rules::ga_range, "selection.ga", {}, 10, first(1), false},
      {"ga: n_components", rules::ga_range, "selection.ga", {}, 10, first(2), true},
      {"ga: max 0 reads p", rules::ga_range, "selection.ga", {}, 10, first(10), true},
      {"ga: max 4", rules::ga_range, "selection.ga", {{"max_features", 4}}, 10, first(4), true},
      {"ga: above max 4", rules::ga_range, "selection.ga", {{"max_features", 4}}, 10, first(5), false},
      {"ga: below min 3", rules::ga_range, "selection.ga", {{"min_features", 3}}, 10, first(2), false},
      {"pso: n_components", rules::pso_minimum, "selection.pso", {{"n_components", 3}}, 10, first(3), true},
      {"pso: below", rules::pso_minimum, "selection.pso", {{"n_components", 3}}, 10, first(2), false},
      {"bve: n_steps removed", rules::bve_steps, "selection.bve", {{"n_steps", 3}}, 10, first(7), true},
      {"bve: one more removed", rules::bve_steps, "selection.bve", {{"n_steps", 3}}, 10, first(6), false},
      {"bve: none removed", rules::bve_steps, "selection.bve", {{"n_steps", 3}}, 10, first(10), true},
      // rep: min 5, remove 3 a step; from 20 columns the minimum takes ceil(15 / 3) = 5 steps.
      {"rep: minimum after 5 of 5 steps", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 5}}, 20, first(5), false},
      {"rep: minimum after 5 of 6 steps", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 6}}, 20, first(5), true},
      {"rep: 4 whole steps", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 5}}, 20, first(8), true},
      {"rep: not whole steps", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 5}}, 20, first(7), false},
      {"rep: below the minimum", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 5}}, 20, first(4), false},
      {"rep: no step", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 5}}, 20, first(20), true},
      {"rep: one step of one", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 1}}, 20, first(17), false},
      {"rep: p at the minimum", rules::rep_sizes, "selection.rep", {{"min_features", 5}, {"n_steps", 1}}, 5,
       first(5), true},
      // ceil, not floor: 16 columns to drop at 3 a step take 6 steps.
      {"rep: ceil(16 / 3) = 6 of 6", rules::rep_sizes, "selection.rep",
       {{"min_features", 5}, {"remove_count", 3}, {"n_steps", 6}}, 21, first(5), false},
      {"rep: min 0 reads n_components", rules::rep_sizes, "selection.rep",
       {{"n_components", 4}, {"remove_count", 4}, {"n_steps", 5}}, 20, first(4), true},
      // bipls and sipls: blocks 0-3, 4-7 and 8-9 of 10 columns.
      {"bipls: two whole blocks", rules::bipls_blocks, "selection.bipls",
       {{"interval_width", 4}, {"min_intervals", 2}}, 10, V{9, 0, 1, 2, 3, 8}, true},
      {"bipls: one whole block", rules::bipls_blocks, "selection.bipls",
       {{"interval_width", 4}, {"min_intervals", 2}}, 10, V{9, 8}, false},
      {"bipls: a partial block", rules::bipls_blocks, "selection.bipls",
       {{"interval_width", 4}, {"min_intervals", 2}}, 10, V{0, 1, 2, 3, 4}, false},
      {"bipls: a partial last block", rules::bipls_blocks, "selection.bipls",
       {{"interval_width", 4}, {"min_intervals", 1}}, 10, V{8}, false},
      {"bipls: all", rules::bipls_blocks, "selection.bipls", {{"interval_width", 4}, {"min_intervals", 2}}, 10,
       first(10), true},
      {"sipls: two whole blocks", rules::sipls_blocks, "selection.sipls",
       {{"interval_width", 4}, {"combination_size", 2}}, 10, V{4, 5, 6, 7, 8, 9}, true},
      {"sipls: three", rules::sipls_blocks, "selection.sipls", {{"interval_width", 4}, {"combination_size", 2}},
       10, first(10), false},
      {"sipls: partial", rules::sipls_blocks, "selection.sipls", {{"interval_width", 4}, {"combination_size", 2}},
       10, first(7), false},
      // irf: windows of 4, top_k 3.
      {"irf: k - w below top_k - 1", rules::irf_windows, "selection.irf", {{"top_k", 3}, {"window_size", 4}}, 20,
       first(5), false},
      {"irf: k - w = top_k - 1", rules::irf_windows, "selection.irf", {{"top_k", 3}, {"window_size", 4}}, 20,
       first(6), true},
      {"irf: three whole windows", rules::irf_windows, "selection.irf", {{"top_k", 3}, {"window_size", 4}}, 20,
       first(12), true},
      {"irf: four windows", rules::irf_windows, "selection.irf", {{"top_k", 3}, {"window_size", 4}}, 20, first(13),
       false},
      {"irf: one column window", rules::irf_windows, "selection.irf", {{"top_k", 1}, {"window_size", 1}}, 20,
       first(1), true},
      {"irf: two one-column windows", rules::irf_windows, "selection.irf", {{"top_k", 1}, {"window_size", 1}}, 20,
       first(2), false},
      {"irf: shorter than a window", rules::irf_windows, "selection.irf", {{"top_k", 1}, {"window_size", 5}}, 20,
       first(3), false},
      {"irf: one window", rules::irf_windows, "selection.irf", {{"top_k", 1}, {"window_size", 5}}, 20, first(5),
       true},
      {"filter: top_k 5 on 3 columns", rules::filter_top_k, "filters.variance", {{"top_k", 5}}, 3, first(3), true},
      {"filter: 2 of 3 columns", rules::filter_top_k, "filters.variance", {{"top_k", 5}}, 3, first(2), false},
      {"filter: top_k 2", rules::filter_top_k, "filters.variance", {{"top_k", 2}}, 10, first(2), true},
      {"filter: above top_k 2", rules::filter_top_k, "filters.variance", {{"top_k", 2}}, 10, first(3), false},
      {"filter: top_k -1", rules::filter_top_k, "filters.variance", {{"top_k", -1}}, 10, first(7), true},
      {"filter: top_k 0", rules::filter_top_k, "filters.correlation", {{"top_k", 0}}, 10, first(1), true},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto params = make_params(c.method_id, c.settings);
    // Calls the rule without an adapter, so a failure points to the rule itself and not to fitting
    // or loading.
    EXPECT_EQ(c.rule(*params, c.p, c.selected), c.expected);
  }
}

// The count behind the block rules: the number of fully selected blocks, or -1 as soon as one
// block is selected in part. Width 4 on 10 columns gives blocks of 4, 4 and 2, so columns 8 and 9
// count as one whole block, while 0, 1, 2 give -1.
TEST(SelectorRules, WholeBlocks) {
  struct Case {
    int64_t width;
    int64_t p;
    std::vector<int64_t> selected;
    int64_t expected;
  } cases[] = {
      {4, 10, {8, 9}, 1},
      {4, 10, {9, 0, 1, 2, 3, 8}, 2},
      {4, 10, {0, 1, 2}, -1},
      {4, 10, {4, 5, 6, 7}, 1},
      {3, 10, {9}, 1},  // the last block holds one column
      {10, 10, first(10), 1},
      {20, 10, first(10), 1},  // one block narrower than its width
      {20, 10, first(9), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << ", p " << c.p << ", k " << c.selected.size());
    // Only the width is set, because counting whole blocks does not depend on the minimum number
    // of intervals.
    const auto params = make_params("selection.bipls", {{"interval_width", static_cast<double>(c.width)}});
    EXPECT_EQ(rules::whole_blocks(*params, c.p, c.selected), c.expected);
  }
}

}  // namespace
