// The optimizer checkpoint: a self-contained byte buffer from which an optimizer is rebuilt
// with its space, options, random stream, counters, trials, queue and sampler state. Loading
// trusts nothing: every count is checked against the bytes left before anything is sized,
// and the restored state must be one that the optimizer itself could have produced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "optimizer/optimizer.hpp"

namespace qmx::core::opt {

// "QMXOPT\r\n"
inline constexpr unsigned char kMagic[8] = {'Q', 'M', 'X', 'O', 'P', 'T', '\r', '\n'};
inline constexpr uint32_t kCheckpointVersion = 1;
inline constexpr uint32_t kCheckpointHeaderSize = 32;
// Header plus the closing checksum.
inline constexpr uint64_t kCheckpointFrameBytes = 40;
inline constexpr uint64_t kCheckpointMaxBytes = 67108864;  // 64 MiB
// Every count of the format (parameters, labels, trials, reports, vector elements, ...).
inline constexpr uint32_t kCheckpointMaxCount = 100000;
inline constexpr uint32_t kCheckpointMaxString = 1048576;  // bytes of one text
inline constexpr uint64_t kOptionsBytes = 52;
// Elapsed time and trial ages are kept in [0, this] seconds.
inline constexpr double kCheckpointMaxSeconds = 1e9;

// Writes the checkpoint of `optimizer` into `out` (emptied first; it holds the buffer only
// on success). 10 or 11 with a message when the state exceeds the format, 255 when the
// frame came out inconsistent. The optimizer is not changed.
qmx_status_t save_optimizer_checkpoint(const Optimizer& optimizer, std::vector<unsigned char>& out,
                                       std::string* message = nullptr);

// Rebuilds an optimizer from a checkpoint; `out` is reset first and receives it only on
// success. 2 for null bytes, 15 for another format version, 11 or 14 otherwise.
qmx_status_t load_optimizer_checkpoint(const void* bytes, size_t length, std::unique_ptr<Optimizer>& out,
                                       std::string* message = nullptr);

// The space bytes and the options bytes of the format, one after the other: what two
// optimizers must share to be the same configuration. False when they exceed the format.
bool encode_configuration(const Optimizer& optimizer, std::vector<unsigned char>& out);

// An error code as trials store it: 2 to 64 characters of A-Z, 0-9 and '_', the first a letter.
bool valid_error_code(std::string_view code) noexcept;

class Reader;
class Writer;

// Reads and writes the private state of the optimizer and its samplers.
class OptimizerCheckpointAccess {
 public:
  static qmx_status_t encode(const Optimizer& optimizer, std::vector<unsigned char>& out, std::string* message);
  static qmx_status_t decode(const void* bytes, size_t length, std::unique_ptr<Optimizer>& out, std::string* message);
  // One trial record; `load_ns` is the load instant, `entries` the expanded parameter count.
  static bool read_trial(Reader& reader, Trial& trial, int64_t load_ns, int64_t entries);
  // Counters, ids, trial shapes and event numbers of a restored optimizer.
  static bool validate_base_state(const Optimizer& optimizer);
  // One restored trial against the space and the trial life cycle; appends its event
  // numbers to `sequences`.
  static bool trial_shape_valid(const Optimizer& optimizer, const Trial& trial, std::vector<int64_t>& sequences);

 private:
  static bool write_sampler_state(const Optimizer& optimizer, Writer& w, qmx_status_t& status);
  static bool read_sampler_state(Optimizer& optimizer, Reader& r);
  static bool read_sobol(Optimizer& optimizer, Reader& r);
  static bool read_ga(Optimizer& optimizer, Reader& r);
  static bool read_pso(Optimizer& optimizer, Reader& r);
  static bool read_cmaes(Optimizer& optimizer, Reader& r);
  static bool read_gp_ei(Optimizer& optimizer, Reader& r);
};

// The PSO scores and bests are a state the swarm can reach: scores are numbers (finite or the
// worst value), and the global best is the best personal best exactly as the update leaves it.
bool pso_score_state_valid(const std::vector<std::vector<double>>& positions, const std::vector<double>& scores,
                           const std::vector<std::vector<double>>& personal_best,
                           const std::vector<double>& global_best, double global_best_score, bool has_global_best,
                           bool started, int64_t generation_start, int32_t direction);

}  // namespace qmx::core::opt
