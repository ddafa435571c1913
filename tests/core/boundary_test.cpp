// The exported boundary: what each policy turns an escaping exception into.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "core/boundary.hpp"

namespace {

using qmx::core::Policy;

// Throws chosen exceptions inside the guard functions and checks the status code that comes back
// and the text left in the context. The first test runs a table of policy and exception pairs
// through one lambda, then calls the form that takes no context. The second covers the guard that
// also takes a reset callback, the third the guard that converts only std::bad_alloc. The contexts
// are plain locals, so no test depends on another having run first.
TEST(Boundary, PoliciesMapExceptionsToStatusAndText) {
  // kEmptyText is a std::runtime_error whose what() is empty, and kOther is a thrown int, which
  // has no what() at all. Policies that pass the exception's text on need a fallback for both.
  enum Thrown { kBadAlloc, kRuntime, kEmptyText, kOther };
  struct Case {
    Policy policy;
    Thrown thrown;
    qmx_status_t status;
    const char* message;
  } cases[] = {
      {Policy::kNamed, kBadAlloc, QMX_STATUS_OUT_OF_MEMORY, "out of memory in qmx_thing"},
      {Policy::kNamed, kRuntime, QMX_STATUS_INTERNAL_ERROR, "internal error in qmx_thing"},
      {Policy::kAllInternal, kBadAlloc, QMX_STATUS_INTERNAL_ERROR, ""},
      {Policy::kAllInternal, kOther, QMX_STATUS_INTERNAL_ERROR, ""},
      {Policy::kExceptionText, kBadAlloc, QMX_STATUS_OUT_OF_MEMORY, "out of memory"},
      {Policy::kExceptionText, kRuntime, QMX_STATUS_INTERNAL_ERROR, "broken"},
      {Policy::kExceptionText, kOther, QMX_STATUS_INTERNAL_ERROR, "internal error"},
      {Policy::kOperation, kBadAlloc, QMX_STATUS_OUT_OF_MEMORY, "out of memory while qmx_thing"},
      {Policy::kOperation, kOther, QMX_STATUS_INTERNAL_ERROR, "unexpected exception while qmx_thing"},
      {Policy::kNamedWithText, kBadAlloc, QMX_STATUS_OUT_OF_MEMORY, "out of memory in qmx_thing"},
      {Policy::kNamedWithText, kRuntime, QMX_STATUS_INTERNAL_ERROR, "broken"},
      {Policy::kNamedWithText, kEmptyText, QMX_STATUS_INTERNAL_ERROR, "internal error in qmx_thing"},
      {Policy::kNamedWithText, kOther, QMX_STATUS_INTERNAL_ERROR, "internal error in qmx_thing"},
      {Policy::kOperationWithText, kBadAlloc, QMX_STATUS_OUT_OF_MEMORY, "out of memory while qmx_thing"},
      {Policy::kOperationWithText, kRuntime, QMX_STATUS_INTERNAL_ERROR, "broken"},
      {Policy::kOperationWithText, kOther, QMX_STATUS_INTERNAL_ERROR, "unexpected exception while qmx_thing"},
      {Policy::kInOperation, kBadAlloc, QMX_STATUS_OUT_OF_MEMORY, "out of memory in qmx_thing"},
      {Policy::kInOperation, kRuntime, QMX_STATUS_INTERNAL_ERROR, "unexpected exception in qmx_thing"},
  };
  for (const Case& c : cases) {
    // A new context for each row keeps a message from an earlier row out of the comparison. This
    // matters for the kAllInternal rows, which expect the error text to be empty.
    qmx_context_s ctx;
    const qmx_status_t s = qmx::core::guarded(&ctx, "qmx_thing", c.policy, [&]() -> qmx_status_t {
      if (c.thrown == kBadAlloc) throw std::bad_alloc();
      if (c.thrown == kRuntime) throw std::runtime_error("broken");
      if (c.thrown == kEmptyText) throw std::runtime_error("");
      // Reached only for kOther, since each earlier match has already thrown. An int does not
      // derive from std::exception, so a handler for that base class alone would miss it.
      throw 42;
    });
    EXPECT_EQ(s, c.status) << c.message;
    // Under kNamedWithText, kRuntime yields "broken", the exception's own text, while kEmptyText
    // yields "internal error in qmx_thing", because an empty what() would tell the caller nothing.
    EXPECT_STREQ(ctx.error, c.message);
  }
  // Without a context nothing is written, and a body's own status passes through.
  EXPECT_EQ(qmx::core::guarded("qmx_thing", []() -> qmx_status_t { throw std::bad_alloc(); }),
            QMX_STATUS_OUT_OF_MEMORY);
  // The body returns normally here, so the guard must hand back QMX_STATUS_SHAPE_MISMATCH
  // unchanged.
  EXPECT_EQ(qmx::core::guarded("qmx_thing", [] { return QMX_STATUS_SHAPE_MISMATCH; }), QMX_STATUS_SHAPE_MISMATCH);
}

// The reset callback belongs to the failure path. The first call throws, so record goes from 7 to
// 0; the second returns QMX_STATUS_OK, so record stays 7.
TEST(Boundary, OperationResetsItsRecord) {
  qmx_context_s ctx;
  int record = 7;
  EXPECT_EQ(qmx::core::guarded_operation(&ctx, "running it", [&] { record = 0; },
                                         []() -> qmx_status_t { throw std::bad_alloc(); }),
            QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(record, 0);
  EXPECT_STREQ(ctx.error, "out of memory while running it");
  // Put back to a nonzero value, or the second call could not show whether the callback had run.
  record = 7;
  EXPECT_EQ(qmx::core::guarded_operation(&ctx, "running it", [&] { record = 0; }, [] { return QMX_STATUS_OK; }),
            QMX_STATUS_OK);
  EXPECT_EQ(record, 7);
}

TEST(Boundary, OutOfMemoryOnlyLetsOtherExceptionsPass) {
  qmx_context_s ctx;
  EXPECT_EQ(qmx::core::guarded_out_of_memory(&ctx, "predicting it", []() -> qmx_status_t { throw std::bad_alloc(); }),
            QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_STREQ(ctx.error, "out of memory while predicting it");
  // The std::runtime_error must reach the caller still as that type, so code using this guard
  // needs an outer handler for everything except std::bad_alloc.
  EXPECT_THROW(qmx::core::guarded_out_of_memory(&ctx, "predicting it",
                                                []() -> qmx_status_t { throw std::runtime_error("broken"); }),
               std::runtime_error);
}

}  // namespace
