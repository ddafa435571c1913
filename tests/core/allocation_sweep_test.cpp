// The allocation-failure sweep: every call below is repeated with its first, second, third
// ... allocation failing until it succeeds. Each injected failure must answer 9, hand
// nothing out, leave the caller's other handles as they were and, as the leak checker of
// the sanitizer build sees at exit, leak nothing.
//
// Rows: model fits for every algorithm x solver x deflation the fit accepts, with and
// without stored scores and with the SNV + Savitzky-Golay recipe; the import of every
// model kind the export writes; pipeline fit, transform and import for every operator kind
// the pipeline fits; the load of every fitted-state kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../fuzz/kernel_state_table.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The view's data pointer is not const, so the cast lets one helper serve read-only inputs as well
// as the output buffer of a transform. The row stride equals the column count and the column
// stride is 1, which means the rows must be stored without gaps.
qmx_matrix_view_t view(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, cols, 1, QMX_DTYPE_F64, 0};
}

// One row of the sweep. `setup` runs before the failure is armed, `call` with it armed,
// `finish` after it is disarmed: it checks what a failed call left behind (status 9) and
// releases whatever a successful one made.
struct Row {
  std::string name;
  // This may be null, and sweep tests for that before calling it. Allocations made here do not
  // count as failure positions, so it is the place to build what the call needs anew for each
  // attempt.
  std::function<void()> setup;
  std::function<qmx_status_t()> call;
  // It runs after each attempt, the successful one included, so it must leave the shared output
  // slot null for the next attempt.
  std::function<void(qmx_status_t)> finish;
  bool must_allocate = true;  // a state of scalars only loads without allocating
};

// Training data shared by the rows: spectra-like X (n x p), two responses and one
// external parameter column, all smooth and finite.
struct Data {
  // The sizes are small because each row repeats its call once per allocation. Callers use these
  // constants for their views, so they must match what the constructor pushes.
  static constexpr int64_t n = 12, p = 11, q = 2;
  std::vector<double> X, Y, y1;
  Data() {
    for (int64_t i = 0; i < n; ++i) {
      double a = 0.0;
      for (int64_t j = 0; j < p; ++j) {
        // The terms bound the values: at least 1 - 0.3 - 0.1 = 0.6 and at most 1.5 + 0.3 + 0.1 =
        // 1.9, so X is positive throughout. The product i * j is taken before the remainder by 7.
        const double x = 1.0 + 0.05 * static_cast<double>(j) + 0.3 * std::sin(0.7 * static_cast<double>(i + j)) +
                         0.1 * std::cos(1.3 * static_cast<double>(i * j % 7));
        X.push_back(x);
        // The weights 0, 1, 2 repeat over the columns, so columns 0, 3, 6 and 9 do not enter the
        // response.
        a += x * static_cast<double>(j % 3);
      }
      // Two pushes per row give Y its row-major n x 2 layout. The second response is half the
      // first plus a sine term, so the two are related but not proportional.
      Y.push_back(a);
      Y.push_back(0.5 * a + std::sin(static_cast<double>(i)));
      y1.push_back(0.2 * static_cast<double>(i) + std::cos(static_cast<double>(i)));
    }
  }
};

// The codes are kept as plain integers so that they can be looped over and printed; config_for
// casts them back to the enum types.
struct FitCombination {
  int32_t algorithm, solver, deflation;
};

