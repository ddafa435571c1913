// The "QMXP" buffer: layout, round trips for every fitted kind, and each refusal of the
// import with its status and message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/byte_cursor.hpp"
#include "core/fnv1a.hpp"
#include "numerics/savgol_weights.hpp"
#include "preprocessing/pipeline/pipeline_test_util.hpp"
#include "virazo.h"

namespace {

using pipeline_test::export_bytes;
using pipeline_test::f64_view;
using pipeline_test::make_pipeline;
using pipeline_test::Pipeline;
using pipeline_test::spectra;
using Bytes = std::vector<uint8_t>;

// An independent writer of the layout, so the tests can build buffers the library would
// never export (and check the ones it does).
struct Record {
  // The fields follow the order in which encode writes them: the kind, then four lists, each with
  // its own count. A record therefore takes 4 + 4 * 4 = 20 bytes before any value, plus 8 bytes
  // for each double.
  uint32_t kind;
  std::vector<double> params, array0, array1, array2;
};
// The defaults are values the import accepts, so a test only has to set the field it wants to be
// wrong. Tests that use brace lists rely on this field order: version, major, minor, patch, width,
// count.
struct Header {
  uint32_t version = 1, major = 2, minor = 17, patch = 0;
  int64_t width = 4;
  // Any negative value means unset, so 0 can still be written on purpose for a buffer that
  // declares no operators.
  int64_t count = -1;  // the number of records unless set
};

void put32(Bytes& b, uint32_t v) {
  // The low byte goes first whatever the byte order of the host: 0x12345678 becomes 78 56 34 12.
  // Copying the integer's memory instead would tie the expected bytes to the machine running the
  // test.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_list(Bytes& b, const std::vector<double>& v) {
  // The count is in values, not bytes. An empty list still writes its count, four zero bytes, so
  // the next list is always found at a known place.
  put32(b, static_cast<uint32_t>(v.size()));
  for (double d : v) put64(b, qmx::core::double_bits(d));
}
// The hash is computed as an argument, before put64 appends anything, so it covers every byte from
// the magic up to the checksum but not the checksum itself.
void seal(Bytes& b) { put64(b, qmx::core::fnv1a64(b.data(), b.size())); }
// The last 8 bytes must already be a checksum, since they are cut off unread. It is used after an
// edit to a finished buffer, so that the import gets past the checksum and refuses the edit
// itself.
void reseal(Bytes& b) {
  b.erase(b.end() - 8, b.end());
  seal(b);
}

// The header takes 4 + 4 * 4 + 8 + 4 = 32 bytes, the records follow, and the checksum closes the
// buffer. Nothing is validated here: widths, counts and kinds go out as given, which is what lets
// the refusal tests build impossible buffers with a matching checksum.
Bytes encode(const Header& h, const std::vector<Record>& records, size_t extra_bytes = 0) {
  Bytes b = {'Q', 'M', 'X', 'P'};
  put32(b, h.version);
  put32(b, h.major);
  put32(b, h.minor);
  put32(b, h.patch);
  // The cast keeps the two's complement bits, so a width of -1 is written as eight 0xFF bytes and
  // must be recognised as negative by the reader.
  put64(b, static_cast<uint64_t>(h.width));
  put32(b, static_cast<uint32_t>(h.count < 0 ? static_cast<int64_t>(records.size()) : h.count));
  for (const Record& r : records) {
    put32(b, r.kind);
    put_list(b, r.params);
    put_list(b, r.array0);
    put_list(b, r.array1);
    put_list(b, r.array2);
  }
  // The padding goes in before sealing, so it is covered by the checksum and can only be noticed
  // as data left over after the last record.
  b.insert(b.end(), extra_bytes, 0);
  seal(b);
  return b;
}

struct Imported {
  qmx_status_t status;
  std::string message;
  Pipeline pipeline;
};
// Each call starts from a default pipeline and a context of its own, so neither state nor a
// message from an earlier import can leak into the result. The message is copied into a string
// because the context ends with this function.
Imported import(const Bytes& b) {
  Imported r{QMX_STATUS_OK, "", Pipeline{}};
  qmx::core::Context ctx;
  r.status = Pipeline::import_from_buffer(&ctx, b.data(), b.size(), r.pipeline);
  r.message = ctx.error;
  return r;
}

TEST(PipelineBuffer, SnvOnTenColumnsIsSixtyBytes) {
  auto p = make_pipeline({{QMX_OPERATOR_SNV, {}}});
  qmx::core::Context ctx;
  const std::vector<double> X = spectra(3, 10);
  ASSERT_EQ(p.fit(&ctx, f64_view(X, 3, 10), nullptr), QMX_STATUS_OK);
  const Bytes b = export_bytes(p);
  // SNV keeps no parameters and no fitted values, so the size is the bare frame: 32 bytes of
  // header, 20 for the record and 8 for the checksum.
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b, encode({1, 2, 17, 0, 10}, {{4, {}, {}, {}, {}}}));
}

