// Factories of the registered selectors: the 25 selection methods and the variance and
// correlation column filters, each a SelectorAdapter over its run and rule.
#pragma once

#include <memory>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"

namespace qmx::estimator {

// Under the shared configuration alone.
std::unique_ptr<Adapter> make_select_spa(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_vip_spa(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_randomization(const MethodSpec& row);

// Under the shared configuration and the validation plan of cv or the fold ids.
std::unique_ptr<Adapter> make_select_stability(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_uve(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_cars(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_random_frog(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_scars(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_ga(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_pso(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_vissa(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_shaving(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_bve(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_rep(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_ipw(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_st(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_t2(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_bipls(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_sipls(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_emcuve(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_iriv(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_irf(const MethodSpec& row);

// With frames of their own.
std::unique_ptr<Adapter> make_select_wvc(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_wvc_threshold(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_variable_rank(const MethodSpec& row);

// Column filters.
std::unique_ptr<Adapter> make_select_variance(const MethodSpec& row);
std::unique_ptr<Adapter> make_select_correlation(const MethodSpec& row);

}  // namespace qmx::estimator
