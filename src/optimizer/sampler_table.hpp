// Which class make_optimizer builds for each sampler kind.
#pragma once

#include <array>
#include <memory>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

using SamplerFactory = std::unique_ptr<Optimizer> (*)(const SearchSpace& space,
                                                      const qmx_optimizer_options_t& options);

// Indexed by qmx_sampler_kind_t (validated options never index past it).
extern const std::array<SamplerFactory, QMX_SAMPLER_GP_EI + 1> kSamplerFactories;

}  // namespace qmx::core::opt
