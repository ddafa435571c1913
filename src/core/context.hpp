// The context: caller settings plus the text of the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "virazo/common.h"

// The exported handle and the internal record are one object.
struct qmx_context_s {
  uint64_t seed = 0;
  qmx_backend_t backend = QMX_BACKEND_AUTO;
  int32_t num_threads = 0;
  void* user_data = nullptr;
  uint64_t max_state_bytes = kDefaultMaxStateBytes;
  char error[4096] = {};
  // Doubles a call leaves for the context's later calls (see core::KeptDoubles); freed with
  // the context.
  std::unique_ptr<double[]> kept_doubles;
  size_t kept_count = 0;
  // A PLS fit past a tied dominant pair (core::fit_past_ties): the choice its run takes within
  // every tied pair (-1: none, a tie answers 8; 0 or 1: the tied pair's first or second
  // eigenvector), and the component of the tie that ended the fit or that a choice was taken
  // at last (-1 for none).
  int32_t tie_choice = -1;
  int64_t tie_component = -1;
  // How far, relative to itself, a choice within the tied pairs met so far may move: the
  // rounding of the pair's Gram matrix over the gap to the next value outside the tied space,
  // as the pair judgement at each tie measures it (0: none noted).
  double tie_move = 0.0;

  static constexpr uint64_t kDefaultMaxStateBytes = 268435456u;

  // Copies at most 4095 bytes of msg; null empties the text.
  void set_error(const char* msg) noexcept;
  // Formats into the text; a formatting failure leaves a fixed fallback message.
  void set_errorf(const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
  void clear_error() noexcept { error[0] = '\0'; }
  qmx_status_t set_backend(qmx_backend_t backend) noexcept;
};

namespace qmx::core {

using Context = ::qmx_context_s;

// Leaves a message only when there is a context to hold it.
void set_error(Context* ctx, const char* msg) noexcept;
void set_errorf(Context* ctx, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// Scratch of at least `count` doubles (uninitialised) for one call, which the context keeps
// for its later calls: a call that needs a whole matrix of scratch each time then reuses
// memory already mapped instead of faulting in a fresh matrix. The buffer is taken from the
// context when it is large enough (else a new one is made, the smaller one freed first) and
// given back when this is destroyed, the larger of it and anything left there meanwhile kept.
// A context serves one thread at a time, so nothing else reads it meanwhile; a nested call on
// the same context finds none and makes its own. Without a context the scratch is the call's
// own. Throws std::bad_alloc when memory runs out.
class KeptDoubles {
 public:
  KeptDoubles(Context* ctx, int64_t count);
  ~KeptDoubles();
  KeptDoubles(const KeptDoubles&) = delete;
  KeptDoubles& operator=(const KeptDoubles&) = delete;

  double* get() const noexcept { return data_.get(); }
  // Frees the scratch now, keeping nothing for later calls.
  void discard() noexcept {
    data_.reset();
    count_ = 0;
  }

 private:
  Context* ctx_;
  std::unique_ptr<double[]> data_;
  size_t count_ = 0;
};

}  // namespace qmx::core