// What qmx_model_fit accepts (its request check); PLS-DA takes every regression solver.
std::vector<FitCombination> accepted_fits() {
  std::vector<FitCombination> all;
  // Solver codes 0 to 7 are all paired with both regression kinds, which gives 16 combinations;
  // the seven below bring the total to 23. A new solver code needs this bound raised, or it stays
  // out of the sweep.
  for (int32_t solver = 0; solver <= 7; ++solver) {
    all.push_back({QMX_ALGO_PLS_REGRESSION, solver, QMX_DEFLATION_REGRESSION});
    all.push_back({QMX_ALGO_PLS_DA, solver, QMX_DEFLATION_REGRESSION});
  }
  all.push_back({QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_NIPALS, QMX_DEFLATION_CANONICAL});
  all.push_back({QMX_ALGO_PLS_CANONICAL, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL});
  all.push_back({QMX_ALGO_PLS_SVD, QMX_SOLVER_SVD, QMX_DEFLATION_CANONICAL});
  all.push_back({QMX_ALGO_OPLS, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL});
  all.push_back({QMX_ALGO_OPLS_DA, QMX_SOLVER_NIPALS, QMX_DEFLATION_ORTHOGONAL});
  all.push_back({QMX_ALGO_SPARSE_PLS, QMX_SOLVER_SIMPLS, QMX_DEFLATION_REGRESSION});
  all.push_back({QMX_ALGO_PCR, QMX_SOLVER_SVD, QMX_DEFLATION_REGRESSION});
  return all;
}

class AllocationSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
    // The recipe is built once and lent to the configurations. Its two operators and its unfitted
    // state are what the fit rows check after an injected failure, so nothing else may fit or
    // extend it.
    ASSERT_EQ(qmx_pipeline_create(&recipe), QMX_STATUS_OK);
    const double smooth[] = {5, 2};
    ASSERT_EQ(qmx_pipeline_add_operator(recipe, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
    ASSERT_EQ(qmx_pipeline_add_operator(recipe, QMX_OPERATOR_SAVGOL_SMOOTH, smooth, 2), QMX_STATUS_OK);
  }
  // The vectors own the handles that rows hold as raw pointers. Rows are locals of the test body
  // and are gone by now, so no closure can use a released handle.
  void TearDown() override {
    for (qmx_config_s* c : configs) qmx_config_destroy(c);
    for (qmx_pipeline_s* p : pipelines) qmx_pipeline_destroy(p);
    for (qmx_model_s* m : models) qmx_model_destroy(m);
    qmx_pipeline_destroy(recipe);
    qmx_context_destroy(ctx);
  }

  std::string error() const { return qmx_context_last_error(ctx); }

  // The returned configuration stays owned by configs, so a row may capture the pointer without
  // releasing it. The checks are EXPECT because a function that returns a value cannot use ASSERT.
  qmx_config_s* config_for(const FitCombination& f, int32_t store_scores, bool with_recipe) {
    qmx_config_s* c = nullptr;
    EXPECT_EQ(qmx_config_create(&c), QMX_STATUS_OK);
    configs.push_back(c);
    EXPECT_EQ(qmx_config_set_algorithm(c, static_cast<qmx_algorithm_t>(f.algorithm)), QMX_STATUS_OK);
    EXPECT_EQ(qmx_config_set_solver(c, static_cast<qmx_solver_t>(f.solver)), QMX_STATUS_OK);
    EXPECT_EQ(qmx_config_set_deflation(c, static_cast<qmx_deflation_t>(f.deflation)), QMX_STATUS_OK);
    EXPECT_EQ(qmx_config_set_n_components(c, 2), QMX_STATUS_OK);
    EXPECT_EQ(qmx_config_set_store_scores(c, store_scores), QMX_STATUS_OK);
    if (with_recipe) {
      EXPECT_EQ(qmx_config_set_pipeline(c, recipe), QMX_STATUS_OK);
    }
    return c;
  }

  // Exporting takes two steps: ask for the size, then write into a buffer of exactly that size.
  Bytes export_model(const qmx_model_s* m) {
    uint64_t size = 0, written = 0;
    EXPECT_EQ(qmx_model_export_size(m, &size), QMX_STATUS_OK);
    Bytes b(size);
    EXPECT_EQ(qmx_model_export_to_buffer(m, b.data(), size, &written), QMX_STATUS_OK);
    return b;
  }

  Bytes export_pipeline(const qmx_pipeline_s* p) {
    uint64_t size = 0, written = 0;
    // A refused size query gives empty bytes without failing the test, unlike the model export
    // above.
    if (qmx_pipeline_export_size(p, &size) != QMX_STATUS_OK) return {};
    Bytes b(size);
    EXPECT_EQ(qmx_pipeline_export_to_buffer(p, b.data(), size, &written), QMX_STATUS_OK);
    return b;
  }

  // Model fits, and the import of what each fitted model exports.
  void add_model_rows(std::vector<Row>& rows) {
    // 23 combinations with and without scores make 46 rows, and the eight regression solvers add
    // 16 more with the recipe, 62 in all.
    for (const FitCombination& f : accepted_fits()) {
      for (int32_t store_scores : {0, 1}) {
        for (bool with_recipe : {false, true}) {
          if (with_recipe && f.algorithm != QMX_ALGO_PLS_REGRESSION) continue;  // the recipe's only model
          const std::string name = "fit algorithm " + std::to_string(f.algorithm) + " solver " +
                                   std::to_string(f.solver) + " deflation " + std::to_string(f.deflation) +
                                   (store_scores != 0 ? " scores" : "") + (with_recipe ? " recipe" : "");
          // The configuration is made while the rows are being built, outside the injection, so
          // the positions swept belong to the fit alone.
          qmx_config_s* config = config_for(f, store_scores, with_recipe);
          // Both closures need the same output slot after this function has returned, so it lives
          // on the heap under shared ownership. Capturing a local by reference would leave them
          // with a dangling one.
          auto out = std::make_shared<qmx_model_s*>(nullptr);
          // The view is captured by value but points into the fixture's data, which must therefore
          // not be resized while rows exist.
          const qmx_matrix_view_t X = view(data.X.data(), Data::n, Data::p);
          const qmx_matrix_view_t Y = view(data.Y.data(), Data::n, Data::q);
          rows.push_back(Row{
              name, nullptr, [=, this] { return qmx_model_fit(ctx, config, &X, &Y, out.get()); },
              [=, this](qmx_status_t s) {
                if (s == QMX_STATUS_OUT_OF_MEMORY) {
                  EXPECT_EQ(*out, nullptr);
                  int32_t recipe_size = 0;
                  EXPECT_EQ(qmx_pipeline_size(recipe, &recipe_size), QMX_STATUS_OK);
                  EXPECT_EQ(recipe_size, 2);  // the caller's pipeline is only copied
                  // The not-fitted answer shows that the failed fit did not leave a partly fitted
                  // state in the caller's pipeline.
                  int64_t width = 0;
                  int32_t count = 0;
                  EXPECT_EQ(qmx_pipeline_get_info(recipe, &width, &count), QMX_STATUS_NOT_FITTED);
                } else if (*out != nullptr) {
                  // Ownership moves to models, and the slot is cleared so that it no longer refers
                  // to the handle. The import rows are built from this vector, so the fit rows
                  // must have been swept before them.
                  models.push_back(*out);  // kept for the import rows
                  *out = nullptr;
                }
              }});
        }
      }
    }
  }

  void add_import_rows(std::vector<Row>& rows) {
    // This copy holds the handles for iteration only; models remains their owner.
    std::vector<qmx_model_s*> sources = models;  // the fitted ones
    const double B[] = {0.5, -1.0, 0.25, 2.0, 1.5, 0.0};
    const double b0[] = {1.0, -2.0};
    // The 3 x 2 coefficients need the six values in B, and the two targets need the two intercepts
    // in b0. Neither array is used beyond this function.
    const qmx_linear_predictor_t lp{9, 3, 2, B, b0};
    qmx_model_s* linear = nullptr;
    EXPECT_EQ(qmx_model_import_linear_predictor(ctx, &lp, &linear), QMX_STATUS_OK);
    models.push_back(linear);
    sources.push_back(linear);
    for (size_t i = 0; i < sources.size(); ++i) {
      const qmx_model_s* m = sources[i];
      // The model is exported once, outside the injection, and the bytes are shared with the
      // closure so that each attempt reads the same buffer.
      const auto bytes = std::make_shared<Bytes>(export_model(m));
      qmx_serialized_model_info_v1_t info{};
      // The inspected header serves the row's name, so a failure report tells which algorithm,
      // solver and format was being imported.
      EXPECT_EQ(qmx_serialization_inspect_model_v1(bytes->data(), bytes->size(), &info), QMX_STATUS_OK);
      const std::string name = "import " + std::to_string(i) + ": algorithm " + std::to_string(info.algorithm) + " solver " +
                               std::to_string(info.solver) + " format " + std::to_string(info.format_version);
      auto out = std::make_shared<qmx_model_s*>(nullptr);
      rows.push_back(Row{name, nullptr,
                         [=, this] { return qmx_model_import_from_buffer(ctx, bytes->data(), bytes->size(), out.get()); },
                         [=](qmx_status_t s) {
                           if (s == QMX_STATUS_OUT_OF_MEMORY) {
                             EXPECT_EQ(*out, nullptr);
                           }
                           // This also runs after a failed import, when the slot is null, so it
                           // relies on destroy accepting null.
                           qmx_model_destroy(*out);
                           *out = nullptr;
                         }});
    }
  }

  // One pipeline per operator kind the pipeline fits (defaults), swept through fit, then
  // (fitted) through transform, transform_alloc and the import of its buffer.
  void add_pipeline_rows(std::vector<Row>& rows) {
    const qmx_matrix_view_t X = view(data.X.data(), Data::n, Data::p);
    const qmx_matrix_view_t Y = view(data.y1.data(), Data::n, 1);
    // The loop walks the kind codes from the first to the last named one and needs the codes
    // between them to be consecutive and to work with default parameters.
    for (uint32_t kind = QMX_OPERATOR_IDENTITY; kind <= QMX_OPERATOR_WAVELET_DENOISE; ++kind) {
      const std::string label = "pipeline kind " + std::to_string(kind);
      // Two pipelines are made per kind. This one stays unfitted until its row is swept, and all
      // attempts of that row share it; the other is fitted at once for the remaining rows.
      qmx_pipeline_s* fresh = nullptr;
      EXPECT_EQ(qmx_pipeline_create(&fresh), QMX_STATUS_OK);
      EXPECT_EQ(qmx_pipeline_add_operator(fresh, kind, nullptr, 0), QMX_STATUS_OK);
      pipelines.push_back(fresh);
      rows.push_back(Row{label + " fit", nullptr, [=, this] { return qmx_pipeline_fit(ctx, fresh, &X, &Y); },
                         [=](qmx_status_t s) {
                           // The operator count must be 1 whether the fit failed or succeeded, so
                           // this check stands outside the condition.
                           int32_t size = 0;
                           EXPECT_EQ(qmx_pipeline_size(fresh, &size), QMX_STATUS_OK);
                           EXPECT_EQ(size, 1);
                           if (s == QMX_STATUS_OUT_OF_MEMORY) {  // a failed fit leaves it unfitted
                             int64_t width = 0;
                             int32_t count = 0;
                             EXPECT_EQ(qmx_pipeline_get_info(fresh, &width, &count), QMX_STATUS_NOT_FITTED);
                           }
                         }});

      qmx_pipeline_s* fitted = nullptr;
      EXPECT_EQ(qmx_pipeline_create(&fitted), QMX_STATUS_OK);
      EXPECT_EQ(qmx_pipeline_add_operator(fitted, kind, nullptr, 0), QMX_STATUS_OK);
      pipelines.push_back(fitted);
      // Fitting happens here, while no failure is armed, because the three rows below need a
      // fitted pipeline from the start.
      EXPECT_EQ(qmx_pipeline_fit(ctx, fitted, &X, &Y), QMX_STATUS_OK) << label << ": " << error();
      // The export has two uses: it is the reference that shows a transform left the pipeline
      // alone, and the input of the import row.
      const auto before = std::make_shared<Bytes>(export_pipeline(fitted));
      const auto out = std::make_shared<std::vector<double>>(static_cast<size_t>(Data::n * Data::p));
      const auto unchanged = [=, this] { EXPECT_EQ(export_pipeline(fitted), *before) << "the pipeline changed"; };
      // The buffer is refilled before each attempt, so a value other than -7 after a failure must
      // have been written by that attempt. Its size does not change.
      rows.push_back(Row{label + " transform", [=] { out->assign(out->size(), -7.0); },
                         [=, this] {
                           const qmx_matrix_view_t o = view(out->data(), Data::n, Data::p);
                           return qmx_pipeline_transform(ctx, fitted, &X, &o);
                         },
                         [=](qmx_status_t s) {
                           unchanged();
                           if (s == QMX_STATUS_OUT_OF_MEMORY) {
                             // The assertion leaves only this closure at the first changed value,
                             // which avoids 132 reports; sweep sees the fatal failure and ends the
                             // row.
                             for (double v : *out) ASSERT_EQ(v, -7.0) << "a failed transform wrote its output";
                           }
                         }});
      auto array = std::make_shared<qmx_array_s*>(nullptr);
      rows.push_back(Row{label + " transform_alloc", nullptr,
                         [=, this] { return qmx_pipeline_transform_alloc(ctx, fitted, &X, array.get()); },
                         [=](qmx_status_t s) {
                           unchanged();
                           if (s == QMX_STATUS_OUT_OF_MEMORY) {
                             EXPECT_EQ(*array, nullptr);
                           }
                           // The library made this array, so it is handed back to the library
                           // after each attempt, with null after a failed one.
                           qmx_array_free(*array);
                           *array = nullptr;
                         }});
      auto imported = std::make_shared<qmx_pipeline_s*>(nullptr);
      rows.push_back(Row{label + " import", nullptr,
                         [=, this] {
                           // The import reads the bytes exported above, which the shared pointer
                           // keeps alive as long as the row exists.
                           return qmx_pipeline_import_from_buffer(ctx, before->data(), before->size(),
                                                                  imported.get());
                         },
                         [=](qmx_status_t s) {
                           if (s == QMX_STATUS_OUT_OF_MEMORY) {
                             EXPECT_EQ(*imported, nullptr);
                           }
                           qmx_pipeline_destroy(*imported);
                           *imported = nullptr;
                         }});
    }
  }

  // Every fitted-state kind the estimator container carries: saved once after a fit, then
  // loaded into a fresh state. A load cut short leaves that state unusable.
  static void add_state_load_rows(std::vector<Row>& rows) {
    const kernel_state::FitData fit_data = kernel_state::make_fit_data(kernel_state::kSeedRows, kernel_state::kSeedWidth);
    for (const kernel_state::Kind& kind : kernel_state::kKinds) {
      // The state is an untyped pointer, so it must be released through the same kind that made
      // it.
      void* source = kind.make();
      ASSERT_NE(source, nullptr) << kind.name;
      qmx_state_writer_s writer;
      ASSERT_EQ(kind.fit(source, fit_data), QMX_STATUS_OK) << kind.name;
      ASSERT_EQ(kind.save(source, &writer), QMX_STATUS_OK) << kind.name;
      // The source is no longer needed once saved; the rows work from the written bytes alone.
      kind.release(source);
      const auto bytes = std::make_shared<std::vector<unsigned char>>(std::move(writer.bytes));
      const auto state = std::make_shared<void*>(nullptr);
      const kernel_state::Kind* k = &kind;
      // Making the state in setup keeps its allocations out of the sweep, so the positions counted
      // are those of the load.
      rows.push_back(Row{std::string("load ") + kind.name, [=] { *state = k->make(); },
                         [=] {
                           // The reader is a local, made anew in each attempt, so a load cut short
                           // cannot leave a half-read position for the next one.
                           qmx_state_reader_s reader{bytes->data(), bytes->size(), 0};
                           return k->load(*state, &reader, kernel_state::kSeedWidth);
                         },
                         [=](qmx_status_t s) {
                           const std::vector<double> probe = kernel_state::probe_rows(2, kernel_state::kSeedWidth);
                           // Applying the state to two probe rows is how the check tells a usable
                           // state from an unusable one. It runs with the injection over, so a
                           // refusal is not caused by a failing allocation.
                           const qmx_status_t applied = k->apply(*state, probe.data(), 2, kernel_state::kSeedWidth);
                           if (s == QMX_STATUS_OUT_OF_MEMORY) {
                             EXPECT_NE(applied, QMX_STATUS_OK) << "a failed load left a usable state";
                           } else {
                             EXPECT_EQ(applied, QMX_STATUS_OK);
                           }
                           // The state is released after a failed load too, so whatever the load
                           // had built by then must still be releasable.
                           k->release(*state);
                           *state = nullptr;
                         },
                         false});
    }
  }

  Data data;
  qmx_context_s* ctx = nullptr;
  qmx_pipeline_s* recipe = nullptr;
  std::vector<qmx_config_s*> configs;
  std::vector<qmx_pipeline_s*> pipelines;
  // This vector is both the owner of the fitted models and the list from which add_import_rows
  // takes its sources.
  std::vector<qmx_model_s*> models;
};