// Every fitted kind, one entry each and one long chain, through export and import: the
// imported pipeline transforms bit for bit like the original and exports the same bytes.
TEST(PipelineBuffer, RoundTripEveryKind) {
  constexpr int64_t kRows = 8, kCols = 24;
  const std::vector<double> X = spectra(kRows, kCols);
  // The same Y goes into every fit below, whether or not the chain has a step that uses it, so
  // that the loop can treat all chains alike.
  const std::vector<double> Y = spectra(kRows, 2, 5);
  const std::vector<double> probe = spectra(3, kCols, 11);
  std::vector<std::vector<qmx::core::OperatorEntry>> chains;
  // With empty parameters the entry's list stays empty in the buffer, while the state holds the
  // values the defaults resolved to. Both have to survive the trip.
  for (int32_t kind = 0; kind <= 14; ++kind) chains.push_back({{kind, {}}});
  // The window is deliberately not a whole number. The entry must be exported exactly as given,
  // while the state records the window as 11, so a writer that rounded parameters would fail the
  // byte comparison below.
  chains.push_back({{QMX_OPERATOR_SAVGOL_SMOOTH, {11.0000000000001, 3}}});
  chains.push_back({{QMX_OPERATOR_SAVGOL_DERIVATIVE, {7, 2, 2, 0.5}}});
  chains.push_back({{QMX_OPERATOR_SNV, {}},
                    {QMX_OPERATOR_SAVGOL_DERIVATIVE, {11, 2, 1}},
                    {QMX_OPERATOR_ASLS, {1e3, 0.01, 4}},
                    {QMX_OPERATOR_OSC, {}},
                    {QMX_OPERATOR_EPO, {50, 1e-8}},
                    {QMX_OPERATOR_EMSC, {1}},
                    {QMX_OPERATOR_WAVELET_DENOISE, {5, 0.01}},
                    {QMX_OPERATOR_NORRIS_WILLIAMS, {3, 1, 2}},
                    {QMX_OPERATOR_PARETO, {}}});
  for (const auto& entries : chains) {
    SCOPED_TRACE(testing::Message() << "first kind " << entries[0].kind << ", " << entries.size() << " entries");
    Pipeline p;
    p.entries = entries;
    qmx::core::Context ctx;
    const auto yv = f64_view(Y, kRows, 2);
    ASSERT_EQ(p.fit(&ctx, f64_view(X, kRows, kCols), &yv), QMX_STATUS_OK) << ctx.error;
    const Bytes b = export_bytes(p);
    // The library's writer and the layout agree.
    std::vector<Record> records;
    // Entries and states run in parallel: states[i] is what the fit left for entries[i]. The
    // parameters of a record come from the entry and its three arrays from the state.
    for (size_t i = 0; i < p.entries.size(); ++i) {
      records.push_back({static_cast<uint32_t>(p.entries[i].kind), p.entries[i].params, p.states[i].array0,
                         p.states[i].array1, p.states[i].array2});
    }
    // The count stays at -1, so encode takes it from the records. The rest of the defaults must
    // match what the library writes for its own version, or every chain fails here.
    Header h;
    h.width = kCols;
    ASSERT_EQ(b, encode(h, records));

    Imported r = import(b);
    ASSERT_EQ(r.status, QMX_STATUS_OK) << r.message;
    EXPECT_TRUE(r.pipeline.fitted);
    EXPECT_EQ(r.pipeline.n_features, kCols);
    // Exporting again catches a decoder that loses or normalises something the transform does not
    // depend on.
    EXPECT_EQ(export_bytes(r.pipeline), b);
    std::vector<double> a(probe.size()), c(probe.size());
    ASSERT_EQ(p.transform(&ctx, f64_view(probe, 3, kCols), f64_view(a, 3, kCols)), QMX_STATUS_OK);
    ASSERT_EQ(r.pipeline.transform(&ctx, f64_view(probe, 3, kCols), f64_view(c, 3, kCols)), QMX_STATUS_OK);
    // Comparing memory is stricter than comparing doubles, which would accept 0.0 in place of
    // -0.0.
    EXPECT_EQ(0, std::memcmp(a.data(), c.data(), a.size() * sizeof(double)));
  }
}

