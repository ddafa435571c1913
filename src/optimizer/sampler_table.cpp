#include "optimizer/sampler_table.hpp"

namespace qmx::core::opt {

namespace {

std::unique_ptr<Optimizer> make_random(const SearchSpace& space, const qmx_optimizer_options_t& options) {
  return std::make_unique<Optimizer>(space, options);
}

}  // namespace

const std::array<SamplerFactory, QMX_SAMPLER_GP_EI + 1> kSamplerFactories = {
    make_random,  // QMX_SAMPLER_RANDOM
    nullptr,      // QMX_SAMPLER_SOBOL
    nullptr,      // QMX_SAMPLER_LHS
    nullptr,      // QMX_SAMPLER_TERNARY
    nullptr,      // QMX_SAMPLER_GA
    nullptr,      // QMX_SAMPLER_PSO
    nullptr,      // QMX_SAMPLER_CMAES
    nullptr,      // QMX_SAMPLER_TPE
    nullptr,      // QMX_SAMPLER_GP_EI
};

}  // namespace qmx::core::opt
