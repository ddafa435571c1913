// The Savitzky-Golay kernels a fitted pipeline keeps: made once at fit or import, only
// applied by a transform, shared by copies, and giving the bits that the kernel gives when
// it is made and applied step by step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "preprocessing/pipeline/params.hpp"
#include "preprocessing/pipeline/pipeline_test_util.hpp"
#include "preprocessing/savitzky_golay.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using pipeline_test::export_bytes;
using pipeline_test::f64_view;
using pipeline_test::OperatorEntry;
using pipeline_test::Pipeline;
using pipeline_test::spectra;

constexpr int64_t kRows = 3;
constexpr int64_t kWidth = 160;
constexpr const char* kMakeFailed = "out of memory while creating canonical Savitzky-Golay state";

// 256 smoothing and derivative steps cycling through windows from 3 to 159 (one below the
// width), degrees from 0 to 30, both derivative orders and several deltas.
std::vector<OperatorEntry> long_chain() {
  const OperatorEntry cycle[] = {
      {QMX_OPERATOR_SAVGOL_SMOOTH, {}},
      {QMX_OPERATOR_SAVGOL_SMOOTH, {3, 0}},
      {QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 1}},
      {QMX_OPERATOR_SAVGOL_SMOOTH, {159, 30}},
      {QMX_OPERATOR_SAVGOL_DERIVATIVE, {21, 5, 2, 0.5}},
      {QMX_OPERATOR_SAVGOL_SMOOTH, {101, 9}},
      {QMX_OPERATOR_SAVGOL_DERIVATIVE, {51, 12, 1, 3.0}},
      {QMX_OPERATOR_SAVGOL_SMOOTH, {5, 4}},
  };
  std::vector<OperatorEntry> chain;
  for (int i = 0; i < 256; ++i) chain.push_back(cycle[i % 8]);
  return chain;
}

// The chain as it ran before the pipeline kept its kernels: each step's kernel made with
// "interp" ends, applied to the whole matrix and freed.
std::vector<double> step_by_step(const std::vector<OperatorEntry>& chain, std::vector<double> x) {
  std::vector<double> y(x.size());
  for (const OperatorEntry& e : chain) {
    qmx::core::pipeline_ops::ResolvedParams r;
    EXPECT_EQ(qmx::core::pipeline_ops::resolve_params(nullptr, e, r), QMX_STATUS_OK);
    const auto& p = r.savgol;
    qmx_pp_savgol_state_t* k = qmx_pp_savgol_state_new(p.window, p.poly_degree, p.derivative_order, p.delta, 4, 0.0);
    EXPECT_NE(k, nullptr);
    EXPECT_EQ(qmx_pp_savgol_state_apply(k, x.data(), kRows, kWidth, y.data()), QMX_STATUS_OK);
    qmx_pp_savgol_state_free(k);
    x.swap(y);
  }
  return x;
}

