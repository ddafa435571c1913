// The optimizer handle of the C interface and how it reads a caller's options record.
#pragma once

#include <memory>
#include <string>

#include "optimizer/optimizer.hpp"

// Owns one optimizer, of whichever sampler class make_optimizer or the loader built.
struct qmx_optimizer_s {
  std::unique_ptr<qmx::core::opt::Optimizer> optimizer;
};

namespace qmx::core::opt {

// The caller's options as the library reads them: 1 with the layout message when struct_size
// is below 120; otherwise the defaults with bytes 8 to 119 of the caller's record copied over
// them and struct_size 120 (a longer record is read by its first 120 bytes).
qmx_status_t read_caller_options(const qmx_optimizer_options_t& caller, qmx_optimizer_options_t& out,
                                 std::string* message);

}  // namespace qmx::core::opt