// Runs one row with the n-th allocation failing, n = 0, 1, 2, ... until it succeeds.
void sweep(const Row& row, qmx_context_s* ctx) {
  SCOPED_TRACE(row.name);
  int failures = 0;
  // Starting from the out-of-memory status lets the loop begin. It then goes on as long as that
  // status is returned: a call with three allocations that reports each failure ends at n = 3 with
  // three failures counted.
  qmx_status_t s = QMX_STATUS_OUT_OF_MEMORY;
  for (long n = 0; s == QMX_STATUS_OUT_OF_MEMORY && n < 100000; ++n) {
    if (row.setup) row.setup();
    {
      // The guard covers just the call; setup, the checks and finish run without it, since they
      // allocate too.
      qmx::testing::FailAllocation fail(n);
      s = row.call();
    }
    if (s == QMX_STATUS_OUT_OF_MEMORY) {
      ++failures;
      // The load rows are swept without a context, so there is no message to look at for them.
      if (ctx != nullptr) {
        EXPECT_NE(std::strlen(qmx_context_last_error(ctx)), 0u) << "allocation " << n;
      }
    }
    row.finish(s);
    // An ASSERT inside finish returns from that closure only. Without this test the loop would go
    // on and repeat the same failure for each further position.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // This also catches any other error status, which ends the loop just as success does, and a call
  // still failing at the cap of 100000.
  EXPECT_EQ(s, QMX_STATUS_OK) << (ctx != nullptr ? qmx_context_last_error(ctx) : "");
  // A call that succeeds at once would otherwise pass without a single failure having been tested.
  if (row.must_allocate) {
    EXPECT_GT(failures, 0) << "the call allocated nothing";
  }
}

TEST_F(AllocationSweep, EveryInjectedFailureAnswers9AndLeavesNothingBehind) {
  std::vector<Row> fits;
  add_model_rows(fits);
  // The fits are swept before the other rows are built, because their finish steps fill models,
  // which add_import_rows reads.
  for (const Row& row : fits) sweep(row, ctx);
  std::vector<Row> rows;
  add_import_rows(rows);
  add_pipeline_rows(rows);
  add_state_load_rows(rows);
  // The ASSERTs in add_state_load_rows leave only that function, so the test has to stop here
  // itself and not sweep an incomplete table.
  ASSERT_FALSE(HasFatalFailure());
  // rfind with start position 0 tests whether the name begins with "load ". Those calls take no
  // context, so a null is passed instead of one that could still hold an earlier row's message.
  for (const Row& row : rows) sweep(row, row.name.rfind("load ", 0) == 0 ? nullptr : ctx);
}

}  // namespace
