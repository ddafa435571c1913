// Factories of the six regressor rows whose fitted state is an extended PLS record rather
// than a linear model: kernel PLS, GPR-PLS, LW-PLS, missing-aware NIPALS, PLS-GLM, PLS-Cox.
// Each saves its record as one "REG1" block.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

inline constexpr uint32_t kRegressorTag = state_tag("REG1");
inline constexpr const char* kRegressorStateMessage = "regressor state does not match the method";
inline constexpr const char* kCoxShapeMessage = "PLS-Cox needs Y with two columns: time, event (0 or 1)";
inline constexpr const char* kCoxEventMessage = "PLS-Cox event indicators (Y column 1) must be 0 or 1";

std::unique_ptr<Adapter> make_kernel_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_gpr_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_lw_pls(const MethodSpec& row);
std::unique_ptr<Adapter> make_missing_aware_nipals(const MethodSpec& row);
std::unique_ptr<Adapter> make_pls_glm(const MethodSpec& row);
std::unique_ptr<Adapter> make_pls_cox(const MethodSpec& row);

}  // namespace qmx::estimator