std::vector<double> run(const Pipeline& p, const std::vector<double>& x) {
  qmx::core::Context ctx;
  std::vector<double> out(x.size(), -1.0);
  EXPECT_EQ(p.transform(&ctx, f64_view(x, kRows, kWidth), f64_view(out, kRows, kWidth)), QMX_STATUS_OK) << ctx.error;
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every Savitzky-Golay state holds its kernel.
bool every_kernel_kept(const Pipeline& p) {
  for (const auto& s : p.states) {
    const bool savgol = s.kind == QMX_OPERATOR_SAVGOL_SMOOTH || s.kind == QMX_OPERATOR_SAVGOL_DERIVATIVE;
    if (savgol && s.savgol == nullptr) return false;
  }
  return p.fitted;
}

// A fitted pipeline, its import, its copies and a clone whose source is gone all give the
// step-by-step bits, each with its kernels made once and kept.
TEST(PipelineSavgolKernel, LongChainMatchesTheKernelStepByStep) {
  const std::vector<OperatorEntry> chain = long_chain();
  const std::vector<double> X = spectra(kRows, kWidth);
  const std::vector<double> probe = spectra(kRows, kWidth, 7);
  const std::vector<double> expected = step_by_step(chain, probe);
  for (double v : expected) ASSERT_TRUE(std::isfinite(v));

  Pipeline fitted;
  fitted.entries = chain;
  qmx::core::Context ctx;
  ASSERT_EQ(fitted.fit(&ctx, f64_view(X, kRows, kWidth), nullptr), QMX_STATUS_OK) << ctx.error;
  EXPECT_TRUE(every_kernel_kept(fitted));
  EXPECT_TRUE(same_bits(run(fitted, probe), expected));

  const std::vector<uint8_t> bytes = export_bytes(fitted);
  Pipeline imported;
  ASSERT_EQ(Pipeline::import_from_buffer(&ctx, bytes.data(), bytes.size(), imported), QMX_STATUS_OK) << ctx.error;
  EXPECT_TRUE(every_kernel_kept(imported));
  EXPECT_TRUE(same_bits(run(imported, probe), expected));
  EXPECT_EQ(export_bytes(imported), bytes);

  // The chain repeats a cycle of 8 steps; the fit and the import make each kernel once.
  for (const Pipeline* p : {&fitted, &imported}) {
    EXPECT_EQ(p->states[0].savgol, p->states[248].savgol);
    EXPECT_NE(p->states[0].savgol, p->states[1].savgol);
  }

  const Pipeline copy = fitted;
  EXPECT_TRUE(same_bits(run(copy, probe), expected));
  qmx_pipeline_s* source = nullptr;
  ASSERT_EQ(qmx_pipeline_clone(&fitted, &source), QMX_STATUS_OK);
  qmx_pipeline_s* clone = nullptr;
  ASSERT_EQ(qmx_pipeline_clone(source, &clone), QMX_STATUS_OK);
  qmx_pipeline_destroy(source);
  EXPECT_TRUE(same_bits(run(*clone, probe), expected));
  qmx_pipeline_destroy(clone);
  // Refitting the original on other data leaves the kernels its copy shares as they were.
  ASSERT_EQ(fitted.fit(&ctx, f64_view(probe, kRows, kWidth), nullptr), QMX_STATUS_OK);
  EXPECT_TRUE(same_bits(run(copy, probe), expected));
}

// A transform makes no kernel: failing each of its allocations in turn never fails the
// making of one. A state without a kept kernel (one whose kernel was dropped) still
// transforms right by making one for the call, which the same walk sees. Two cycles of the
// long chain keep the walk short.
TEST(PipelineSavgolKernel, TransformOnlyAppliesTheKeptKernels) {
  const std::vector<double> X = spectra(kRows, kWidth);
  Pipeline kept;
  kept.entries = long_chain();
  kept.entries.resize(16);
  qmx::core::Context fit_ctx;
  ASSERT_EQ(kept.fit(&fit_ctx, f64_view(X, kRows, kWidth), nullptr), QMX_STATUS_OK) << fit_ctx.error;
  Pipeline dropped = kept;
  for (auto& s : dropped.states) s.savgol.reset();
  const std::vector<double> expected = step_by_step(kept.entries, X);
  struct Case {
    const char* name;
    const Pipeline* p;
    bool makes_kernels;
  } cases[] = {{"kept", &kept, false}, {"dropped", &dropped, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_bits(run(*c.p, X), expected));
    std::vector<double> out(X.size(), -1.0);
    const auto xv = f64_view(X, kRows, kWidth);
    const auto ov = f64_view(out, kRows, kWidth);
    qmx::core::Context ctx;
    bool saw_make = false;
    for (long n = 0;; ++n) {
      qmx_status_t status;
      {
        qmx::testing::FailAllocation fail(n);
        status = qmx_pipeline_transform(&ctx, c.p, &xv, &ov);
      }
      if (status == QMX_STATUS_OK) break;
      ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << n;
      saw_make = std::string(ctx.error) == kMakeFailed;
      // One failed making is enough to tell; walking on would make hundreds of kernels.
      if (saw_make) break;
    }
    EXPECT_EQ(saw_make, c.makes_kernels);
  }
}

// The fit and the import make the kernels: a failed making is 9 with the step's message, and
// the pipeline is left as the fit or import leaves it after any failure.
TEST(PipelineSavgolKernel, FailedMakingAtFitAndImport) {
  const std::vector<double> X = spectra(kRows, kWidth);
  Pipeline source;
  source.entries = {{QMX_OPERATOR_SNV, {}}, {QMX_OPERATOR_SAVGOL_DERIVATIVE, {21, 5, 1}}};
  qmx::core::Context ctx;
  ASSERT_EQ(source.fit(&ctx, f64_view(X, kRows, kWidth), nullptr), QMX_STATUS_OK);
  const std::vector<uint8_t> bytes = export_bytes(source);
  const std::vector<double> expected = run(source, X);

  const auto xv = f64_view(X, kRows, kWidth);
  bool fit_saw_make = false;
  for (long n = 0;; ++n) {
    Pipeline p;
    p.entries = source.entries;
    qmx_status_t status;
    {
      qmx::testing::FailAllocation fail(n);
      status = qmx_pipeline_fit(&ctx, &p, &xv, nullptr);
    }
    if (status == QMX_STATUS_OK) break;
    ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << n;
    ASSERT_FALSE(p.fitted);
    ASSERT_TRUE(p.states.empty());
    fit_saw_make = fit_saw_make || std::string(ctx.error) == kMakeFailed;
  }
  EXPECT_TRUE(fit_saw_make);

  // Into a fitted target, which a failed import leaves as it was.
  bool import_saw_make = false;
  for (long n = 0;; ++n) {
    Pipeline target = source;
    qmx_status_t status = QMX_STATUS_OK;
    {
      qmx::testing::FailAllocation fail(n);
      try {
        status = Pipeline::import_from_buffer(&ctx, bytes.data(), bytes.size(), target);
      } catch (const std::bad_alloc&) {
        status = QMX_STATUS_OUT_OF_MEMORY;  // the exported call's boundary answers 9 for these
      }
    }
    ASSERT_TRUE(every_kernel_kept(target));
    ASSERT_TRUE(same_bits(run(target, X), expected));
    if (status == QMX_STATUS_OK) break;
    ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << n;
    import_saw_make = import_saw_make || std::string(ctx.error) == kMakeFailed;
  }
  EXPECT_TRUE(import_saw_make);
}

// The width check stays with the transform: rows narrower than a kept or a missing kernel's
// window are refused with the step's message, and the output is left alone.
TEST(PipelineSavgolKernel, NarrowerThanTheWindowIsRefusedAtTransform) {
  constexpr int64_t kNarrow = 9;
  const std::vector<double> X = spectra(kRows, kWidth);
  Pipeline kept;
  kept.entries = {{QMX_OPERATOR_SAVGOL_SMOOTH, {11, 3}}};
  qmx::core::Context ctx;
  ASSERT_EQ(kept.fit(&ctx, f64_view(X, kRows, kWidth), nullptr), QMX_STATUS_OK);
  // Only a state made outside the fit, the import and the restore can be narrower than its
  // window, as these are once their widths are changed.
  kept.n_features = kNarrow;
  kept.states[0].n_features = kNarrow;
  Pipeline dropped = kept;
  dropped.states[0].savgol.reset();
  const std::vector<double> narrow = spectra(kRows, kNarrow);
  for (const Pipeline* p : {&kept, &dropped}) {
    std::vector<double> out(narrow.size(), -1.0);
    EXPECT_EQ(p->transform(&ctx, f64_view(narrow, kRows, kNarrow), f64_view(out, kRows, kNarrow)),
              QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, "Savitzky-Golay window length cannot exceed the feature width");
    EXPECT_EQ(out, std::vector<double>(narrow.size(), -1.0));
  }
  EXPECT_NE(kept.states[0].savgol, nullptr);
  EXPECT_EQ(dropped.states[0].savgol, nullptr);  // the transform changed nothing
}

}  // namespace

