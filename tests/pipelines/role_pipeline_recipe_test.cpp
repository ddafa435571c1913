// Recipe checks, roles, state indices, labels, parameter display and the step description.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pipelines/role_pipeline.hpp"
#include "role_pipeline_support.hpp"

namespace role_pipeline_test {
namespace {

// Checks what a role pipeline reports about itself without a successful fit: refusals at creation,
// roles and state indices, labels, parameter display and the edges of the C entry points. Most
// pipelines come from the create and make helpers, which turn a list of step specs into the id and
// parameter arrays of the C call. Tests that need arrays the helpers cannot express call the C
// function directly. Messages are compared as whole strings, so a change of wording in the library
// has to be made here as well.
TEST(RolePipelineRecipe, RefusedRecipesNameTheirStepFromZero) {
  struct Case {
    std::vector<StepSpec> steps;
    qmx_status_t status;
    const char* message;
  };
  const Case cases[] = {
      {{{nullptr}, {"models.pls.pls_regression"}}, QMX_STATUS_NULL_POINTER, "step 0: method id is NULL"},
      {{{"no.such.method"}, {"models.pls.pls_regression"}}, QMX_STATUS_INVALID_ARGUMENT,
       "step 0: unknown method 'no.such.method'"},
      {{{"utilities.moments"}, {"models.pls.pls_regression"}}, QMX_STATUS_INVALID_ARGUMENT,
       "step 0 (utilities.moments): a procedure cannot be a pipeline step"},
      {{{"models.local.lw_pls"}}, QMX_STATUS_INVALID_ARGUMENT,
       "step 0 (models.local.lw_pls): missing required parameter 'n_neighbors'"},
      {{{"preprocessing.scatter.snv"}, {"filters.x_outlier"}, {"models.pls.pls_regression"}},
       QMX_STATUS_INVALID_ARGUMENT,
       "step 1 (filters.x_outlier): sample filters come before every transformer or selector"},
      {{{"preprocessing.scatter.snv"}}, QMX_STATUS_INVALID_ARGUMENT,
       "step 0 (preprocessing.scatter.snv): a role pipeline ends with one regressor or classifier; this step is not "
       "one"},
      {{{"filters.x_outlier"}}, QMX_STATUS_INVALID_ARGUMENT,
       "step 0 (filters.x_outlier): a role pipeline ends with one regressor or classifier; this step is not one"},
      {{{"models.local.lw_pls", {{"n_neighbors", 5}}}, {"models.pls.pls_regression"}}, QMX_STATUS_INVALID_ARGUMENT,
       "step 0 (models.local.lw_pls): only the last step may be a regressor or classifier; inner steps are sample "
       "filters, transformers or selectors"},
  };
  for (const Case& c : cases) {
    // A fresh context for each case, so the message compared below cannot be left over from an
    // earlier refusal.
    qmx_context_s ctx;
    PipelinePtr p;
    EXPECT_EQ(create(ctx, c.steps, p), c.status);
    // The create helper stores whatever raw pointer the library returned, so null here means a
    // refused recipe hands back no object.
    EXPECT_EQ(p, nullptr);
    EXPECT_STREQ(ctx.error, c.message);
  }
}

TEST(RolePipelineRecipe, ProcedureAndForeignParamsAreRefused) {
  qmx_context_s ctx;
  int32_t proc = -1;
  // The procedure is found by its kind in the method table, so the test does not depend on a
  // particular method id. The assertion after the loop stops the test before a negative index
  // could be used.
  for (int32_t i = 0; i < qmx::estimator::kMethodCount; ++i) {
    if (qmx::estimator::kMethods[i].kind == qmx::estimator::kKindProcedure) {
      proc = i;
      break;
    }
  }
  ASSERT_GE(proc, 0);
  const char* proc_id = qmx::estimator::kMethods[proc].method_id;
  const char* ids[] = {proc_id, "models.pls.pls_regression"};
  qmx_role_pipeline_s* raw = nullptr;
  // The params array may be null as a whole: the call still gets as far as refusing step 0 for its
  // kind.
  EXPECT_EQ(qmx_role_pipeline_create(&ctx, 2, ids, nullptr, &raw), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(ctx.error), "step 0 (" + std::string(proc_id) + "): a procedure cannot be a pipeline step");

  const ParamsPtr snv = make_params("preprocessing.scatter.snv");
  const char* ids2[] = {"preprocessing.scatter.snv", "models.pls.pls_regression"};
  // Entry i of params belongs to entry i of the ids. The null entry for step 0 is accepted, and
  // the snv params sit at the regression's position, so the refusal names step 1. The create
  // helper cannot build this mix, because it makes each params object from the id of its own step.
  const qmx_params_s* params[] = {nullptr, snv.get()};
  EXPECT_EQ(qmx_role_pipeline_create(&ctx, 2, ids2, params, &raw), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "step 1 (models.pls.pls_regression): params were created for another method");
  EXPECT_EQ(raw, nullptr);
}

TEST(RolePipelineRecipe, RolesAndStateIndicesFollowPositions) {
  struct Case {
    std::vector<StepSpec> steps;
    // Expected role code for each step. The role depends on position as well as method:
    // pls_regression reports 1 in front of pcr but 2 when it is the last step.
    std::vector<int32_t> roles;
    // Expected state index for each step, -1 for a step without a state. Such a step uses up no
    // index, so with x_outlier in front the three steps map to -1, 0, 1 and not to 0, 1, 2.
    std::vector<int32_t> states;
  };
  const Case cases[] = {
      {{{"filters.x_outlier"}, {"preprocessing.scatter.snv"}, {"models.pls.pls_regression"}}, {16, 1, 2}, {-1, 0, 1}},
      {{{"models.pls.pls_regression"}, {"models.pls.pcr"}}, {1, 2}, {0, 1}},
      {{{"models.pls.pls_regression"}}, {2}, {0}},
      {{{"filters.variance"}, {"models.classification.pls_lda"}}, {8, 4}, {0, 1}},
  };
  for (const Case& c : cases) {
    const PipelinePtr p = make(c.steps);
    ASSERT_NE(p, nullptr);
    int32_t n_steps = 0, n_states = 0;
    EXPECT_EQ(qmx_role_pipeline_n_steps(p.get(), &n_steps), QMX_STATUS_OK);
    EXPECT_EQ(qmx_role_pipeline_n_states(p.get(), &n_states), QMX_STATUS_OK);
    EXPECT_EQ(n_steps, static_cast<int32_t>(c.roles.size()));
    // States are numbered without gaps and the last step of each case has one, so the last index
    // plus one is the count: {-1, 0, 1} gives 2.
    EXPECT_EQ(n_states, c.states.back() + 1);
    for (size_t i = 0; i < c.roles.size(); ++i) {
      qmx_role_pipeline_step_info_v1_t info{};
      // The caller must state the size of its struct before the call; a size that is too small is
      // refused, as the boundary test below shows.
      info.struct_size = sizeof info;
      ASSERT_EQ(qmx_role_pipeline_step_info_v1(p.get(), static_cast<int32_t>(i), &info), QMX_STATUS_OK);
      EXPECT_EQ(info.role, c.roles[i]);
      EXPECT_EQ(info.state_index, c.states[i]);
      EXPECT_STREQ(info.method_id, c.steps[i].id);
      // Widths and the retained-rows flag read 0 on a pipeline that has not been fitted, and the
      // call still succeeds.
      EXPECT_EQ(info.n_features_in, 0);
      EXPECT_EQ(info.n_outputs, 0);
      EXPECT_EQ(info.retains_training_rows, 0);
    }
  }
}

TEST(RolePipelineRecipe, LabelsNameStepAndState) {
  const PipelinePtr p = make({{"filters.x_outlier"}, {"preprocessing.scatter.snv"}, {"models.pls.pls_regression"}});
  EXPECT_EQ(qmx::pipeline::step_label(*p, 2), "step 2 (models.pls.pls_regression)");
  // State 1 belongs to step 2 because the sample filter at step 0 holds no state. The label
  // carries both numbers so that a reader need not work out the shift.
  EXPECT_EQ(qmx::pipeline::state_label(*p, 1), "state 1 (step 2 (models.pls.pls_regression))");
  // An index beyond the last state still gets a label, only without the step part.
  EXPECT_EQ(qmx::pipeline::state_label(*p, 7), "state 7");
}

TEST(RolePipelineRecipe, FormatParamShowsResolvedValues) {
  const ParamsPtr pls = make_params("models.pls.pls_regression", {{"n_components", 3}});
  const ParamsPtr var = make_params("filters.variance", {{"threshold", 0.1}});
  // Finds the parameter by name in the spec of the object itself, so the expectations do not
  // depend on the order of the parameters.
  const auto text = [](const qmx_params_s* params, const char* name) {
    return qmx::pipeline::format_param(*params, qmx::estimator::param_index(*params->spec, name));
  };
  EXPECT_EQ(text(pls.get(), "n_components"), "3");
  // The solver and scale_x were not set above, so the text shows the values filled in for them.
  // Strings are quoted, booleans are spelled out.
  EXPECT_EQ(text(pls.get(), "solver"), "'nipals'");
  EXPECT_EQ(text(pls.get(), "scale_x"), "true");
  // Doubles are shown with 17 significant digits, enough to read the same value back; 0.1 has no
  // exact binary form, hence the trailing 1.
  EXPECT_EQ(text(var.get(), "threshold"), "0.10000000000000001");
  // An int_array whose default is empty.
  for (int32_t m = 0; m < qmx::estimator::kMethodCount; ++m) {
    const auto& row = qmx::estimator::kMethods[m];
    for (int32_t i = 0; i < row.n_params; ++i) {
      const auto& spec = row.params[i];
      if (spec.type == QMX_METHOD_PARAM_INT_ARRAY && spec.has_default && spec.default_count == 0) {
        const ParamsPtr params = make_params(row.method_id);
        EXPECT_EQ(qmx::pipeline::format_param(*params, i), "[]") << row.method_id << " " << spec.name;
        // One such parameter is enough, so the search ends at the first match.
        return;
      }
    }
  }
}

TEST(RolePipelineRecipe, PipelineErrorCopiesALongMessageBeforeFormatting) {
  qmx_context_s ctx;
  // Ten characters short of the buffer, so the message fits on its own. The 34-character label and
  // the separator add 36, which makes the joined text 26 characters longer than the whole buffer
  // and forces a cut.
  const std::string long_message(sizeof ctx.error - 10, 'm');
  ctx.set_error(long_message.c_str());
  const std::string label = "step 1 (preprocessing.scatter.snv)";
  // The old message lives in the same buffer that receives the new text. It has to be copied
  // first, or writing the label would overwrite the words that are to follow it. The status passed
  // in comes back unchanged.
  EXPECT_EQ(qmx::pipeline::pipeline_error(&ctx, QMX_STATUS_INVALID_ARGUMENT, label), QMX_STATUS_INVALID_ARGUMENT);
  // The cut takes the end of the text and keeps one byte for the terminator.
  const std::string expected = (label + ": " + long_message).substr(0, sizeof ctx.error - 1);
  EXPECT_EQ(std::string(ctx.error), expected);

  // With no earlier message in the context, the text of the status itself follows the label.
  ctx.clear_error();
  qmx::pipeline::pipeline_error(&ctx, QMX_STATUS_INVALID_ARGUMENT, label);
  EXPECT_STREQ(ctx.error, "step 1 (preprocessing.scatter.snv): invalid argument");
}

TEST(RolePipelineCApi, CreateAndStepInfoBoundaries) {
  qmx_context_s ctx;
  // Starts as a non-null pointer that is never dereferenced, so the null check below proves that a
  // failed create clears the output.
  qmx_role_pipeline_s* raw = reinterpret_cast<qmx_role_pipeline_s*>(&ctx);
  EXPECT_EQ(qmx_role_pipeline_create(&ctx, 0, nullptr, nullptr, &raw), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ctx.error, "a role pipeline needs at least one step (a regressor or classifier)");
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(qmx_role_pipeline_create(&ctx, 1, nullptr, nullptr, &raw), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "method_ids is NULL");
  // Without a context there is nowhere to put a message, but the status is still returned.
  EXPECT_EQ(qmx_role_pipeline_create(nullptr, 1, nullptr, nullptr, &raw), QMX_STATUS_NULL_POINTER);

  const PipelinePtr p = make({{"preprocessing.scatter.snv"}, {"models.pls.pls_regression"}});
  unsigned char bytes[64];
  // The 0xAB fill marks each byte, so the checks can tell which ones the call wrote. The size goes
  // to offset 0, where the struct keeps struct_size.
  std::memset(bytes, 0xAB, sizeof bytes);
  uint32_t size = 40;
  std::memcpy(bytes, &size, sizeof size);
  auto* info = reinterpret_cast<qmx_role_pipeline_step_info_v1_t*>(bytes);
  EXPECT_EQ(qmx_role_pipeline_step_info_v1(p.get(), 0, info), QMX_STATUS_INVALID_ARGUMENT);
  // A size below the 48 bytes of the struct is refused, yet the 40 bytes the caller declared are
  // zeroed, the size word included. Byte 40 lies outside the declared size and must stay
  // untouched.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[40], 0xAB);

  std::memset(bytes, 0xAB, sizeof bytes);
  // A caller may declare a larger struct. Only the 48 known bytes are written, struct_size keeps
  // the caller's 64, and byte 48 keeps its fill.
  size = 64;
  std::memcpy(bytes, &size, sizeof size);
  EXPECT_EQ(qmx_role_pipeline_step_info_v1(p.get(), 1, info), QMX_STATUS_OK);
  EXPECT_EQ(info->struct_size, 64u);
  EXPECT_EQ(info->role, 2);
  EXPECT_EQ(info->reserved, 0);
  EXPECT_EQ(bytes[48], 0xAB);
  // Index 2 is one past the last of the two steps. This failure also zeroes the known 48 bytes, so
  // no values of the previous call remain.
  EXPECT_EQ(qmx_role_pipeline_step_info_v1(p.get(), 2, info), QMX_STATUS_INVALID_ARGUMENT);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(qmx_role_pipeline_step_info_v1(nullptr, 0, info), QMX_STATUS_NULL_POINTER);

  uint64_t n = 0;
  EXPECT_EQ(qmx_role_pipeline_n_features_in(p.get(), &n), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_role_pipeline_transform_cols(p.get(), &n), QMX_STATUS_NOT_FITTED);
  EXPECT_EQ(qmx_role_pipeline_n_outputs(p.get(), &n), QMX_STATUS_NOT_FITTED);
  // The widths above need a fit, but the number of feature names is answered at once: an unfitted
  // pipeline has 0.
  EXPECT_EQ(qmx_role_pipeline_n_feature_names(p.get(), &n), QMX_STATUS_OK);
  EXPECT_EQ(n, 0u);
  // Set to a non-null value so that the check can see the failed call clear it.
  const char* name = "x";
  EXPECT_EQ(qmx_role_pipeline_feature_name(p.get(), -1, &name), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(qmx_role_pipeline_fit(&ctx, nullptr, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(ctx.error, "role pipeline is NULL");
  qmx_role_pipeline_destroy(nullptr);
}

}  // namespace
}  // namespace role_pipeline_test
