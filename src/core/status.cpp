/*
 * Maps status, data-type and backend codes to fixed texts and sizes, and reports the library's
 * version. The functions in the namespace do the lookups, and the C entry points mostly forward to
 * them or return the ABI constants. Codes are range-checked before they index a table, so a number
 * from a foreign caller gets a fallback text or size 0. The texts are string literals, which
 * callers must not free.
 */
#include "core/status.hpp"

#include "virazo/context.h"

namespace qmx::core {

const char* status_to_string(qmx_status_t status) noexcept {
  // Indexed by the numeric status, so the order is part of the contract: entry 9 is "out of
  // memory" and entry 14 "corrupt buffer". A new status goes at the position of its code.
  static constexpr const char* kTexts[] = {
      "ok",
      "invalid argument",
      "null pointer",
      "shape mismatch",
      "dtype mismatch",
      "stride invalid",
      "model not fitted",
      "numerical failure",
      "convergence failed",
      "out of memory",
      "unsupported operation",
      "not implemented",
      "abi mismatch",
      "io error",
      "corrupt buffer",
      "version incompatible",
      "backend unavailable",
      "cancelled",
  };
  const auto code = static_cast<int64_t>(status);
  if (code >= 0 && code < static_cast<int64_t>(sizeof kTexts / sizeof kTexts[0])) return kTexts[code];
  // 255 lies apart from the table; codes 18 to 254, larger ones and negative ones are unknown.
  if (code == 255) return "internal error";
  return "unknown status";
}

namespace {
struct DtypeRow {
  const char* name;
  uint64_t size;
};
// Row number equals dtype code, with sizes in bytes. The bound 4 in the functions below is the
// last row and must move with the table.
constexpr DtypeRow kDtypes[] = {{"unknown", 0}, {"f64", 8}, {"f32", 4}, {"i32", 4}, {"i64", 8}};
constexpr const char* kBackends[] = {"auto", "reference_cpu", "native_cpu", "blas",
                                     "openmp", "cuda", "opencl", "metal"};
}  // namespace

uint64_t dtype_size(qmx_dtype_t dtype) noexcept {
  const auto code = static_cast<int64_t>(dtype);
  return (code >= 0 && code <= 4) ? kDtypes[code].size : 0;
}

// Code 0 has a row and a name but is not a valid element type.
bool dtype_is_valid(qmx_dtype_t dtype) noexcept {
  const auto code = static_cast<int64_t>(dtype);
  return code >= 1 && code <= 4;
}

const char* dtype_to_string(qmx_dtype_t dtype) noexcept {
  const auto code = static_cast<int64_t>(dtype);
  return (code >= 0 && code <= 4) ? kDtypes[code].name : "unknown_dtype";
}

const char* backend_to_string(qmx_backend_t backend) noexcept {
  const auto code = static_cast<int64_t>(backend);
  return (code >= 0 && code <= 7) ? kBackends[code] : "unknown_backend";
}

// The ABI part is spelled out here, not built from the kAbi constants, so a change to them must be
// repeated in this text.
const char* version_string() noexcept { return "1.3.2+abi.2.17.0"; }
const char* build_info() noexcept { return "\nqmx-build-capabilities-v1;blas=0;openmp=0;cuda=0"; }
const char* git_revision() noexcept { return ""; }

}  // namespace qmx::core

using namespace qmx::core;

extern "C" QMX_API const char* qmx_status_to_string(qmx_status_t status) { return status_to_string(status); }
extern "C" QMX_API uint64_t qmx_dtype_size(qmx_dtype_t dtype) { return dtype_size(dtype); }
extern "C" QMX_API const char* qmx_dtype_to_string(qmx_dtype_t dtype) { return dtype_to_string(dtype); }
extern "C" QMX_API const char* qmx_backend_to_string(qmx_backend_t backend) { return backend_to_string(backend); }
extern "C" QMX_API int32_t qmx_backend_is_available(qmx_backend_t backend) {
  // Having a name is not being available: "blas" can be printed, yet gives 0 here.
  return (backend == QMX_BACKEND_AUTO || backend == QMX_BACKEND_REFERENCE_CPU) ? 1 : 0;
}
extern "C" QMX_API int32_t qmx_get_abi_version_major(void) { return kAbiMajor; }
extern "C" QMX_API int32_t qmx_get_abi_version_minor(void) { return kAbiMinor; }
extern "C" QMX_API int32_t qmx_get_abi_version_patch(void) { return kAbiPatch; }
extern "C" QMX_API int32_t qmx_get_abi_version_int(void) { return kAbiInt; }
extern "C" QMX_API const char* qmx_get_version_string(void) { return version_string(); }
extern "C" QMX_API const char* qmx_get_build_info(void) { return build_info(); }
extern "C" QMX_API const char* qmx_get_git_revision(void) { return git_revision(); }

// The major must match exactly and the minor may be at most the library's. Against 2.17, a caller
// asking for 2.5 is accepted, 2.18 is version incompatible and 1.17 is an ABI mismatch.
extern "C" QMX_API qmx_status_t qmx_check_abi_compatibility(int32_t major, int32_t minor) {
  if (major != kAbiMajor) return QMX_STATUS_ABI_MISMATCH;
  // Taken as unsigned, so a negative minor is "too new" as well.
  if (static_cast<uint32_t>(minor) > static_cast<uint32_t>(kAbiMinor)) return QMX_STATUS_VERSION_INCOMPATIBLE;
  return QMX_STATUS_OK;
}
