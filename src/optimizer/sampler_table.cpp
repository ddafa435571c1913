/*
 * Maps a sampler kind to a function that constructs the matching class, so that callers build an
 * optimizer by index without a switch.
 */
#include "optimizer/sampler_table.hpp"

#include "optimizer/cmaes_sampler.hpp"
#include "optimizer/ga_sampler.hpp"
#include "optimizer/gp_ei_sampler.hpp"
#include "optimizer/lhs_sampler.hpp"
#include "optimizer/pso_sampler.hpp"
#include "optimizer/sobol_sampler.hpp"
#include "optimizer/ternary_sampler.hpp"
#include "optimizer/tpe_sampler.hpp"

namespace qmx::core::opt {

namespace {

template <class Sampler>
std::unique_ptr<Optimizer> make(const SearchSpace& space, const qmx_optimizer_options_t& options) {
  return std::make_unique<Sampler>(space, options);
}

}  // namespace

// The order must follow the numeric values of the sampler kinds, since the index is the sole link
// between them. A missing entry at the end would compile and leave a null function pointer.
const std::array<SamplerFactory, QMX_SAMPLER_GP_EI + 1> kSamplerFactories = {
    make<Optimizer>,       // QMX_SAMPLER_RANDOM
    make<SobolSampler>,    // QMX_SAMPLER_SOBOL
    make<LhsSampler>,      // QMX_SAMPLER_LHS
    make<TernarySampler>,  // QMX_SAMPLER_TERNARY
    make<GaSampler>,       // QMX_SAMPLER_GA
    make<PsoSampler>,      // QMX_SAMPLER_PSO
    make<CmaEsSampler>,    // QMX_SAMPLER_CMAES
    make<TpeSampler>,      // QMX_SAMPLER_TPE
    make<GpEiSampler>,     // QMX_SAMPLER_GP_EI
};

}  // namespace qmx::core::opt
