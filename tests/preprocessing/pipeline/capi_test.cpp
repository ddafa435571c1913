// The exported qmx_pipeline_* functions and qmx_array_free: argument checks in their
// documented order, out-pointer handling, and the exception policy of each function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "preprocessing/pipeline/pipeline_test_util.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

using pipeline_test::f64_view;
using pipeline_test::spectra;

// Holds one context and one pipeline for a test's lifetime and destroys the pipeline first.
// Creation is checked with EXPECT, so a failure is recorded but the test body still runs. A test
// that destroys p itself must set it to null, as CloneIsIndependent does, or the destructor would
// destroy it a second time.
struct Handles {
  qmx_context_s* ctx = nullptr;
  qmx_pipeline_s* p = nullptr;
  Handles() {
    EXPECT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
    EXPECT_EQ(qmx_pipeline_create(&p), QMX_STATUS_OK);
  }
  ~Handles() {
    qmx_pipeline_destroy(p);
    qmx_context_destroy(ctx);
  }
  // Returns the message as a std::string of its own, so a later call on the context cannot change
  // a value a test has already taken.
  std::string error() const { return qmx_context_last_error(ctx); }
};

// A pipeline [SNV, smoothing [7, 2]] fitted on 5 x 10.
struct Fitted : Handles {
  std::vector<double> X = spectra(5, 10);
  // The view points into X, so X has to stay declared above it: members are initialised in
  // declaration order.
  qmx_matrix_view_t xv = f64_view(X, 5, 10);
  Fitted() {
    const double smooth[] = {7, 2};
    EXPECT_EQ(qmx_pipeline_add_operator(p, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
    // Window 7 and degree 2. Later tests rely on this order: entry 0 is SNV with no parameters,
    // entry 1 is the smoothing with two.
    EXPECT_EQ(qmx_pipeline_add_operator(p, QMX_OPERATOR_SAVGOL_SMOOTH, smooth, 2), QMX_STATUS_OK);
    EXPECT_EQ(qmx_pipeline_fit(ctx, p, &xv, nullptr), QMX_STATUS_OK);
  }
};

TEST(PipelineCapi, CreateAddSize) {
  EXPECT_EQ(qmx_pipeline_create(nullptr), QMX_STATUS_NULL_POINTER);
  qmx_pipeline_destroy(nullptr);
  Handles h;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32_t n = -1;
  EXPECT_EQ(qmx_pipeline_size(h.p, &n), QMX_STATUS_OK);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(qmx_pipeline_size(nullptr, &n), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pipeline_size(h.p, nullptr), QMX_STATUS_NULL_POINTER);

  const double params[] = {1, 2};
  // The rows run in order on the same pipeline, and the accepted ones add up: kind 19 becomes
  // entry 0, kind 7 entry 1 and kind 14 entry 2. Reordering them breaks the index checks after the
  // loop. A null params pointer gives a different status by count: -1 is an invalid argument, 2 a
  // null pointer.
  struct Case {
    const char* name;
    qmx_pipeline_s* p;
    // Unsigned, so a caller's -1 arrives as 0xFFFFFFFF and is refused as too large, like 20.
    uint32_t kind;
    const double* params;
    int32_t count;
    qmx_status_t status;
  } cases[] = {
      {"null pipeline", nullptr, 0, nullptr, 0, QMX_STATUS_NULL_POINTER},
      {"count -1 with null params", h.p, 0, nullptr, -1, QMX_STATUS_INVALID_ARGUMENT},
      {"kind 20", h.p, 20, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"kind -1 read unsigned", h.p, 0xFFFFFFFFu, nullptr, 0, QMX_STATUS_INVALID_ARGUMENT},
      {"count 2 with null params", h.p, 0, nullptr, 2, QMX_STATUS_NULL_POINTER},
      {"kind 19", h.p, 19, nullptr, 0, QMX_STATUS_OK},
      {"params with count 0", h.p, 7, params, 0, QMX_STATUS_OK},
      {"two params", h.p, 14, params, 2, QMX_STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmx_pipeline_add_operator(c.p, c.kind, c.params, c.count), c.status);
  }
  EXPECT_EQ(qmx_pipeline_size(h.p, &n), QMX_STATUS_OK);
  // Only the three accepted rows count; a refused add leaves the size as it was.
  EXPECT_EQ(n, 3);
  // This entry was added with a non-null params pointer and count 0: the count decides, and
  // nothing is read through the pointer.
  EXPECT_TRUE(h.p->entries[1].params.empty());
  EXPECT_EQ(h.p->entries[2].params, (std::vector<double>{1, 2}));
  // Kind 19 is accepted here and refused by the fit.
  const std::vector<double> X = spectra(3, 8);
  const auto xv = f64_view(X, 3, 8);
  // Kind 19 is entry 0, so the fit stops there before it reaches kinds 7 and 14.
  EXPECT_EQ(qmx_pipeline_fit(h.ctx, h.p, &xv, nullptr), QMX_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(h.error(), "pipeline operator 19 is not implemented in this release");
}

TEST(PipelineCapi, AddingToAFittedPipelineUnfitsIt) {
  Fitted f;
  EXPECT_EQ(qmx_pipeline_add_operator(f.p, QMX_OPERATOR_IDENTITY, nullptr, 0), QMX_STATUS_OK);
  int64_t width = -1;
  int32_t count = -1;
  EXPECT_EQ(qmx_pipeline_get_info(f.p, &width, &count), QMX_STATUS_NOT_FITTED);
  EXPECT_TRUE(f.p->states.empty());
  // The width of the earlier fit, 10, stays behind after the states are dropped. A non-zero
  // n_features therefore does not mean fitted; get_info has to go by the fit itself, as the status
  // above shows.
  EXPECT_EQ(f.p->n_features, 10);
  EXPECT_EQ(qmx_pipeline_size(f.p, &count), QMX_STATUS_OK);
  // The two fitted entries plus the identity. The size needs no fit, unlike get_info.
  EXPECT_EQ(count, 3);
}

TEST(PipelineCapi, GetInfo) {
  Fitted f;
  Handles unfitted;
  ASSERT_EQ(qmx_pipeline_add_operator(unfitted.p, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
  struct Case {
    const char* name;
    const qmx_pipeline_s* p;
    // Flags rather than pointers, because the outputs are locals made afresh for each row. A false
    // flag passes null for that output.
    bool width_out, count_out;
    qmx_status_t status;
    int64_t width;
    int32_t count;
  } cases[] = {
      {"fitted", f.p, true, true, QMX_STATUS_OK, 10, 2},
      {"unfitted", unfitted.p, true, true, QMX_STATUS_NOT_FITTED, 0, 0},
      {"null pipeline", nullptr, true, true, QMX_STATUS_NULL_POINTER, 0, 0},
      {"null width out", f.p, false, true, QMX_STATUS_NULL_POINTER, 0, 0},
      {"null count out", f.p, true, false, QMX_STATUS_NULL_POINTER, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row: a failed call must write 0 to whichever output it was given, even when
    // the other one is null, and a leftover -1 would show that it did not.
    int64_t width = -1;
    int32_t count = -1;
    EXPECT_EQ(qmx_pipeline_get_info(c.p, c.width_out ? &width : nullptr, c.count_out ? &count : nullptr), c.status);
    if (c.width_out) {
      EXPECT_EQ(width, c.width);
    }
    if (c.count_out) {
      EXPECT_EQ(count, c.count);
    }
  }
}

TEST(PipelineCapi, GetOperator) {
  Fitted f;
  Handles unfitted;
  ASSERT_EQ(qmx_pipeline_add_operator(unfitted.p, QMX_OPERATOR_SNV, nullptr, 0), QMX_STATUS_OK);
  // Shared by all rows and examined only after the loop, so a later row that wrote other values
  // here would be caught there.
  double buf[4] = {-1, -1, -1, -1};
  struct Case {
    const char* name;
    const qmx_pipeline_s* p;
    int32_t index;
    bool kind_out, count_out;
    double* params;
    int32_t capacity;
    qmx_status_t status;
    // The values expected in the outputs, which a failure sets to 0 with one exception: when the
    // capacity is too small the count still reports the size needed. With capacity 1 for the
    // smoothing's 2 parameters, kind is 0 and count is 2, so the caller can grow its buffer and
    // ask again.
    int32_t kind, count;
  } cases[] = {
      {"smoothing entry", f.p, 1, true, true, buf, 4, QMX_STATUS_OK, QMX_OPERATOR_SAVGOL_SMOOTH, 2},
      {"size query", f.p, 1, true, true, nullptr, 0, QMX_STATUS_OK, QMX_OPERATOR_SAVGOL_SMOOTH, 2},
      {"defaults are an empty list", f.p, 0, true, true, buf, 0, QMX_STATUS_OK, QMX_OPERATOR_SNV, 0},
      {"capacity 1 for 2 params", f.p, 1, true, true, buf, 1, QMX_STATUS_INVALID_ARGUMENT, 0, 2},
      {"null kind out", f.p, 0, false, true, buf, 4, QMX_STATUS_NULL_POINTER, 0, 0},
      {"null count out", f.p, 0, true, false, buf, 4, QMX_STATUS_NULL_POINTER, 0, 0},
      {"null pipeline", nullptr, 0, true, true, buf, 4, QMX_STATUS_NULL_POINTER, 0, 0},
      {"unfitted", unfitted.p, 0, true, true, buf, 4, QMX_STATUS_NOT_FITTED, 0, 0},
      {"negative index", f.p, -1, true, true, buf, 4, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
      {"index past the end", f.p, 2, true, true, buf, 4, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
      {"negative capacity", f.p, 0, true, true, buf, -1, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
      {"null destination with capacity", f.p, 0, true, true, nullptr, 2, QMX_STATUS_INVALID_ARGUMENT, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t kind = -1, count = -1;
    EXPECT_EQ(qmx_pipeline_get_operator(c.p, c.index, c.kind_out ? &kind : nullptr, c.params, c.capacity,
                                        c.count_out ? &count : nullptr),
              c.status);
    if (c.kind_out) {
      EXPECT_EQ(kind, c.kind);
    }
    if (c.count_out) {
      EXPECT_EQ(count, c.count);
    }
  }
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[1], 2);
  // The capacity was 4 but the entry has 2 parameters: slots past the count are left as they were.
  EXPECT_EQ(buf[2], -1);
}

TEST(PipelineCapi, FitAndTransformNullChecks) {
  Fitted f;
  std::vector<double> out(50);
  const auto ov = f64_view(out, 5, 10);
  // Without a context there is nowhere to put a message, so only the status is checked.
  EXPECT_EQ(qmx_pipeline_fit(nullptr, f.p, &f.xv, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pipeline_fit(f.ctx, nullptr, &f.xv, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(f.error(), "null pointer in qmx_pipeline_fit");
  EXPECT_EQ(qmx_pipeline_fit(f.ctx, f.p, nullptr, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pipeline_transform(nullptr, f.p, &f.xv, &ov), QMX_STATUS_NULL_POINTER);
  for (int missing = 0; missing < 3; ++missing) {
    // Sets the flag again before each call so that a not-fitted refusal cannot take the place of
    // the null-pointer one. The successful transform after the loop also uses the states from the
    // fixture's fit, which the refused calls must have left in place.
    f.p->fitted = true;
    EXPECT_EQ(qmx_pipeline_transform(f.ctx, missing == 0 ? nullptr : f.p, missing == 1 ? nullptr : &f.xv,
                                     missing == 2 ? nullptr : &ov),
              QMX_STATUS_NULL_POINTER);
    EXPECT_EQ(f.error(), "null pointer in qmx_pipeline_transform");
  }
  EXPECT_EQ(qmx_pipeline_transform(f.ctx, f.p, &f.xv, &ov), QMX_STATUS_OK);
  // A successful call clears the message left by the refused ones.
  EXPECT_EQ(f.error(), "");
}

TEST(PipelineCapi, TransformAlloc) {
  Fitted f;
  qmx_array_s* out = nullptr;
  ASSERT_EQ(qmx_pipeline_transform_alloc(f.ctx, f.p, &f.xv, &out), QMX_STATUS_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->dtype, QMX_DTYPE_F64);
  EXPECT_EQ(out->rows, 5);
  EXPECT_EQ(out->cols, 10);
  std::vector<double> expected(50);
  const auto ev = f64_view(expected, 5, 10);
  ASSERT_EQ(qmx_pipeline_transform(f.ctx, f.p, &f.xv, &ev), QMX_STATUS_OK);
  // Compared for exact equality: the allocating call must give the same values as the transform
  // into a caller's buffer, not merely close ones.
  EXPECT_EQ(out->data, expected);
  qmx_array_free(out);
  qmx_array_free(nullptr);

  const std::vector<double> wide = spectra(5, 11);
  const auto wv = f64_view(wide, 5, 11);
  const qmx_matrix_view_t negative{nullptr, -2, 10, 10, 1, QMX_DTYPE_F64, 0};
  // 2^40 x 2^40 is 2^80 elements, past 64 bits, while the data behind the pointer is 50 doubles.
  // The shape must be refused before any element is read. Its column count differs from 10 too,
  // yet the expected message is the size one, so the size check comes before the column check.
  const qmx_matrix_view_t huge{f.X.data(), int64_t{1} << 40, int64_t{1} << 40, 1, 1, QMX_DTYPE_F64, 0};
  // No rows and null data is valid input, unlike the negative row count above.
  const qmx_matrix_view_t empty{nullptr, 0, 10, 10, 1, QMX_DTYPE_F64, 0};
  struct Case {
    const char* name;
    qmx_context_s* ctx;
    const qmx_pipeline_s* p;
    const qmx_matrix_view_t* x;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {"null pipeline", f.ctx, nullptr, &f.xv, QMX_STATUS_NULL_POINTER, "null pointer in qmx_pipeline_transform_alloc"},
      {"null X", f.ctx, f.p, nullptr, QMX_STATUS_NULL_POINTER, "null pointer in qmx_pipeline_transform_alloc"},
      {"null context", nullptr, f.p, &f.xv, QMX_STATUS_NULL_POINTER, nullptr},
      {"11 columns", f.ctx, f.p, &wv, QMX_STATUS_SHAPE_MISMATCH, "X cols (11) must match fitted pipeline cols (10)"},
      {"negative rows", f.ctx, f.p, &negative, QMX_STATUS_INVALID_ARGUMENT,
       "pipeline transform output shape is invalid or too large"},
      {"rows x cols beyond 64 bits", f.ctx, f.p, &huge, QMX_STATUS_INVALID_ARGUMENT,
       "pipeline transform output shape is invalid or too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmx_array_s* a = reinterpret_cast<qmx_array_s*>(&out);  // anything non-null
    EXPECT_EQ(qmx_pipeline_transform_alloc(c.ctx, c.p, c.x, &a), c.status);
    // On each of these failures the output is cleared, so a caller that frees it without looking
    // at the status passes null.
    EXPECT_EQ(a, nullptr);
    // The null-context row has no message to compare: f.ctx was not part of that call and still
    // holds the previous row's text.
    if (c.message != nullptr) {
      EXPECT_EQ(f.error(), c.message);
    }
  }
  EXPECT_EQ(qmx_pipeline_transform_alloc(f.ctx, f.p, &f.xv, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(f.error(), "null pointer in qmx_pipeline_transform_alloc");
  EXPECT_EQ(qmx_pipeline_transform_alloc(nullptr, f.p, &f.xv, nullptr), QMX_STATUS_NULL_POINTER);

  ASSERT_EQ(qmx_pipeline_transform_alloc(f.ctx, f.p, &empty, &out), QMX_STATUS_OK);
  EXPECT_EQ(out->rows, 0);
  EXPECT_EQ(out->cols, 10);
  EXPECT_TRUE(out->data.empty());
  // A result without elements is still an array object that the caller has to free.
  qmx_array_free(out);
}

TEST(PipelineCapi, ExportAndImport) {
  Fitted f;
  uint64_t size = 99;
  EXPECT_EQ(qmx_pipeline_export_size(f.p, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pipeline_export_size(nullptr, &size), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(qmx_pipeline_export_size(f.p, &size), QMX_STATUS_OK);
  // 32 + 20 + 68 + 8 = 128 bytes for the two steps. OutOfMemory exports the same chain into a
  // fixed 128-byte buffer, so a change of size here must be carried there.
  EXPECT_EQ(size, 32u + 20 + (20 + 8 * 6) + 8);

  std::vector<uint8_t> buf(size);
  uint64_t written = 99;
  EXPECT_EQ(qmx_pipeline_export_to_buffer(f.p, buf.data(), size, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_pipeline_export_to_buffer(nullptr, buf.data(), size, &written), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(written, 0u);
  written = 99;
  EXPECT_EQ(qmx_pipeline_export_to_buffer(f.p, nullptr, size, &written), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(written, 0u);
  // One byte short, 127 of 128, is refused.
  EXPECT_EQ(qmx_pipeline_export_to_buffer(f.p, buf.data(), size - 1, &written), QMX_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(qmx_pipeline_export_to_buffer(f.p, buf.data(), size, &written), QMX_STATUS_OK);
  EXPECT_EQ(written, size);

  // A non-null marker that is not dereferenced; it shows that a failed import clears the output.
  qmx_pipeline_s* imported = reinterpret_cast<qmx_pipeline_s*>(&size);
  EXPECT_EQ(qmx_pipeline_import_from_buffer(f.ctx, buf.data(), size, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(f.error(), "null pointer in qmx_pipeline_import_from_buffer");
  EXPECT_EQ(qmx_pipeline_import_from_buffer(nullptr, buf.data(), size, &imported), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(imported, nullptr);
  EXPECT_EQ(qmx_pipeline_import_from_buffer(f.ctx, nullptr, size, &imported), QMX_STATUS_NULL_POINTER);
  // A failed import creates nothing.
  std::vector<uint8_t> bad = buf;
  // One flipped bit, in a copy, so that buf stays good for the successful import below.
  bad[40] ^= 1;
  EXPECT_EQ(qmx_pipeline_import_from_buffer(f.ctx, bad.data(), bad.size(), &imported), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(imported, nullptr);
  EXPECT_EQ(f.error(), "QMXP checksum is invalid");
  ASSERT_EQ(qmx_pipeline_import_from_buffer(f.ctx, buf.data(), size, &imported), QMX_STATUS_OK);
  EXPECT_EQ(f.error(), "");
  int64_t width = 0;
  int32_t count = 0;
  EXPECT_EQ(qmx_pipeline_get_info(imported, &width, &count), QMX_STATUS_OK);
  EXPECT_EQ(width, 10);
  EXPECT_EQ(count, 2);
  qmx_pipeline_destroy(imported);

  // Unfitted, or too wide to carry.
  Handles h;
  // The export answers invalid argument for an unfitted pipeline, where get_info answers not
  // fitted. The size still holds 128 from before, so the 0 below must come from this call.
  EXPECT_EQ(qmx_pipeline_export_size(h.p, &size), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(size, 0u);
  f.p->n_features = 2000000;
  // The states are widened together with the pipeline so that they agree, leaving the width itself
  // as the reason for the refusal.
  for (auto& s : f.p->states) s.n_features = 2000000;
  size = 99;
  EXPECT_EQ(qmx_pipeline_export_size(f.p, &size), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(size, 0u);
}

TEST(PipelineCapi, CloneIsIndependent) {
  Fitted f;
  qmx_pipeline_s* copy = reinterpret_cast<qmx_pipeline_s*>(&f);
  EXPECT_EQ(qmx_pipeline_clone(nullptr, &copy), QMX_STATUS_NULL_POINTER);
  // A null source leaves the output as it was, unlike import and transform_alloc, which clear
  // theirs on a null input.
  EXPECT_EQ(copy, reinterpret_cast<qmx_pipeline_s*>(&f));
  EXPECT_EQ(qmx_pipeline_clone(f.p, nullptr), QMX_STATUS_NULL_POINTER);
  ASSERT_EQ(qmx_pipeline_clone(f.p, &copy), QMX_STATUS_OK);
  std::vector<double> expected(50), got(50);
  const auto ev = f64_view(expected, 5, 10);
  const auto gv = f64_view(got, 5, 10);
  ASSERT_EQ(qmx_pipeline_transform(f.ctx, f.p, &f.xv, &ev), QMX_STATUS_OK);
  // The expected values were taken first; with the original gone, the copy can match them only if
  // it has states of its own.
  qmx_pipeline_destroy(f.p);
  // Keeps the fixture's destructor from destroying the pipeline again.
  f.p = nullptr;
  ASSERT_EQ(qmx_pipeline_transform(f.ctx, copy, &f.xv, &gv), QMX_STATUS_OK);
  EXPECT_EQ(got, expected);
  // Refitting the copy on other data changes only the copy.
  qmx_pipeline_s* second = nullptr;
  ASSERT_EQ(qmx_pipeline_clone(copy, &second), QMX_STATUS_OK);
  const std::vector<double> Z = spectra(4, 12, 3);
  const auto zv = f64_view(Z, 4, 12);
  ASSERT_EQ(qmx_pipeline_fit(f.ctx, second, &zv, nullptr), QMX_STATUS_OK);
  int64_t width = 0;
  int32_t count = 0;
  ASSERT_EQ(qmx_pipeline_get_info(copy, &width, &count), QMX_STATUS_OK);
  // The second clone was refitted on 12 columns; had it shared its fit with the copy, this would
  // read 12.
  EXPECT_EQ(width, 10);
  qmx_pipeline_destroy(second);
  qmx_pipeline_destroy(copy);
}

// A step reports its own allocation failures: a kernel state it cannot make, or the
// kernel's own status 9 passed on with the step's message.
bool is_step_oom(const std::string& e) {
  // Whole messages are compared, and only those of the fixture's two steps. A step added to Fitted
  // needs its own messages here.
  return e == "out of memory while creating canonical SNV state" ||
         e == "out of memory while creating canonical Savitzky-Golay state" ||
         e == "canonical Savitzky-Golay transform failed";
}

// Every allocation of each call, failed in turn: the documented status and message, no
// leak (the sanitizer checks), and no half-made result.
TEST(PipelineCapi, OutOfMemory) {
  {
    qmx_pipeline_s* p = reinterpret_cast<qmx_pipeline_s*>(&p);
    // The argument is how many allocations succeed before one fails, so 0 fails the first.
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pipeline_create(&p), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);
  }
  Fitted f;
  {
    const double params[] = {3, 1};
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(qmx_pipeline_add_operator(f.p, 14, params, 2), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(f.p->entries.size(), 2u);
  // A successful add unfits the pipeline, but a failed one must change nothing, so the fit may be
  // dropped only once the new entry is stored.
  EXPECT_TRUE(f.p->fitted);
  {
    qmx_pipeline_s* copy = reinterpret_cast<qmx_pipeline_s*>(&f);
    // The first allocation succeeds and the second fails, so a copy already begun has to be
    // released and the output cleared.
    qmx::testing::FailAllocation fail(1);
    EXPECT_EQ(qmx_pipeline_clone(f.p, &copy), QMX_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(copy, nullptr);
  }
  std::vector<uint8_t> buf(128);
  uint64_t written = 0;
  ASSERT_EQ(qmx_pipeline_export_to_buffer(f.p, buf.data(), buf.size(), &written), QMX_STATUS_OK);

  // The fit: every failing allocation gives 9 with the function's message or, for the
  // kernel states, the step's own; the pipeline is left unfitted.
  bool saw_snv_state = false;
  // These flags show that the sweep really reached the allocations of both kernel states; without
  // them the loop would also pass if the function's general message were the only one seen.
  bool saw_savgol_state = false;
  for (long n = 0;; ++n) {
    qmx_status_t status;
    {
      // Confined to its own block so that the checks below, which build strings, can allocate
      // again.
      qmx::testing::FailAllocation fail(n);
      status = qmx_pipeline_fit(f.ctx, f.p, &f.xv, nullptr);
    }
    // Success means the call made no more than n allocations, so each one has been failed in turn.
    // It also leaves the pipeline fitted, which the transforms below need.
    if (status == QMX_STATUS_OK) break;
    ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << n;
    ASSERT_FALSE(f.p->fitted);
    ASSERT_TRUE(f.p->states.empty());
    const std::string e = f.error();
    saw_snv_state = saw_snv_state || e == "out of memory while creating canonical SNV state";
    saw_savgol_state = saw_savgol_state || e == "out of memory while creating canonical Savitzky-Golay state";
    ASSERT_TRUE(is_step_oom(e) || e == "out of memory in qmx_pipeline_fit") << n << ": " << e;
  }
  EXPECT_TRUE(saw_snv_state);
  EXPECT_TRUE(saw_savgol_state);

  struct Call {
    const char* name;
    std::function<qmx_status_t()> run;
    std::function<bool()> untouched;  // nothing written or made by a failed call
    const char* message;
  };
  // A value that marks the output as unwritten; one changed element after a failed call makes the
  // check fail.
  std::vector<double> out(50, -3.0);
  const auto ov = f64_view(out, 5, 10);
  // Starts null and stays null through the failed calls. The loop stops at the first success, so
  // there is one array and one imported pipeline to release at the end.
  qmx_array_s* array = nullptr;
  qmx_pipeline_s* imported = nullptr;
  const Call calls[] = {
      {"transform", [&] { return qmx_pipeline_transform(f.ctx, f.p, &f.xv, &ov); },
       [&] { return std::all_of(out.begin(), out.end(), [](double v) { return v == -3.0; }); },
       "out of memory in qmx_pipeline_transform"},
      {"transform_alloc", [&] { return qmx_pipeline_transform_alloc(f.ctx, f.p, &f.xv, &array); },
       [&] { return array == nullptr; }, "out of memory in qmx_pipeline_transform_alloc"},
      {"import", [&] { return qmx_pipeline_import_from_buffer(f.ctx, buf.data(), written, &imported); },
       [&] { return imported == nullptr; }, "out of memory importing pipeline"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    for (long n = 0;; ++n) {
      qmx_status_t status;
      {
        qmx::testing::FailAllocation fail(n);
        status = c.run();
      }
      if (status == QMX_STATUS_OK) break;
      ASSERT_EQ(status, QMX_STATUS_OUT_OF_MEMORY) << n;
      // Looked at after every failure, not just the last, since a late allocation could fail when
      // part of the result already exists.
      ASSERT_TRUE(c.untouched()) << n;
      const std::string e = f.error();
      ASSERT_TRUE(is_step_oom(e) || e == c.message) << n << ": " << e;
    }
  }
  qmx_array_free(array);
  qmx_pipeline_destroy(imported);
}

}  // namespace