TEST(PipelineBuffer, NotExportable) {
  const std::vector<double> X = spectra(3, 12);
  qmx::core::Context ctx;
  // Both outputs start at 99 so that the zero expected after a refusal has to be written by the
  // call and cannot be left over from the initial value.
  uint64_t size = 99;
  uint8_t dst[256];
  uint64_t written = 99;
  // A pipeline without steps can be fitted, but the format needs at least one operator, so there
  // is no buffer for it.
  Pipeline empty;
  ASSERT_EQ(empty.fit(&ctx, f64_view(X, 3, 12), nullptr), QMX_STATUS_OK);
  EXPECT_FALSE(empty.serialized_size(&size));
  EXPECT_EQ(size, 0u);

  auto unfitted = make_pipeline({{QMX_OPERATOR_SNV, {}}});
  EXPECT_FALSE(unfitted.serialized_size(&size));
  EXPECT_FALSE(unfitted.export_to_buffer(dst, sizeof dst, &written));
  EXPECT_EQ(written, 0u);

  auto p = make_pipeline({{QMX_OPERATOR_CENTER, {}}});
  ASSERT_EQ(p.fit(&ctx, f64_view(X, 3, 12), nullptr), QMX_STATUS_OK);
  ASSERT_TRUE(p.serialized_size(&size));
  // Center stores 12 means and 12 scales, which is 24 doubles: 32 + 20 + 192 + 8 = 252 bytes. The
  // 256-byte array therefore leaves 4 bytes past the end to watch for overruns.
  EXPECT_EQ(size, 32u + 20 + 8 * 24 + 8);
  // Too small by one byte: nothing is written at all.
  std::memset(dst, 0xAB, sizeof dst);
  // The fill pattern from the line above makes a partial write visible: the capacity has to be
  // checked before the first byte goes out, not when the space runs out.
  EXPECT_FALSE(p.export_to_buffer(dst, size - 1, &written));
  EXPECT_EQ(written, 0u);
  for (uint8_t v : dst) ASSERT_EQ(v, 0xAB);
  // Exactly the size: the bytes beyond it stay as they were.
  EXPECT_TRUE(p.export_to_buffer(dst, sizeof dst, &written));
  EXPECT_EQ(written, size);
  for (size_t i = size; i < sizeof dst; ++i) ASSERT_EQ(dst[i], 0xAB);
  // The capacity is large enough here, so only the null destination can be the reason for the
  // refusal.
  EXPECT_FALSE(p.export_to_buffer(nullptr, sizeof dst, &written));

  // A width outside 1 to 1,000,000, more than 256 entries, or an inconsistent step.
  Pipeline wide = p;
  // The width is held both by the pipeline and by each state, and the two are changed together so
  // that they still agree with one another.
  wide.n_features = 2000000;
  for (auto& s : wide.states) s.n_features = 2000000;
  EXPECT_FALSE(wide.serialized_size(&size));
  Pipeline many;
  // The fit accepts 257 steps; the limit belongs to the buffer format alone. Dropping one step
  // below gives 256, the largest count that can be exported.
  many.entries.assign(257, {QMX_OPERATOR_IDENTITY, {}});
  ASSERT_EQ(many.fit(&ctx, f64_view(X, 3, 12), nullptr), QMX_STATUS_OK);
  EXPECT_FALSE(many.serialized_size(&size));
  many.entries.pop_back();
  // The matching state has to go as well, because the two vectors are read in parallel.
  many.states.pop_back();
  EXPECT_TRUE(many.serialized_size(&size));
  Pipeline inconsistent = p;
  // Centering does not scale, so its scales must be exactly 1. The export holds the state to the
  // same rule as the import, which refuses a center record with a 2.0 scale.
  inconsistent.states[0].array1[3] = 2.0;
  EXPECT_FALSE(inconsistent.serialized_size(&size));
}

TEST(PipelineBuffer, EveryFlippedByteFailsTheChecksum) {
  const std::vector<double> X = spectra(4, 8);
  auto p = make_pipeline({{QMX_OPERATOR_AUTOSCALE, {}}, {QMX_OPERATOR_DETREND, {2}}});
  qmx::core::Context ctx;
  ASSERT_EQ(p.fit(&ctx, f64_view(X, 4, 8), nullptr), QMX_STATUS_OK);
  const Bytes good = export_bytes(p);
  // The loop starts after the four magic bytes, which have a message of their own. It runs through
  // the version, ABI, width and count fields and still expects the checksum message, so the
  // checksum has to be verified before those fields are judged. The last eight turns damage the
  // stored checksum itself.
  for (size_t i = 4; i < good.size(); ++i) {
    Bytes b = good;
    // One changed byte cannot go unnoticed: in FNV-1a each step is an xor followed by a
    // multiplication by an odd number, which is reversible modulo 2^64, so two different running
    // values never meet again over equal bytes.
    b[i] ^= 0x20;
    const Imported r = import(b);
    ASSERT_EQ(r.status, QMX_STATUS_CORRUPT_BUFFER) << "byte " << i;
    ASSERT_EQ(r.message, "QMXP checksum is invalid") << "byte " << i;
  }
}