namespace {

// The fit and the import hold the kernels to the context's state-size limit alike: the bytes
// of the distinct kernels kept plus the peak of the one being made. A chain that repeats a
// step holds one kernel however long it is. Past the limit the fit answers 1 and the import
// 14, with the same message, and neither leaves a fitted pipeline.
TEST(PipelineSavgolKernel, FitAndImportKeepTheirKernelsWithinTheStateLimit) {
  constexpr int64_t kWide = 600;
  constexpr const char* kPastLimit = "QMXP Savitzky-Golay kernels exceed the state size limit";
  const std::vector<double> X = spectra(kRows, kWide);
  const auto xv = f64_view(X, kRows, kWide);
  const OperatorEntry widest{QMX_OPERATOR_SAVGOL_SMOOTH, {501, 111}};
  const OperatorEntry other{QMX_OPERATOR_SAVGOL_DERIVATIVE, {501, 110, 1}};
  const OperatorEntry snv{QMX_OPERATOR_SNV, {}};
  const int64_t one = qmx::pp::savgol_state_bytes(501, 111, 0, 4);
  struct Case {
    const char* name;
    std::vector<OperatorEntry> chain;
    uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {"one kernel at its peak", {widest}, static_cast<uint64_t>(one), true},
      {"one kernel a byte short", {widest}, static_cast<uint64_t>(one - 1), false},
      {"a repeated step is one kernel", std::vector<OperatorEntry>(256, widest), static_cast<uint64_t>(one), true},
      {"two distinct kernels do not fit one's peak", {widest, other}, static_cast<uint64_t>(one), false},
      {"nor with a step between them", {widest, snv, other}, static_cast<uint64_t>(one), false},
      {"two distinct kernels fit twice the peak", {widest, other}, static_cast<uint64_t>(2 * one), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fit under the limit, through the exported call.
    qmx_context_s ctx;
    ctx.max_state_bytes = c.limit;
    Pipeline under_limit;
    under_limit.entries = c.chain;
    EXPECT_EQ(qmx_pipeline_fit(&ctx, &under_limit, &xv, nullptr),
              c.fits ? QMX_STATUS_OK : QMX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(ctx.error, c.fits ? "" : kPastLimit);
    EXPECT_EQ(under_limit.fitted, c.fits);
    EXPECT_EQ(under_limit.states.empty(), !c.fits);

    // The import, under the same limit, of the chain fitted under the default one.
    Pipeline fitted;
    fitted.entries = c.chain;
    qmx::core::Context fit_ctx;
    ASSERT_EQ(fitted.fit(&fit_ctx, xv, nullptr), QMX_STATUS_OK) << fit_ctx.error;
    const std::vector<uint8_t> bytes = export_bytes(fitted);
    Pipeline imported;
    EXPECT_EQ(Pipeline::import_from_buffer(&ctx, bytes.data(), bytes.size(), imported),
              c.fits ? QMX_STATUS_OK : QMX_STATUS_CORRUPT_BUFFER);
    EXPECT_STREQ(ctx.error, c.fits ? "" : kPastLimit);
    EXPECT_EQ(imported.fitted, c.fits);
  }
}

}  // namespace
