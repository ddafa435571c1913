// The "QMXM" model buffer: the one serialized form of a fitted model. Little-endian, a
// 96-byte header, the eleven model vectors with their counts, for version 2 the 84-byte
// SNV + Savitzky-Golay recipe, and a trailing FNV-1a 64 checksum of everything before it.
// Reading is two passes: a structural check that allocates nothing, then the build.
#pragma once

#include <cstdint>

#include "models/model.hpp"
#include "virazo/common.h"

namespace qmx::core {

inline constexpr uint64_t kModelCapPredict = 1;
inline constexpr uint64_t kModelCapTransform = 2;
inline constexpr uint64_t kModelCapLinearPredictor = 4;
inline constexpr uint64_t kModelCapPipeline = 8;

inline constexpr uint64_t kModelHeaderBytes = 96;
inline constexpr uint64_t kModelRecipeBytes = 84;
inline constexpr uint64_t kModelTrailerBytes = 8;

// The recipe a version-2 buffer carries, as checked; all zero without one.
struct PipelineV2 {
  uint32_t present = 0;
  uint32_t fixed_one_a = 0;  // the two words that are always 1
  uint32_t fixed_one_b = 0;
  uint8_t with_mean = 0;     // SNV centres and scales every row
  uint8_t with_std = 0;
  uint32_t ddof = 0;
  int32_t window_length = 0;
  int32_t polyorder = 0;
  int32_t deriv = 0;
  double delta = 0.0;
  uint32_t mode = 0;  // Savitzky-Golay edge mode, 4 ("interp")
  double cval = 0.0;
  uint64_t recipe_hash = 0;  // FNV-1a 64 of the 84 recipe bytes
};

// What the structural check reports about a valid buffer (zeroed first).
struct SerializedModelMetadata {
  uint32_t format_version = 0;
  uint32_t abi_major = 0;
  uint32_t abi_minor = 0;
  uint32_t abi_patch = 0;
  uint32_t algorithm = 0;
  uint32_t solver = 0;
  uint32_t deflation = 0;
  uint64_t n_samples = 0;
  int64_t n_features = 0;
  int64_t n_targets = 0;
  int64_t n_components = 0;
  uint64_t capabilities = 0;
  PipelineV2 pipeline;
};

// A value no fit leaves in a model, which the buffer reader therefore refuses: a NaN or an
// infinity in tol or in any vector, or an x_scale entry nearer 0 than core::kSmallestFittedScale
// (a fit's scale is 1 or the square root of a positive sum, so never below 2^-537).
struct ModelValueFault {
  const char* field = nullptr;  // the field's name as the buffer orders them; null: none
  bool scale = false;           // an x_scale entry nearer 0 than 2^-537, else a NaN or an infinity
  explicit operator bool() const noexcept { return field != nullptr; }
  const char* what() const noexcept {
    return scale ? "is nearer 0 than the smallest scale a fit leaves (2^-537)" : "is not finite";
  }
};

// The first such value of a model (tol, then the vectors in buffer order).
ModelValueFault model_value_fault(const Model& m) noexcept;

// The end of every route that hands out a model it has just made: 0, or 7 with "model fit
// overflowed: '<field>' is not finite" ("model fit underflowed: '<field>' is nearer 0 than
// the smallest scale a fit leaves (2^-537)") for a model its own import would refuse.
qmx_status_t refuse_unloadable_fit(Context* ctx, const Model& m) noexcept;

// 14 with "corrupt model buffer payload", followed by ": '<field>' is not finite" (or "is
// nearer 0 than the smallest scale a fit leaves (2^-537)") when `fault` names one.
qmx_status_t refuse_model_payload(Context* ctx, const ModelValueFault& fault) noexcept;

// The closed list of algorithm, solver and deflation combinations a buffer may name;
// 0 with the model's capability bits, or 10 (capabilities 0).
qmx_status_t validate_serialized_recipe(uint32_t algorithm, uint32_t solver, uint32_t deflation,
                                        uint64_t& capabilities) noexcept;

// The structural check of a whole buffer, allocating nothing: 2 for a null buffer, 14 for
// a damaged or inconsistent one or one holding a value no fit leaves (named in `*fault`,
// when given, once the layout has passed), 15 for another format version, 10 for an
// unaccepted combination. `meta` is zeroed first and filled only on success.
qmx_status_t inspect_serialized_model_v1(const void* buffer, uint64_t size, SerializedModelMetadata& meta,
                                         ModelValueFault* fault = nullptr) noexcept;

// The structural check for a caller that has already hashed the bytes before the trailer
// (`body_fnv`, their FNV-1a 64, computed over these very bytes in a pass of its own, such as
// an enclosing container's checksum pass): the same statuses without hashing them again.
qmx_status_t inspect_serialized_model_v1(const void* buffer, uint64_t size, SerializedModelMetadata& meta,
                                         uint64_t body_fnv, ModelValueFault* fault = nullptr) noexcept;

// The building pass: empties `out`, then false for any buffer the structural check
// refuses (values no fit leaves among them) or whose recipe cannot be rebuilt. Out of
// memory throws std::bad_alloc.
bool import_model_from_buffer(const void* buffer, uint64_t size, ModelHolder& out);

// What qmx_model_import_from_buffer does once its structural check has passed with `meta` on
// these bytes: the building pass (whose checksum and values that check has verified),
// "corrupt model buffer payload" (14), 1 with the Savitzky-Golay message for a recipe whose
// parameters this build refuses, the writer-ABI note, and that call's conversion of
// exceptions. `ctx` must not be null; `*out_model` is null unless the status is 0.
qmx_status_t import_inspected_model(qmx_context_s* ctx, const void* buffer, uint64_t size,
                                    const SerializedModelMetadata& meta, qmx_model_s** out_model);

// The first `total` - 8 bytes of the model's buffer, `total` being the size the export calls
// report: everything but the trailer, for a caller that computes the FNV-1a 64 seal in a pass
// of its own. False if the writes disagree with `total`.
bool write_model_unsealed(const Model& model, unsigned char* dst, uint64_t total) noexcept;

}  // namespace qmx::core