TEST(PipelineBuffer, ImportRefusals) {
  const Record identity{0, {}, {}, {}, {}};
  const Record snv{4, {}, {}, {}, {}};
  const std::vector<double> four = {1, 2, 3, 4};
  const std::vector<double> ones = {1, 1, 1, 1};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* kLength = "QMXP payload length is invalid or exceeds limit";
  const char* kMagic = "QMXP magic is invalid";
  const char* kVersion = "QMXP format or writer ABI is incompatible";
  const char* kDims = "QMXP dimensions or operator count are invalid";
  const char* kKind = "QMXP operator kind is unsupported";
  const char* kContract = "QMXP operator state or parameter contract is invalid";
  const char* kTrailing = "QMXP payload has trailing or truncated operator data";
  // Values no fit leaves name their list and operator.
  const auto named = [&](const char* list, int op, const char* why) {
    return std::string(kContract) + ": '" + list + "' of operator " + std::to_string(op) + " " + why;
  };
  // These strings must stay alive as long as the case table, which keeps only pointers into them
  // through c_str().
  const std::string nan_param = named("params", 0, "is not finite");
  const std::string inf_mean = named("array0", 0, "is not finite");
  const std::string inf_loading = named("array2", 1, "is not finite");
  // A fit's scale is 1, a deviation sqrt(v) of a positive double or its square root: at
  // least 2^-537.
  const char* kScaleWhy = "holds a scale below the smallest a fit leaves (2^-537)";
  const std::string low_scale = named("array1", 0, kScaleWhy);
  // Operator 1, because the case puts an SNV record in front of the Pareto step. The position
  // counts all steps, not just those with scales.
  const std::string negative_scale = named("array1", 1, kScaleWhy);
  const double min_normal = std::numeric_limits<double>::min();
  const double subnormal = std::numeric_limits<double>::denorm_min();
  // The double directly below the bound. Together with the accepted case at 2^-537 it pins the
  // limit to a single step. The bound is the square root of 2^-1074, the smallest positive double,
  // and lies far above the smallest normal, 2^-1022, which is why that one is refused too.
  const double below_smallest = std::nextafter(0x1p-537, 0.0);
  // A well-formed Savitzky-Golay step whose degree this build's weight routine does not serve
  // at its window is refused as parameters, with the shared check's message; damage anywhere
  // in such a buffer still answers 14.
  const auto reach_message = [](int32_t window, int32_t degree) {
    qmx::core::Context ctx;
    EXPECT_EQ(qmx::numerics::check_savgol_degree(&ctx, "", window, degree), QMX_STATUS_INVALID_ARGUMENT);
    return std::string(ctx.error);
  };
  const std::string reach_27_26 = reach_message(27, 26);
  // The case with two refused steps can only show that the first one is reported if the two
  // messages differ.
  ASSERT_NE(reach_27_26, reach_message(29, 28));
  const char* kReach = reach_27_26.c_str();
  const Header w30{1, 2, 17, 0, 30};
  // The state repeats the window and degree, then holds 0 and 1 where a derivative step holds its
  // third and fourth parameters. Width 30 leaves room for the window of 27, so the degree is the
  // only thing to object to.
  const Record smooth_26{8, {27, 26}, {}, {27, 26, 0, 1}, {}};

  Bytes bad_magic = encode({}, {identity});
  bad_magic[3] = 'Q';
  // Without a new checksum the refusal could come from the damaged sum rather than from the magic.
  reseal(bad_magic);
  Bytes short_buffer = encode({}, {identity});
  // 39 bytes is one less than a header and a checksum take together, 32 + 8.
  short_buffer.erase(short_buffer.begin() + 39, short_buffer.end());
  // A count field announcing more values than the bytes left.
  Bytes truncated_list = encode({}, {{1, {}, four, ones, {}}});
  // The 16 bytes removed are the checksum (8), the count of the empty array2 (4) and half of the
  // last scale (4). array1 still announces 4 values, 32 bytes, while only 28 are left.
  truncated_list.erase(truncated_list.end() - 16, truncated_list.end());
  seal(truncated_list);

  // Several buffers have more than one defect and fix which one is reported. 257 operators with a
  // single record answers for the count, before any record is read. Two declared operators with
  // one present answers for the kind, because the payload ends where the second kind should be. An
  // unserved degree comes last: a later bad record or an extra byte takes precedence over it.
  struct Case {
    const char* name;
    // Some cases come in pairs around a width limit. The default window of 11 is accepted on 20
    // columns and refused on 10, ASLS is accepted on 3 columns and refused on 2, and on 4 columns
    // a wavelet step may have 2 levels but not 3.
    Bytes bytes;
    qmx_status_t status;
    // The state must agree with the parameters of its entry. Empty smoothing parameters mean
    // window 11 and degree 3, so a recorded 13 is refused; 11.0000000000001 matches a recorded 11;
    // an EMSC entry of degree 1 with a recorded 2 is refused. Successful cases expect an empty
    // message.
    const char* message;
  } cases[] = {
      {"smallest valid buffer", encode({}, {identity}), QMX_STATUS_OK, ""},
      {"39 bytes", short_buffer, QMX_STATUS_CORRUPT_BUFFER, kLength},
      {"magic", bad_magic, QMX_STATUS_CORRUPT_BUFFER, kMagic},
      {"format version 2", encode({2, 2, 17, 0, 4}, {identity}), QMX_STATUS_VERSION_INCOMPATIBLE, kVersion},
      {"ABI major 3", encode({1, 3, 17, 0, 4}, {identity}), QMX_STATUS_VERSION_INCOMPATIBLE, kVersion},
      {"ABI minor 18", encode({1, 2, 18, 0, 4}, {identity}), QMX_STATUS_VERSION_INCOMPATIBLE, kVersion},
      {"ABI minor 16", encode({1, 2, 16, 0, 4}, {identity}), QMX_STATUS_OK, ""},
      {"ABI patch 7", encode({1, 2, 17, 7, 4}, {identity}), QMX_STATUS_OK, ""},
      {"width 0", encode({1, 2, 17, 0, 0}, {identity}), QMX_STATUS_CORRUPT_BUFFER, kDims},
      {"width -1", encode({1, 2, 17, 0, -1}, {identity}), QMX_STATUS_CORRUPT_BUFFER, kDims},
      {"width 1,000,001", encode({1, 2, 17, 0, 1000001}, {identity}), QMX_STATUS_CORRUPT_BUFFER, kDims},
      {"width 1,000,000", encode({1, 2, 17, 0, 1000000}, {identity}), QMX_STATUS_OK, ""},
      {"no operators", encode({1, 2, 17, 0, 4, 0}, {}), QMX_STATUS_CORRUPT_BUFFER, kDims},
      {"257 operators", encode({1, 2, 17, 0, 4, 257}, {identity}), QMX_STATUS_CORRUPT_BUFFER, kDims},
      {"declares 2, holds 1", encode({1, 2, 17, 0, 4, 2}, {identity}), QMX_STATUS_CORRUPT_BUFFER, kKind},
      {"kind 15", encode({}, {{15, {}, {}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER, kKind},
      {"kind -1", encode({}, {{0xFFFFFFFFu, {}, {}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER, kKind},
      {"one extra byte", encode({}, {identity}, 1), QMX_STATUS_CORRUPT_BUFFER, kTrailing},
      {"extra bytes after two records", encode({}, {identity, snv}, 3), QMX_STATUS_CORRUPT_BUFFER, kTrailing},
      {"truncated list", truncated_list, QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"autoscale with a zero scale", encode({}, {{2, {}, four, {1, 0, 1, 1}, {}}}), QMX_STATUS_CORRUPT_BUFFER,
       low_scale.c_str()},
      {"autoscale with a subnormal scale", encode({}, {{2, {}, four, {1, 1, subnormal, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, low_scale.c_str()},
      {"Pareto with a scale just below the normals", encode({}, {{3, {}, four, {min_normal / 2, 1, 1, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, low_scale.c_str()},
      {"autoscale with the smallest normal scale", encode({}, {{2, {}, four, {1, min_normal, 1, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, low_scale.c_str()},
      {"autoscale with a scale just below 2^-537", encode({}, {{2, {}, four, {1, below_smallest, 1, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, low_scale.c_str()},
      {"Pareto after SNV with a negative scale", encode({}, {snv, {3, {}, four, {1, 1, 1, -2}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, negative_scale.c_str()},
      {"autoscale with the smallest fitted scale, 2^-537", encode({}, {{2, {}, four, {1, 0x1p-537, 1, 1}, {}}}),
       QMX_STATUS_OK, ""},
      {"autoscale", encode({}, {{2, {}, four, {1, 0.5, 1, 1}, {}}}), QMX_STATUS_OK, ""},
      {"center with a 2.0 scale", encode({}, {{1, {}, four, {1, 2, 1, 1}, {}}}), QMX_STATUS_CORRUPT_BUFFER,
       kContract},
      {"center", encode({}, {{1, {}, four, ones, {}}}), QMX_STATUS_OK, ""},
      {"center without its means", encode({}, {{1, {}, {}, ones, {}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"smoothing defaults recorded as window 13",
       encode({1, 2, 17, 0, 20}, {{8, {}, {}, {13, 3, 0, 1}, {}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"smoothing defaults", encode({1, 2, 17, 0, 20}, {{8, {}, {}, {11, 3, 0, 1}, {}}}), QMX_STATUS_OK, ""},
      {"smoothing [11.0000000000001, 3]",
       encode({1, 2, 17, 0, 20}, {{8, {11.0000000000001, 3}, {}, {11, 3, 0, 1}, {}}}), QMX_STATUS_OK, ""},
      {"smoothing wider than the width", encode({1, 2, 17, 0, 10}, {{8, {}, {}, {11, 3, 0, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"smoothing [10, 3]", encode({1, 2, 17, 0, 20}, {{8, {10, 3}, {}, {10, 3, 0, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"five parameters", encode({}, {{11, {1, 0.1, 2, 3, 4}, {}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"SNV with a parameter", encode({}, {{4, {1}, {}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"identity with a list", encode({}, {{0, {}, {}, {}, {1}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"means longer than the width", encode({}, {{5, {}, {1, 2, 3, 4, 5}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER,
       kContract},
      {"NaN parameter", encode({}, {{7, {nan}, {}, {1}, {}}}), QMX_STATUS_CORRUPT_BUFFER, nan_param.c_str()},
      {"infinite mean", encode({}, {{5, {}, {1, inf, 3, 4}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER, inf_mean.c_str()},
      {"OSC after identity with an infinite loading", encode({}, {identity, {12, {}, four, four, {1, 1, -inf, 1}}}),
       QMX_STATUS_CORRUPT_BUFFER, inf_loading.c_str()},
      {"MSC on one column", encode({1, 2, 17, 0, 1}, {{5, {}, {1}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"ASLS on two columns", encode({1, 2, 17, 0, 2}, {{11, {}, {}, {1e5, 0.001, 10}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"ASLS", encode({1, 2, 17, 0, 3}, {{11, {}, {}, {1e5, 0.001, 10}, {}}}), QMX_STATUS_OK, ""},
      {"EMSC degree recorded unlike its entry", encode({}, {{6, {1}, four, {2}, {}}}), QMX_STATUS_CORRUPT_BUFFER,
       kContract},
      {"EMSC", encode({}, {{6, {1}, four, {1}, {}}}), QMX_STATUS_OK, ""},
      {"wavelet 3 levels on 4 columns", encode({}, {{14, {3, 0}, {}, {3, 0}, {}}}), QMX_STATUS_CORRUPT_BUFFER,
       kContract},
      {"wavelet 2 levels on 4 columns", encode({}, {{14, {2, 0}, {}, {2, 0}, {}}}), QMX_STATUS_OK, ""},
      {"wavelet 1 level on 1 column", encode({1, 2, 17, 0, 1}, {{14, {}, {}, {1, 0}, {}}}), QMX_STATUS_CORRUPT_BUFFER,
       kContract},
      {"wavelet 0 levels on 1 column", encode({1, 2, 17, 0, 1}, {{14, {0, 0}, {}, {0, 0}, {}}}), QMX_STATUS_OK, ""},
      {"OSC without its loading", encode({}, {{12, {}, four, four, {}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"OSC", encode({}, {{12, {}, four, four, four}}), QMX_STATUS_OK, ""},
      {"EPO", encode({}, {{13, {10, 1e-3}, four, four, {}}}), QMX_STATUS_OK, ""},
      {"EPO with bad tol", encode({}, {{13, {10, 0}, four, four, {}}}), QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"smoothing [27, 25]", encode(w30, {{8, {27, 25}, {}, {27, 25, 0, 1}, {}}}), QMX_STATUS_OK, ""},
      {"smoothing [27, 26]", encode(w30, {smooth_26}), QMX_STATUS_INVALID_ARGUMENT, kReach},
      {"derivative [27, 26, 2, 0.5]", encode(w30, {{9, {27, 26, 2, 0.5}, {}, {27, 26, 2, 0.5}, {}}}),
       QMX_STATUS_INVALID_ARGUMENT, kReach},
      {"SNV, then smoothing [27, 26]", encode(w30, {snv, smooth_26}), QMX_STATUS_INVALID_ARGUMENT, kReach},
      {"the first of two refused steps", encode(w30, {smooth_26, {8, {29, 28}, {}, {29, 28, 0, 1}, {}}}),
       QMX_STATUS_INVALID_ARGUMENT, kReach},
      {"smoothing [27, 26] on 20 columns", encode({1, 2, 17, 0, 20}, {smooth_26}), QMX_STATUS_CORRUPT_BUFFER,
       kContract},
      {"smoothing [27, 26] recorded as degree 25", encode(w30, {{8, {27, 26}, {}, {27, 25, 0, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"smoothing [28, 26]: an even window", encode(w30, {{8, {28, 26}, {}, {28, 26, 0, 1}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"smoothing [27, 26], then a damaged record", encode(w30, {smooth_26, {1, {}, {}, {}, {}}}),
       QMX_STATUS_CORRUPT_BUFFER, kContract},
      {"smoothing [27, 26], then kind 15", encode(w30, {smooth_26, {15, {}, {}, {}, {}}}), QMX_STATUS_CORRUPT_BUFFER,
       kKind},
      {"smoothing [27, 26] and one extra byte", encode(w30, {smooth_26}, 1), QMX_STATUS_CORRUPT_BUFFER, kTrailing},
  };
  // One context serves all cases, so a valid buffer that follows a refused one also shows that
  // success clears the previous message.
  qmx_context_s* capi_ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&capi_ctx), QMX_STATUS_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Imported r = import(c.bytes);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.pipeline.fitted, c.status == QMX_STATUS_OK);
    // The exported call answers the same and creates nothing on failure.
    qmx_pipeline_s* out = nullptr;
    EXPECT_EQ(qmx_pipeline_import_from_buffer(capi_ctx, c.bytes.data(), c.bytes.size(), &out), c.status);
    EXPECT_STREQ(qmx_context_last_error(capi_ctx), c.message);
    EXPECT_EQ(out != nullptr, c.status == QMX_STATUS_OK);
    qmx_pipeline_destroy(out);
    if (c.status == QMX_STATUS_OK) {
      // Re-exported with this writer's header; the records are the same bytes.
      const Bytes again = export_bytes(r.pipeline);
      // This has to be an assertion: the comparison below takes its length from the first buffer
      // alone and would run past the second if that were shorter.
      ASSERT_EQ(again.size(), c.bytes.size());
      // The first 20 bytes are the magic, the format version and the writer's ABI. A buffer from
      // minor 16 comes back as 17, which changes the checksum too, so both ends are left out. The
      // comparison covers the width, the count and the records.
      EXPECT_TRUE(std::equal(again.begin() + 20, again.end() - 8, c.bytes.begin() + 20));
    }
  }
  qmx_context_destroy(capi_ctx);
  // The length is refused before anything is read.
  Pipeline target;
  qmx::core::Context ctx;
  const Bytes one = encode({}, {identity});
  // The limit is 64 MiB, 67,108,864 bytes, and this is one more. The vector really holds 60 bytes,
  // so the call is only valid because the length is refused before the data is touched.
  EXPECT_EQ(Pipeline::import_from_buffer(&ctx, one.data(), 67108865, target), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_STREQ(ctx.error, kLength);
  // 60 is a plausible length, that of a single record without values, so the null pointer is the
  // only thing wrong.
  EXPECT_EQ(Pipeline::import_from_buffer(&ctx, nullptr, 60, target), QMX_STATUS_NULL_POINTER);
}

// Finite in, finite out for an imported pipeline: a buffer whose values no fit leaves but
// which the decoder cannot tell imports, and its transform then answers 7 naming the first
// value that would not be finite as the output holds it, leaving the output as it was.
TEST(PipelineBuffer, TransformOfAnImportedStateRefusesNonFiniteOutput) {
  constexpr int64_t kRows = 3, kCols = 4;
  const std::vector<double> X = spectra(kRows, kCols);  // values between 0 and 3
  // (x + 1e160) / 2^-537 passes the largest double.
  const std::vector<double> means = {0, -1e160, 0, 0};
  const std::vector<double> ones = {1, 1, 1, 1};
  struct Case {
    const char* name;
    Record record;
    // The same record can pass or fail by output type. With a mean of -1e39 the result is about
    // 1e39, which a double holds but a float, ending near 3.4e38, does not.
    qmx_dtype_t out_dtype;
    // The column names the one place that overflows. In the OSC case the score is about 1e300
    // times the value in column 1 and still finite; only the loading of 1e300 in column 3 takes it
    // beyond the range, while the zero loadings leave the other columns as they were.
    const char* message;  // null: transforms with 0
  } cases[] = {
      {"the smallest fitted scale", {2, {}, means, {1, 0x1p-537, 1, 1}, {}}, QMX_DTYPE_F64,
       "pipeline wrote a non-finite value at row 0, column 1 from finite input"},
      {"a mean beyond the float range, into doubles", {1, {}, {0, 0, -1e39, 0}, ones, {}}, QMX_DTYPE_F64, nullptr},
      {"a mean beyond the float range, into floats", {1, {}, {0, 0, -1e39, 0}, ones, {}}, QMX_DTYPE_F32,
       "pipeline wrote a non-finite value at row 0, column 2 from finite input"},
      {"an OSC weight of 1e300", {12, {}, {0, 0, 0, 0}, {0, 1e300, 0, 0}, {0, 0, 0, 1e300}}, QMX_DTYPE_F64,
       "pipeline wrote a non-finite value at row 0, column 3 from finite input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = encode({1, 2, 17, 0, kCols}, {c.record});
    qmx_context_s* ctx = nullptr;
    ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
    qmx_pipeline_s* p = nullptr;
    ASSERT_EQ(qmx_pipeline_import_from_buffer(ctx, b.data(), b.size(), &p), QMX_STATUS_OK)
        << qmx_context_last_error(ctx);
    const qmx_matrix_view_t xv = f64_view(X, kRows, kCols);
    // The fill of -1 makes any write visible. After a refusal the whole matrix must still hold it,
    // including the places before the offending column.
    std::vector<double> out64(X.size(), -1.0);
    std::vector<float> out32(X.size(), -1.0f);
    const qmx_matrix_view_t ov = c.out_dtype == QMX_DTYPE_F64
                                     ? f64_view(out64, kRows, kCols)
                                     : qmx_matrix_view_t{out32.data(), kRows, kCols, kCols, 1, QMX_DTYPE_F32, 0};
    const qmx_status_t status = qmx_pipeline_transform(ctx, p, &xv, &ov);
    if (c.message == nullptr) {
      EXPECT_EQ(status, QMX_STATUS_OK);
      for (double v : out64) EXPECT_TRUE(std::isfinite(v));
    } else {
      EXPECT_EQ(status, QMX_STATUS_NUMERICAL_FAILURE);
      EXPECT_STREQ(qmx_context_last_error(ctx), c.message);
      EXPECT_EQ(out64, std::vector<double>(X.size(), -1.0));
      EXPECT_EQ(out32, std::vector<float>(X.size(), -1.0f));
      // The allocating form answers the same and hands out nothing.
      qmx_array_s* array = reinterpret_cast<qmx_array_s*>(p);
      // The allocating form returns doubles, so the case that fails only as floats succeeds here.
      EXPECT_EQ(qmx_pipeline_transform_alloc(ctx, p, &xv, &array),
                c.out_dtype == QMX_DTYPE_F64 ? QMX_STATUS_NUMERICAL_FAILURE : QMX_STATUS_OK);
      qmx_array_free(array);
    }
    qmx_pipeline_destroy(p);
    qmx_context_destroy(ctx);
  }
}

// Every value of the fitted states of every kind, replaced in turn by extreme doubles: the
// import refuses (14, or 1 for a Savitzky-Golay degree this build does not serve), or the
// transform of finite data answers 0 with finite values only, or it fails and leaves the
// output as it was.
TEST(PipelineBuffer, ExtremeStateValuesNeverTransformToNonFiniteWithZero) {
  constexpr int64_t kRows = 6, kCols = 8;
  const std::vector<double> X = spectra(kRows, kCols);
  const std::vector<double> Y = spectra(kRows, 1, 5);
  const std::vector<double> probe = spectra(2, kCols, 9);
  // All of these are finite, so the decoder's check for NaN and infinity never settles a case.
  // What remains is the contract of each step, such as a scale of 0.0 below 2^-537, or the check
  // on the transform's output.
  const double extremes[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                             1e300, -1e300, 1e-300, std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(), 0.0, -0.0};
  // These counters show that the loops reach both outcomes. Without them the test would also pass
  // if every altered buffer were imported and transformed normally.
  int guarded = 0, refused = 0;
  for (int32_t kind = 0; kind <= 14; ++kind) {
    Pipeline fitted;
    // SNV stands in front, so the altered step is always operator 1 and works on the output of
    // another step.
    fitted.entries = {{QMX_OPERATOR_SNV, {}}, {kind, {}}};
    // The default window of 11 does not fit into 8 columns, so both Savitzky-Golay kinds get a
    // window of 5.
    if (kind == QMX_OPERATOR_SAVGOL_SMOOTH) fitted.entries[1].params = {5, 2};
    if (kind == QMX_OPERATOR_SAVGOL_DERIVATIVE) fitted.entries[1].params = {5, 2, 1, 0.5};
    qmx::core::Context ctx;
    const auto yv = f64_view(Y, kRows, 1);
    ASSERT_EQ(fitted.fit(&ctx, f64_view(X, kRows, kCols), &yv), QMX_STATUS_OK) << kind << ctx.error;
    std::vector<Record> records;
    for (size_t i = 0; i < fitted.entries.size(); ++i) {
      records.push_back({static_cast<uint32_t>(fitted.entries[i].kind), fitted.entries[i].params,
                         fitted.states[i].array0, fitted.states[i].array1, fitted.states[i].array2});
    }
    // A reference into the vector, so records must not grow while it is in use. Changes made
    // through it reach the next encode call directly.
    Record& r = records[1];
    for (std::vector<double>* list : {&r.params, &r.array0, &r.array1, &r.array2}) {
      for (double& value : *list) {
        // Exactly one value differs from the fitted state at a time. It is put back once all the
        // extremes have been tried, and the continue below stays inside that inner loop, so a
        // refusal does not skip the restore.
        const double kept = value;
        for (double extreme : extremes) {
          value = extreme;
          SCOPED_TRACE(testing::Message() << "kind " << kind << ", value " << kept << " -> " << extreme);
          const Imported imported = import(encode({1, 2, 17, 0, kCols}, records));
          if (imported.status != QMX_STATUS_OK) {
            ++refused;
            EXPECT_TRUE(imported.status == QMX_STATUS_CORRUPT_BUFFER || imported.status == QMX_STATUS_INVALID_ARGUMENT)
                << imported.status << " " << imported.message;
            continue;
          }
          std::vector<double> out(probe.size(), -1.0);
          const qmx_status_t status =
              imported.pipeline.transform(&ctx, f64_view(probe, 2, kCols), f64_view(out, 2, kCols));
          if (status == QMX_STATUS_OK) {
            for (double v : out) ASSERT_TRUE(std::isfinite(v));
          } else {
            EXPECT_EQ(out, std::vector<double>(probe.size(), -1.0));
            // Only failures of the output check are counted. A step that gives up for a reason of
            // its own must still leave the output alone but adds to neither counter.
            guarded += std::string(ctx.error).starts_with("pipeline wrote a non-finite value") ? 1 : 0;
          }
        }
        value = kept;
      }
    }
  }
  // Both mends are reached: the decoder's refusals and the transform's guard.
  EXPECT_GT(refused, 0);
  EXPECT_GT(guarded, 0);
}

TEST(PipelineBuffer, FailedImportLeavesTheTargetAsItWas) {
  const std::vector<double> X = spectra(4, 6);
  auto target = make_pipeline({{QMX_OPERATOR_MSC, {}}});
  qmx::core::Context ctx;
  ASSERT_EQ(target.fit(&ctx, f64_view(X, 4, 6), nullptr), QMX_STATUS_OK);
  const Pipeline before = target;
  // The first record is valid and only the second has an unknown kind, so the import fails after
  // part of the pipeline has been decoded. The width differs too, 4 against the target's 6, so a
  // header stored too early would show.
  const Bytes bad = encode({}, {{0, {}, {}, {}, {}}, {15, {}, {}, {}, {}}});
  EXPECT_EQ(Pipeline::import_from_buffer(&ctx, bad.data(), bad.size(), target), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_TRUE(target.fitted);
  EXPECT_EQ(target.n_features, before.n_features);
  // Comparing the exports covers the entries and the fitted values in one go, beyond the two
  // fields checked above.
  EXPECT_EQ(export_bytes(target), export_bytes(before));
  // A good import replaces everything.
  const Bytes good = encode({}, {{0, {}, {}, {}, {}}});
  EXPECT_EQ(Pipeline::import_from_buffer(&ctx, good.data(), good.size(), target), QMX_STATUS_OK);
  // The width now comes from the buffer, 4 by default in Header, and no longer from the 6 columns
  // the target was fitted on.
  EXPECT_EQ(target.n_features, 4);
  ASSERT_EQ(target.entries.size(), 1u);
  EXPECT_EQ(target.entries[0].kind, QMX_OPERATOR_IDENTITY);
}

}  // namespace
