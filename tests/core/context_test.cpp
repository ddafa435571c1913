// Context, status texts, data types, backends and version queries.
#include <gtest/gtest.h>

#include <string>

#include "core/context.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

// Exercises the library's context object and its stateless lookup functions. The fixture gives
// each of its tests a new context, so defaults can be checked and changes to seed, backend or
// error text do not carry over. Setters are checked by reading the value back, and failures by the
// returned status together with the text kept in the context. The remaining tests need no fixture:
// they cover failed creation, and compare status, data type, backend and version queries with
// fixed tables.
struct ContextFixture : ::testing::Test {
  qmx_context_s* ctx = nullptr;
  void SetUp() override { ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK); }
  void TearDown() override { qmx_context_destroy(ctx); }
};

TEST_F(ContextFixture, DefaultsAndRoundTrips) {
  // The starting values of these three variables differ from the defaults expected below, so a
  // getter that returned success without writing would be noticed.
  uint64_t seed = 1;
  qmx_backend_t backend = QMX_BACKEND_CUDA;
  int32_t threads = 7;
  EXPECT_EQ(qmx_context_get_seed(ctx, &seed), QMX_STATUS_OK);
  EXPECT_EQ(seed, 0u);
  EXPECT_EQ(qmx_context_get_backend(ctx, &backend), QMX_STATUS_OK);
  EXPECT_EQ(backend, QMX_BACKEND_AUTO);
  EXPECT_EQ(qmx_context_get_num_threads(ctx, &threads), QMX_STATUS_OK);
  EXPECT_EQ(threads, 0);
  // 268435456 is 256 * 1024 * 1024. It is read straight from the struct, as are the other checks
  // of this limit.
  EXPECT_EQ(ctx->max_state_bytes, 268435456u);
  EXPECT_STREQ(qmx_context_last_error(ctx), "");

  // All 64 bits set, so a seed narrowed or treated as signed on its way through would not come
  // back equal.
  EXPECT_EQ(qmx_context_set_seed(ctx, ~0ull), QMX_STATUS_OK);
  EXPECT_EQ(qmx_context_get_seed(ctx, &seed), QMX_STATUS_OK);
  EXPECT_EQ(seed, ~0ull);
  // The thread count is stored as given, negative values included; this setter does not reject
  // them.
  EXPECT_EQ(qmx_context_set_num_threads(ctx, -3), QMX_STATUS_OK);
  EXPECT_EQ(qmx_context_get_num_threads(ctx, &threads), QMX_STATUS_OK);
  EXPECT_EQ(threads, -3);
  int marker = 0;
  EXPECT_EQ(qmx_context_set_user_data(ctx, &marker), QMX_STATUS_OK);
  // This getter returns the pointer itself and not a status, so null is the answer for a null
  // context.
  EXPECT_EQ(qmx_context_get_user_data(ctx), &marker);
  EXPECT_EQ(qmx_context_get_user_data(nullptr), nullptr);
}

TEST_F(ContextFixture, ErrorTextIsCutAt4095Characters) {
  // With 5000 characters the last 905 must be dropped. 4095 characters and the terminator take
  // 4096 bytes.
  const std::string long_message(5000, 'x');
  ctx->set_error(long_message.c_str());
  EXPECT_EQ(std::string(qmx_context_last_error(ctx)), long_message.substr(0, 4095));
  ctx->set_errorf("%s", long_message.c_str());
  EXPECT_EQ(std::string(qmx_context_last_error(ctx)), long_message.substr(0, 4095));
  // A null message acts as an empty one and replaces the long text left by the previous call.
  ctx->set_error(nullptr);
  EXPECT_STREQ(qmx_context_last_error(ctx), "");
  ctx->set_errorf("value %d", 3);
  EXPECT_STREQ(qmx_context_last_error(ctx), "value 3");
  qmx_context_clear_error(ctx);
  EXPECT_STREQ(qmx_context_last_error(ctx), "");
  qmx_context_clear_error(nullptr);
  // Callers get an empty string and not null, so the result can be printed without a check.
  EXPECT_STREQ(qmx_context_last_error(nullptr), "");
}

