// The registry and parameter-set C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "estimator/adapter.hpp"
#include "estimator/registry.hpp"
#include "support/alloc_failure.hpp"
#include "virazo.h"

namespace {

// The start value -7 is neither a row index nor the -1 that an unknown id writes, so a lookup that
// reports success without storing anything shows up in the caller's comparison. A failure is only
// recorded here, since gtest's ASSERT macros need a void function, and the caller goes on with
// whatever came back.
int32_t find(const char* id) {
  int32_t index = -7;
  EXPECT_EQ(qmx_method_find(id, &index), QMX_STATUS_OK) << id;
  return index;
}

// Looks the parameter up in the C++ table rather than through the C interface, so tests needn't
// fix parameter positions. `method` indexes kMethods directly and has to be a real row.
int32_t param_of(int32_t method, const char* name) {
  return qmx::estimator::param_index(qmx::estimator::kMethods[method], name);
}

// A caller's buffer holding a record of `size` bytes: the size word, then a fill pattern.
std::vector<unsigned char> record_buffer(uint32_t size, size_t capacity) {
  // The fill is a value other than zero, so that bytes the library zeroed and bytes it left alone
  // can be told apart.
  std::vector<unsigned char> buffer(capacity, 0xAB);
  // `size` is what the caller claims and `capacity` what the buffer really has. Keeping them apart
  // lets a test claim 0 or 200 bytes and still look at the bytes beyond the claim. The capacity
  // must be at least the four bytes of this word.
  std::memcpy(buffer.data(), &size, sizeof size);
  return buffer;
}

uint32_t size_word(const std::vector<unsigned char>& buffer) {
  uint32_t size = 0;
  std::memcpy(&size, buffer.data(), sizeof size);
  return size;
}

// The range is half open, [from, to), and an empty one passes: a refusal expected to zero 0 bytes
// is therefore held only to the check of the untouched bytes. `to` must not exceed the buffer's
// size.
bool all_bytes(const std::vector<unsigned char>& buffer, size_t from, size_t to, unsigned char value) {
  for (size_t k = from; k < to; ++k) {
    if (buffer[k] != value) return false;
  }
  return true;
}

TEST(MethodQueries, CountAndFind) {
  int32_t count = 0;
  EXPECT_EQ(qmx_method_count(&count), QMX_STATUS_OK);
  // This count and the indices below pin the table's order. Other tests rely on the same numbers,
  // 148 as the SNV row and 209 as the first index past the end, so adding or moving a row means
  // updating them together.
  EXPECT_EQ(count, 209);
  EXPECT_EQ(qmx_method_count(nullptr), QMX_STATUS_NULL_POINTER);

  EXPECT_EQ(find("preprocessing.scatter.snv"), 148);
  EXPECT_EQ(find("zad_pop.robust_hpo"), 17);
  EXPECT_EQ(find("zad_pop.calibration"), 8);
  EXPECT_EQ(find("splitters.kennard_stone"), 196);

  // The first id is a real one short of its last letter and the third is only a leading segment,
  // so a prefix match would be caught. An unknown id overwrites the 5 with -1.
  for (const char* id : {"preprocessing.scatter.sn", "", "preprocessing", "unknown.method"}) {
    int32_t index = 5;
    EXPECT_EQ(qmx_method_find(id, &index), QMX_STATUS_INVALID_ARGUMENT) << id;
    EXPECT_EQ(index, -1) << id;
  }
  // A null id, unlike an unknown one, leaves the caller's index as it was.
  int32_t index = 5;
  EXPECT_EQ(qmx_method_find(nullptr, &index), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(index, 5);
  EXPECT_EQ(qmx_method_find("preprocessing.scatter.snv", nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(MethodInfo, FieldsOfAnEstimatorAndAProcedure) {
  const int32_t snv = find("preprocessing.scatter.snv");
  const qmx::estimator::MethodSpec& row = qmx::estimator::kMethods[snv];
  qmx_method_info_v1_t info{};
  // The size is an input: the caller sets it before the call, and a record left at size 0 is
  // refused.
  info.struct_size = sizeof info;
  ASSERT_EQ(qmx_method_info_v1(snv, &info), QMX_STATUS_OK);
  EXPECT_EQ(info.struct_size, 88u);
  EXPECT_EQ(info.kind, 1);
  EXPECT_STREQ(info.method_id, "preprocessing.scatter.snv");
  EXPECT_STREQ(info.fq_name, "qmx.transform.scatter.snv");
  EXPECT_EQ(info.roles, 1u);
  EXPECT_EQ(info.n_params, 3);
  EXPECT_STREQ(info.state_format, "width");
  EXPECT_EQ(info.inputs[0], 1);
  for (int k = 1; k < 9; ++k) EXPECT_EQ(info.inputs[k], 0) << k;
  EXPECT_EQ(info.reserved, 0u);
  // Whatever adapter the row builds, the record reports its unfitted capabilities.
  EXPECT_EQ(info.capabilities, row.make(row)->capabilities());

  const int32_t ks = find("splitters.kennard_stone");
  // The record is reused without resetting its size, which the previous success left at 88. Reuse
  // also shows that fields from the SNV row, such as the state format "width", are overwritten.
  ASSERT_EQ(qmx_method_info_v1(ks, &info), QMX_STATUS_OK);
  EXPECT_EQ(info.kind, 2);
  EXPECT_EQ(info.roles, 32u);
  EXPECT_EQ(info.capabilities, 0u);
  // A row with no state format reports an empty string, not a null pointer, so callers can read it
  // without a check.
  ASSERT_NE(info.state_format, nullptr);
  EXPECT_STREQ(info.state_format, "");

  const int32_t mb = find("models.multiblock.mb_pls");
  ASSERT_EQ(qmx_method_info_v1(mb, &info), QMX_STATUS_OK);
  const int32_t expected[9] = {2, 0, 0, 0, 0, 2, 0, 0, 0};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(info.inputs[k], expected[k]) << k;
}

TEST(MethodInfo, SizeVersionedRecord) {
  // This record is all or nothing: 88 bytes are accepted and 87 refused. A refusal zeroes the
  // smaller of the claimed size and 88, so method -1 with size 200 clears 88 bytes and method 209
  // with size 40 clears 40.
  struct Case {
    int32_t method;
    uint32_t size;
    int expected;
    size_t zeroed;  // bytes zeroed from the start (refusals)
  } cases[] = {
      {148, 0, 1, 0},   {148, 3, 1, 3},   {148, 87, 1, 87}, {148, 88, 0, 0},
      {148, 200, 0, 0}, {-1, 200, 1, 88}, {209, 40, 1, 40}, {209, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.method) + "/" + std::to_string(c.size);
    std::vector<unsigned char> buffer = record_buffer(c.size, 256);
    auto* info = reinterpret_cast<qmx_method_info_v1_t*>(buffer.data());
    EXPECT_EQ(qmx_method_info_v1(c.method, info), c.expected) << what;
    if (c.expected != QMX_STATUS_OK) {
      EXPECT_TRUE(all_bytes(buffer, 0, c.zeroed, 0)) << what;
      // Below four bytes the zeroing stops inside the size word, whose remaining bytes hold what
      // record_buffer wrote and not the fill. The check for untouched bytes therefore starts at 4.
      if (c.size < 4) {
        EXPECT_TRUE(all_bytes(buffer, 4, buffer.size(), 0xAB)) << what;
      } else {
        EXPECT_TRUE(all_bytes(buffer, c.zeroed, buffer.size(), 0xAB)) << what;
      }
      continue;
    }
    EXPECT_EQ(size_word(buffer), c.size) << what;
    EXPECT_STREQ(info->method_id, "preprocessing.scatter.snv") << what;
    EXPECT_EQ(info->reserved, 0u) << what;
    // With size 200, bytes 88 to 199 lie within the caller's claim and still keep the fill: the
    // library writes no further than the record it knows.
    EXPECT_TRUE(all_bytes(buffer, 88, buffer.size(), 0xAB)) << what;
  }
  EXPECT_EQ(qmx_method_info_v1(148, nullptr), QMX_STATUS_NULL_POINTER);
  // Both arguments are wrong here, and the status shows that the null record is reported ahead of
  // the bad index.
  EXPECT_EQ(qmx_method_info_v1(-1, nullptr), QMX_STATUS_NULL_POINTER);
}

TEST(MethodInfo, AllocationFailureWhileAskingTheAdapterLeavesTheRecord) {
  std::vector<unsigned char> buffer = record_buffer(88, 88);
  auto* info = reinterpret_cast<qmx_method_info_v1_t*>(buffer.data());
  qmx_status_t status;
  {
    // The guard covers the call alone. The status is carried out of the block so that the
    // expectations, which may allocate, run once allocation works again.
    qmx::testing::FailAllocation fail;
    status = qmx_method_info_v1(148, info);
  }
  EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(size_word(buffer), 88u);
  // Running out of memory doesn't zero the record as a bad size or index does: the caller's bytes
  // stay as they were.
  EXPECT_TRUE(all_bytes(buffer, 4, 88, 0xAB));
}

TEST(ParamInfo, FieldsAndSizes) {
  const int32_t sg = find("preprocessing.derivatives.savitzky_golay");
  const int32_t mode = param_of(sg, "mode");
  qmx_method_param_info_v1_t info{};
  info.struct_size = sizeof info;
  ASSERT_EQ(qmx_method_param_info_v1(sg, mode, &info), QMX_STATUS_OK);
  EXPECT_EQ(info.struct_size, 64u);
  EXPECT_EQ(info.type, QMX_METHOD_PARAM_ENUM);
  EXPECT_STREQ(info.name, "mode");
  EXPECT_EQ(info.has_default, 1);
  EXPECT_EQ(info.n_choices, 5);
  ASSERT_NE(info.choices, nullptr);
  EXPECT_STREQ(info.choices[4], "interp");
  EXPECT_EQ(info.default_count, 1);
  // A missing bound is reported as NaN, which compares unequal even to itself, so it has to be
  // tested with isnan.
  EXPECT_TRUE(std::isnan(info.min) && std::isnan(info.max));
  EXPECT_EQ(info.recorded, 0);

  // A bounded int; a required parameter; a seed whose default is reported as none.
  const int32_t fd = find("preprocessing.derivatives.first_derivative");
  ASSERT_EQ(qmx_method_param_info_v1(fd, param_of(fd, "edge_order"), &info), QMX_STATUS_OK);
  EXPECT_EQ(info.type, QMX_METHOD_PARAM_INT);
  EXPECT_EQ(info.min, 1.0);
  EXPECT_EQ(info.max, 2.0);
  EXPECT_EQ(info.n_choices, 0);
  // The same record held five choices from the enum above, so this also shows that a parameter
  // without choices clears the old pointer.
  EXPECT_EQ(info.choices, nullptr);
  const int32_t crop = find("preprocessing.resampling.crop");
  ASSERT_EQ(qmx_method_param_info_v1(crop, 1, &info), QMX_STATUS_OK);
  EXPECT_EQ(info.has_default, 0);
  EXPECT_EQ(info.default_count, 0);
  EXPECT_EQ(info.min, -1.0);
  const int32_t ga = find("selection.ga");
  ASSERT_EQ(qmx_method_param_info_v1(ga, param_of(ga, "seed"), &info), QMX_STATUS_OK);
  EXPECT_EQ(info.has_default, 1);
  // has_default 1 with a count of 0 means that the parameter may be left unset although there is
  // no value to copy. The required parameter above has 0 for both.
  EXPECT_EQ(info.default_count, 0);
  const int32_t pcr = find("models.pls.pcr");
  ASSERT_EQ(qmx_method_param_info_v1(pcr, 0, &info), QMX_STATUS_OK);
  EXPECT_EQ(info.recorded, 1);

  // Unlike the method record, this one accepts shorter sizes, from 56 bytes, which end just before
  // `recorded`. Size 57 adds that field's first byte and size 100 still writes only 64. A refusal
  // zeroes the smaller of the claimed size and 64: 55 bytes for size 55, 64 for parameter 5 with
  // size 100.
  struct Case {
    int32_t param;
    uint32_t size;
    int expected;
    size_t written_to;  // success: bytes 4 .. written_to come from the record
    size_t zeroed;      // refusal: bytes zeroed from the start
  } cases[] = {
      {0, 56, 0, 56, 0}, {0, 57, 0, 57, 0}, {0, 63, 0, 63, 0},  {0, 64, 0, 64, 0},  {0, 100, 0, 64, 0},
      {0, 55, 1, 0, 55}, {0, 0, 1, 0, 0},   {5, 100, 1, 0, 64}, {-1, 20, 1, 0, 20},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.param) + "/" + std::to_string(c.size);
    std::vector<unsigned char> buffer = record_buffer(c.size, 128);
    auto* rec = reinterpret_cast<qmx_method_param_info_v1_t*>(buffer.data());
    EXPECT_EQ(qmx_method_param_info_v1(pcr, c.param, rec), c.expected) << what;
    if (c.expected != QMX_STATUS_OK) {
      EXPECT_TRUE(all_bytes(buffer, 0, c.zeroed, 0)) << what;
      // Where fewer than four bytes are zeroed, the rest of the size word is still there, so the
      // search for the fill pattern starts no earlier than byte 4.
      EXPECT_TRUE(all_bytes(buffer, std::max<size_t>(c.zeroed, 4), buffer.size(), 0xAB)) << what;
      continue;
    }
    EXPECT_EQ(size_word(buffer), c.size) << what;
    EXPECT_STREQ(rec->name, "n_components") << what;
    // `recorded` (1 for this parameter) arrives from its first byte on.
    if (c.written_to > 56) {
      EXPECT_EQ(buffer[56], 1) << what;
    }
    EXPECT_TRUE(all_bytes(buffer, c.written_to, buffer.size(), 0xAB)) << what;
  }
  EXPECT_EQ(qmx_method_param_info_v1(pcr, 0, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_method_param_info_v1(-1, 0, nullptr), QMX_STATUS_NULL_POINTER);
  info.struct_size = 64;
  EXPECT_EQ(qmx_method_param_info_v1(209, 0, &info), QMX_STATUS_INVALID_ARGUMENT);
  // The zeroing takes the size word with it, so a caller who reuses a record after a refusal must
  // set struct_size again.
  EXPECT_EQ(info.struct_size, 0u);
}

TEST(ParamDefaults, CountAndCopyProtocol) {
  const int32_t sweep = find("utilities.sweep");
  const int32_t comps = param_of(sweep, "pls_components");
  const int32_t lambdas = param_of(sweep, "ridge_lambdas");
  int64_t ints[8] = {};
  double doubles[8] = {};
  int64_t count = -1;

  // A null buffer with capacity 0 is the way to ask for the count before allocating.
  EXPECT_EQ(qmx_method_param_default_int(sweep, comps, nullptr, 0, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 5);
  count = -1;
  // Null is accepted only with capacity 0. The count is delivered all the same, as it is for the
  // short buffer below, so a caller can recover from either refusal.
  EXPECT_EQ(qmx_method_param_default_int(sweep, comps, nullptr, 5, &count), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(count, 5);
  count = -1;
  EXPECT_EQ(qmx_method_param_default_int(sweep, comps, ints, 4, &count), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(count, 5);
  // Four slots for five values copy nothing at all: there is no partial result.
  EXPECT_EQ(ints[0], 0);
  EXPECT_EQ(qmx_method_param_default_int(sweep, comps, ints, 8, &count), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<int64_t>(ints, ints + 5), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(qmx_method_param_default_int(sweep, comps, ints, 8, nullptr), QMX_STATUS_NULL_POINTER);

  EXPECT_EQ(qmx_method_param_default_double(sweep, lambdas, doubles, 4, &count), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<double>(doubles, doubles + 4), (std::vector<double>{0.01, 0.1, 1, 10}));

  // The other family, no default, indices that do not exist: 1 before the out-count.
  struct Refusal {
    int32_t method, param;
    bool doubles;
  } refusals[] = {
      {sweep, comps, true}, {sweep, lambdas, false}, {find("preprocessing.resampling.crop"), 0, false},
      {sweep, -1, false},   {sweep, 8, false},       {-1, 0, false},
      {209, 0, true},
  };
  for (const Refusal& r : refusals) {
    // The out-count is null on purpose. A valid request with a null count gives NULL_POINTER, as
    // above, so INVALID_ARGUMENT here can only come from the earlier check of the parameter.
    const qmx_status_t status = r.doubles ? qmx_method_param_default_double(r.method, r.param, doubles, 8, nullptr)
                                          : qmx_method_param_default_int(r.method, r.param, ints, 8, nullptr);
    EXPECT_EQ(status, QMX_STATUS_INVALID_ARGUMENT) << r.method << "/" << r.param;
  }

  // A default reported as none has count 0 and copies nothing; an empty array is empty.
  const int32_t ga = find("selection.ga");
  ints[0] = 42;
  EXPECT_EQ(qmx_method_param_default_int(ga, param_of(ga, "seed"), ints, 8, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ints[0], 42);
  const int32_t zs = find("zad_pop.zad_sweep");
  EXPECT_EQ(qmx_method_param_default_int(zs, param_of(zs, "pls_components"), nullptr, 0, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 0);
  // An enum's default is its choice index; a NaN default is delivered as NaN.
  EXPECT_EQ(qmx_method_param_default_int(zs, param_of(zs, "heads"), ints, 1, &count), QMX_STATUS_OK);
  EXPECT_EQ(ints[0], 0);
  const int32_t hl = find("filters.high_leverage");
  EXPECT_EQ(qmx_method_param_default_double(hl, param_of(hl, "absolute_threshold"), doubles, 1, &count), QMX_STATUS_OK);
  EXPECT_TRUE(std::isnan(doubles[0]));
}

TEST(ParamsCreate, StatusesAndMessages) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_create(ctx, 0, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(qmx_context_last_error(ctx), "");

  // Any pointer other than null will do: it is never followed, and only shows that the failing
  // call resets the handle.
  qmx_params_s* params = reinterpret_cast<qmx_params_s*>(&ctx);
  EXPECT_EQ(qmx_params_create(ctx, 209, &params), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(params, nullptr);
  EXPECT_STREQ(qmx_context_last_error(ctx), "unknown method index");
  // The context is optional. Without one the status is still returned, and there is just no
  // message to read.
  EXPECT_EQ(qmx_params_create(nullptr, -1, &params), QMX_STATUS_INVALID_ARGUMENT);

  {
    qmx::testing::FailAllocation fail;
    EXPECT_EQ(qmx_params_create(ctx, 148, &params), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(params, nullptr);
  EXPECT_STREQ(qmx_context_last_error(ctx), "out of memory");

  ASSERT_EQ(qmx_params_create(ctx, 148, &params), QMX_STATUS_OK);
  ASSERT_NE(params, nullptr);
  // The addresses are compared, not the contents: the handle points at the registry's own row
  // rather than at a copy.
  EXPECT_EQ(params->spec, &qmx::estimator::kMethods[148]);
  qmx_params_destroy(params);
  qmx_params_destroy(nullptr);
  qmx_context_destroy(ctx);
}

// Owns each set it makes and destroys them after the test body, even when an ASSERT has left it
// early. Tests must not destroy these handles themselves. If creation fails, the stored pointer is
// null, which the destroy call accepts.
class ParamsApi : public ::testing::Test {
 protected:
  qmx_params_s* make(const char* id) {
    qmx_params_s* params = nullptr;
    EXPECT_EQ(qmx_params_create(nullptr, find(id), &params), QMX_STATUS_OK);
    owned_.push_back(params);
    return params;
  }
  ~ParamsApi() override {
    for (qmx_params_s* p : owned_) qmx_params_destroy(p);
  }

 private:
  std::vector<qmx_params_s*> owned_;
};

TEST_F(ParamsApi, Setters) {
  qmx_params_s* snv = make("preprocessing.scatter.snv");
  qmx_params_s* sweep = make("utilities.sweep");
  const int64_t comps[] = {2, 4};
  const double lambdas[] = {0.5, 5.0};
  const int64_t zero[] = {0};
  // The setters run while this array is being built, from top to bottom, and the loop only
  // compares the stored statuses. The order matters, since later entries act on the values that
  // earlier ones left.
  struct Case {
    const char* what;
    qmx_status_t status;
    int expected;
  } cases[] = {
      {"set_int", qmx_params_set_int(snv, "ddof", 1), 0},
      {"set_int below bounds", qmx_params_set_int(snv, "ddof", -1), 1},
      {"set_int on a bool", qmx_params_set_int(snv, "with_mean", 1), 1},
      {"set_bool 0", qmx_params_set_bool(snv, "with_mean", 0), 0},
      {"set_bool -1", qmx_params_set_bool(snv, "with_mean", -1), 1},
      {"set_bool 2", qmx_params_set_bool(snv, "with_std", 2), 1},
      {"set_double on an int", qmx_params_set_double(snv, "ddof", 1.0), 1},
      {"unknown name", qmx_params_set_int(snv, "nope", 1), 1},
      {"null name", qmx_params_set_int(snv, nullptr, 1), 1},
      {"set_enum", qmx_params_set_enum(sweep, "heads", "ridge_pls"), 0},
      {"set_enum case differs", qmx_params_set_enum(sweep, "heads", "PLS"), 1},
      {"set_enum null text", qmx_params_set_enum(sweep, "heads", nullptr), 2},
      {"set_int_array", qmx_params_set_int_array(sweep, "pls_components", comps, 2), 0},
      {"set_int_array out of bounds", qmx_params_set_int_array(sweep, "pls_components", zero, 1), 1},
      {"set_int_array null values", qmx_params_set_int_array(sweep, "pls_components", nullptr, 3), 2},
      {"set_double_array", qmx_params_set_double_array(sweep, "ridge_lambdas", lambdas, 2), 0},
      {"set_double", qmx_params_set_double(make("diagnostics.pls_monitoring"), "alpha", 0.01), 0},
      {"null set int", qmx_params_set_int(nullptr, "ddof", 1), 2},
      {"null set double", qmx_params_set_double(nullptr, "x", 1), 2},
      {"null set bool", qmx_params_set_bool(nullptr, "x", 1), 2},
      {"null set enum", qmx_params_set_enum(nullptr, "x", "y"), 2},
      {"null set int array", qmx_params_set_int_array(nullptr, "x", comps, 2), 2},
      {"null set double array", qmx_params_set_double_array(nullptr, "x", lambdas, 2), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // A refused call leaves the value before it: `ddof` was set to 1 and then refused -1, so it
  // reads 1. `with_std` was only ever refused and keeps its default.
  EXPECT_EQ(snv->get_int("ddof"), 1);
  EXPECT_EQ(snv->get_int("with_mean"), 0);
  EXPECT_EQ(snv->get_int("with_std"), 1);
  // An enum is stored as the index of its choice, here 2 for "ridge_pls". The later "PLS" and null
  // texts didn't disturb it.
  EXPECT_EQ(sweep->get_int("heads"), 2);
  EXPECT_EQ(sweep->get_ints("pls_components"), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(sweep->get_doubles("ridge_lambdas"), (std::vector<double>{0.5, 5.0}));
}

TEST_F(ParamsApi, AllocationFailureWhileStoringLeavesTheValue) {
  qmx_params_s* sweep = make("utilities.sweep");
  const int64_t comps[] = {7, 8, 9};
  qmx_status_t status;
  {
    qmx::testing::FailAllocation fail;
    status = qmx_params_set_int_array(sweep, "pls_components", comps, 3);
  }
  EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
  // The failed store leaves the default list whole, neither emptied nor partly replaced.
  EXPECT_EQ(sweep->get_ints("pls_components"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  int64_t count = 0;
  {
    qmx::testing::FailAllocation fail;
    // Even a request for the count alone can run out of memory, so callers have to check the
    // status of this call too.
    status = qmx_params_get_int(sweep, "pls_components", nullptr, 0, &count);
  }
  EXPECT_EQ(status, QMX_STATUS_OUT_OF_MEMORY);
}

TEST_F(ParamsApi, Validate) {
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_validate(ctx, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_STREQ(qmx_context_last_error(ctx), "params is NULL");

  qmx_params_s* fck = make("preprocessing.specialized.fck_static");
  EXPECT_EQ(qmx_params_validate(ctx, fck), QMX_STATUS_INVALID_ARGUMENT);
  // Only one missing parameter is named at a time: `alphas` is reported once `kernel_size` has a
  // value.
  EXPECT_STREQ(qmx_context_last_error(ctx), "missing required parameter 'kernel_size'");
  ASSERT_EQ(qmx_params_set_int(fck, "kernel_size", 5), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_validate(ctx, fck), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qmx_context_last_error(ctx), "missing required parameter 'alphas'");
  const double values[] = {0.5};
  ASSERT_EQ(qmx_params_set_double_array(fck, "alphas", values, 1), QMX_STATUS_OK);
  ASSERT_EQ(qmx_params_set_double_array(fck, "sigmas", values, 1), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_validate(ctx, fck), QMX_STATUS_OK);
  EXPECT_EQ(qmx_params_validate(nullptr, make("preprocessing.scatter.snv")), QMX_STATUS_OK);
  qmx_context_destroy(ctx);
}

TEST_F(ParamsApi, Getters) {
  qmx_params_s* sweep = make("utilities.sweep");
  int64_t ints[8] = {};
  double doubles[8] = {};
  int64_t count = -1;

  // The values come from a temporary vector that is gone after this statement. Reading 3, 6 and 9
  // back further down shows that the set keeps its own copy.
  ASSERT_EQ(qmx_params_set_int_array(sweep, "pls_components", std::vector<int64_t>{3, 6, 9}.data(), 3), 0);
  EXPECT_EQ(qmx_params_get_int(sweep, "pls_components", nullptr, 0, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 3);
  count = -1;
  EXPECT_EQ(qmx_params_get_int(sweep, "pls_components", ints, 1, &count), QMX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(ints[0], 0);
  EXPECT_EQ(qmx_params_get_int(sweep, "pls_components", nullptr, 3, &count), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_params_get_int(sweep, "pls_components", ints, 3, nullptr), QMX_STATUS_NULL_POINTER);
  EXPECT_EQ(qmx_params_get_int(sweep, "pls_components", ints, 3, &count), QMX_STATUS_OK);
  EXPECT_EQ(std::vector<int64_t>(ints, ints + 3), (std::vector<int64_t>{3, 6, 9}));
  // A scalar is read through the same call as a list, as a single element, and needs capacity 1.
  EXPECT_EQ(qmx_params_get_int(sweep, "cv", ints, 1, &count), QMX_STATUS_OK);
  EXPECT_EQ(ints[0], 5);
  // This list was never set, so the getter delivers the parameter's default.
  EXPECT_EQ(qmx_params_get_double(sweep, "ridge_lambdas", doubles, 8, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(doubles[3], 10.0);

  qmx_params_s* cppls = make("models.pls.cppls");
  EXPECT_EQ(qmx_params_get_double(cppls, "gamma", doubles, 1, &count), QMX_STATUS_OK);
  EXPECT_EQ(doubles[0], 0.5);
  // As with the setters, the calls run while the array is built. A default of 0.5 is refused as an
  // integer rather than truncated, and a required parameter that was never set has nothing to
  // read. A null name gives 2 here, whereas the setters answer it with 1.
  struct Refusal {
    const char* what;
    qmx_status_t status;
    int expected;
  } refusals[] = {
      {"double of an int", qmx_params_get_double(sweep, "cv", doubles, 1, &count), 1},
      {"int of a double (default 0.5)", qmx_params_get_int(cppls, "gamma", ints, 1, &count), 1},
      {"unknown name", qmx_params_get_int(sweep, "nope", ints, 1, &count), 1},
      {"null name", qmx_params_get_int(sweep, nullptr, ints, 1, &count), 2},
      {"null set", qmx_params_get_double(nullptr, "cv", doubles, 1, &count), 2},
      {"unset required", qmx_params_get_int(make("preprocessing.resampling.crop"), "start", ints, 1, &count), 1},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(r.status, r.expected) << r.what;

  // An empty double list reads as an empty integer list; an empty int list is no double list.
  qmx_params_s* cow = make("preprocessing.alignment.cow_align");
  count = -1;
  EXPECT_EQ(qmx_params_get_int(cow, "reference", ints, 0, &count), QMX_STATUS_OK);
  EXPECT_EQ(count, 0);
  qmx_params_s* zs = make("zad_pop.zad_sweep");
  // The rule holds in one direction only, so the element type still matters for a list with no
  // elements.
  EXPECT_EQ(qmx_params_get_double(zs, "pls_components", doubles, 0, &count), QMX_STATUS_INVALID_ARGUMENT);
}

}  // namespace