TEST_F(ContextFixture, BackendSetter) {
  struct Case {
    // Kept as int so the table can hold values outside the enum, such as -1 and 8.
    int value;
    qmx_status_t status;
    const char* message;
    // The rows share one context, so their order matters. Row one stores 1, the refused 5 leaves
    // it at 1, the third row stores 0, and the remaining refusals leave it at 0.
    int stored;  // failed sets keep the previous backend
  } cases[] = {
      {1, QMX_STATUS_OK, "", 1},
      {5, QMX_STATUS_BACKEND_UNAVAILABLE, "backend 5 is not compiled into this build of libqmx", 1},
      {0, QMX_STATUS_OK, "", 0},
      {2, QMX_STATUS_BACKEND_UNAVAILABLE, "backend 2 is not compiled into this build of libqmx", 0},
      {7, QMX_STATUS_BACKEND_UNAVAILABLE, "backend 7 is not compiled into this build of libqmx", 0},
      {-1, QMX_STATUS_INVALID_ARGUMENT, "invalid backend value -1", 0},
      {8, QMX_STATUS_INVALID_ARGUMENT, "invalid backend value 8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Rows that succeed expect empty text. Clearing first means they do not rely on the setter to
    // remove the message of the row before.
    qmx_context_clear_error(ctx);
    EXPECT_EQ(qmx_context_set_backend(ctx, static_cast<qmx_backend_t>(c.value)), c.status);
    EXPECT_STREQ(qmx_context_last_error(ctx), c.message);
    // A value that no row expects to find stored, so the getter has to write for the comparison to
    // hold.
    qmx_backend_t stored = QMX_BACKEND_METAL;
    ASSERT_EQ(qmx_context_get_backend(ctx, &stored), QMX_STATUS_OK);
    EXPECT_EQ(static_cast<int>(stored), c.stored);
  }
}

TEST_F(ContextFixture, NullPointers) {
  EXPECT_EQ(qmx_context_create(nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_context_set_seed(nullptr, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_context_set_backend(nullptr, QMX_BACKEND_AUTO), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_context_set_num_threads(nullptr, 1), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_context_set_user_data(nullptr, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_context_set_max_state_bytes(nullptr, 1), QMX_STATUS_NULL_POINTER);
  // Can stay uninitialised because the test never reads it; the null context is refused with just
  // a status, as there is nowhere to record a message.
  uint64_t seed;
  EXPECT_EQ(qmx_context_get_seed(nullptr, &seed), QMX_STATUS_NULL_POINTER);

  struct Getter {
    // A plain function pointer, so the lambdas cannot capture ctx and receive it as an argument.
    qmx_status_t (*call)(qmx_context_s*);
    const char* message;
  } getters[] = {
      {[](qmx_context_s* c) { return qmx_context_get_seed(c, nullptr); }, "null out pointer in qmx_context_get_seed"},
      {[](qmx_context_s* c) { return qmx_context_get_backend(c, nullptr); },
       "null out pointer in qmx_context_get_backend"},
      {[](qmx_context_s* c) { return qmx_context_get_num_threads(c, nullptr); },
       "null out pointer in qmx_context_get_num_threads"},
  };
  for (const Getter& g : getters) {
    EXPECT_EQ(g.call(ctx), QMX_STATUS_NULL_POINTER);
    // The context is valid here, so the message can be recorded, and it names the function called.
    // As the three names differ, a message left by the previous getter would not match.
    EXPECT_STREQ(qmx_context_last_error(ctx), g.message);
  }
  qmx_context_destroy(nullptr);
}

TEST_F(ContextFixture, MaxStateBytesRefusesZero) {
  // Zero is refused, the old limit stays, and the error text remains empty. Callers have only the
  // status to go on, unlike with the backend setter, which also records a message.
  EXPECT_EQ(qmx_context_set_max_state_bytes(ctx, 0), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ctx->max_state_bytes, 268435456u);
  EXPECT_STREQ(qmx_context_last_error(ctx), "");
  EXPECT_EQ(qmx_context_set_max_state_bytes(ctx, 1024), QMX_STATUS_OK);
  EXPECT_EQ(ctx->max_state_bytes, 1024u);
}

TEST(Context, CreateReportsOutOfMemory) {
  // Any non-null value works here, as it is never dereferenced. It shows that a failed create sets
  // the out pointer to null and does not leave the caller with a stale one.
  qmx_context_s* ctx = reinterpret_cast<qmx_context_s*>(0x1);
  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_context_create(&ctx), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(ctx, nullptr);
}

// Codes 0 to 17 form an unbroken run and 255 stands apart. The values next to these, -1, 18, 254
// and 256, must all give the fallback text, so a new status code needs its own row and may
// displace one of them.
TEST(StatusTexts, Table) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "ok"},
               {1, "invalid argument"},
               {2, "null pointer"},
               {3, "shape mismatch"},
               {4, "dtype mismatch"},
               {5, "stride invalid"},
               {6, "model not fitted"},
               {7, "numerical failure"},
               {8, "convergence failed"},
               {9, "out of memory"},
               {10, "unsupported operation"},
               {11, "not implemented"},
               {12, "abi mismatch"},
               {13, "io error"},
               {14, "corrupt buffer"},
               {15, "version incompatible"},
               {16, "backend unavailable"},
               {17, "cancelled"},
               {18, "unknown status"},
               {-1, "unknown status"},
               {254, "unknown status"},
               {255, "internal error"},
               {256, "unknown status"}};
  for (const Case& c : cases) EXPECT_STREQ(qmx_status_to_string(static_cast<qmx_status_t>(c.code)), c.text) << c.code;
}

TEST(DtypeAndBackend, Tables) {
  // Code 0 is a defined type named "unknown", while 5 and -1 lie outside the table and give
  // "unknown_dtype". Both kinds have size 0, so a size of 0 marks a type that cannot be used to
  // compute a buffer length.
  struct Dtype {
    int code;
    const char* name;
    uint64_t size;
  } dtypes[] = {{0, "unknown", 0}, {1, "f64", 8}, {2, "f32", 4}, {3, "i32", 4},
                {4, "i64", 8},     {5, "unknown_dtype", 0},     {-1, "unknown_dtype", 0}};
  for (const Dtype& d : dtypes) {
    EXPECT_STREQ(qmx_dtype_to_string(static_cast<qmx_dtype_t>(d.code)), d.name) << d.code;
    EXPECT_EQ(qmx_dtype_size(static_cast<qmx_dtype_t>(d.code)), d.size) << d.code;
  }
  // The position in this array is the backend's numeric value, so the order must follow the enum.
  const char* names[] = {"auto", "reference_cpu", "native_cpu", "blas", "openmp", "cuda", "opencl", "metal"};
  for (int b = 0; b < 8; ++b) {
    EXPECT_STREQ(qmx_backend_to_string(static_cast<qmx_backend_t>(b)), names[b]);
    // Only 0 and 1, auto and reference_cpu, count as available. The other six still have names, so
    // having a name does not mean a backend can be selected.
    EXPECT_EQ(qmx_backend_is_available(static_cast<qmx_backend_t>(b)), b < 2 ? 1 : 0);
  }
  EXPECT_STREQ(qmx_backend_to_string(static_cast<qmx_backend_t>(-1)), "unknown_backend");
  EXPECT_STREQ(qmx_backend_to_string(static_cast<qmx_backend_t>(8)), "unknown_backend");
  EXPECT_EQ(qmx_backend_is_available(static_cast<qmx_backend_t>(-1)), 0);
}

TEST(Version, QueriesAndAbiCompatibility) {
  EXPECT_EQ(qmx_get_abi_version_major(), 2);
  EXPECT_EQ(qmx_get_abi_version_minor(), 17);
  EXPECT_EQ(qmx_get_abi_version_patch(), 0);
  // The parts are packed as major * 10000 + minor * 100 + patch, here 20000 + 1700 + 0.
  EXPECT_EQ(qmx_get_abi_version_int(), 21700);
  EXPECT_STREQ(qmx_get_version_string(), "1.3.2+abi.2.17.0");
  EXPECT_STREQ(qmx_get_build_info(), "\nqmx-build-capabilities-v1;blas=0;openmp=0;cuda=0");
  EXPECT_STREQ(qmx_get_git_revision(), "");

  // The major number must match exactly and is judged first, so 1.-1 is an ABI mismatch even
  // though its minor is invalid too. With major 2, requested minors 0 and 17 pass, while 18 is
  // newer than the library and is refused.
  struct Case {
    int major, minor;
    qmx_status_t status;
  } cases[] = {{2, 17, QMX_STATUS_OK},
               {2, 0, QMX_STATUS_OK},
               {2, 18, QMX_STATUS_VERSION_INCOMPATIBLE},
               {2, -1, QMX_STATUS_VERSION_INCOMPATIBLE},
               {1, 0, QMX_STATUS_ABI_MISMATCH},
               {3, 17, QMX_STATUS_ABI_MISMATCH},
               {1, -1, QMX_STATUS_ABI_MISMATCH}};
  for (const Case& c : cases)
    EXPECT_EQ(qmx_check_abi_compatibility(c.major, c.minor), c.status) << c.major << "." << c.minor;
}

}  // namespace
