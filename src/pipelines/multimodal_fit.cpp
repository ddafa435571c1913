// Multimodal sources: decoding the caller's strided tensors, fitting the encoders and the
// categorical vocabularies, weighted early fusion, and the transactional fit with the Ridge head.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pipelines/multimodal.hpp"

namespace qmx::multimodal {

// Decodes the caller's strided source tensors, encodes each source, and joins the weighted results
// into one matrix for a head. input() turns one view into dense doubles, plus text cells for a
// mixed source. fit_encoders runs it per source to learn vocabularies and encoders and to add up
// fused_width; features runs it again and lays the encoded blocks side by side in source order.
// fit_encoders must therefore come first, and views must follow the order of the recipe's sources.
// fit does all this on a candidate and replaces the pipeline's state only at the end.
static_assert(sizeof(qmx_multimodal_source_view_v1_t) == 112);

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Total text bytes in one view, 64 MiB; a single cell is further held to kCellLimit.
constexpr uint64_t kCategoricalBytesLimit = uint64_t{1} << 26;

bool same_text(const char* text, const std::string& expected) {
  return text != nullptr && std::strcmp(text, expected.c_str()) == 0;
}

// The view has one dimension more than the recipe, the leading row count: a recipe shape {3, 4}
// needs ndims 3. The other extents are compared later, in input(). The schema is compared by
// length and bytes, so it needs no terminator.
bool identity_matches(const Source& s, const qmx_multimodal_source_view_v1_t& v) {
  if (v.struct_size < sizeof(qmx_multimodal_source_view_v1_t)) return false;
  if (v.ndims != static_cast<int64_t>(s.shape.size()) + 1 || v.shape == nullptr || v.strides == nullptr ||
      v.shape[0] < 0) {
    return false;
  }
  if (!same_text(v.name, s.name) || !same_text(v.layout, s.layout) || !same_text(v.dtype, s.dtype)) return false;
  return v.schema_len == s.schema.size() && v.schema != nullptr &&
         std::memcmp(v.schema, s.schema.data(), s.schema.size()) == 0;
}

// Copies rows * width elements into dense row-major doubles and stops with false at the first NaN
// or infinity, leaving values partly filled. Strides count elements, not bytes. The caller must
// have checked that width equals the product of the extents after the first and that the strides
// stay in range; input() does both.
template <class T>
bool read_values(const qmx_multimodal_source_view_v1_t& v, int64_t rows, int64_t width, int dims, double* values) {
  const T* data = static_cast<const T*>(v.data);
  // Odometer over the row's dimensions 1..dims-1, last index fastest.
  std::vector<int64_t> index(static_cast<size_t>(dims), 0);
  // With one dimension each row is a single element, so the inner run is 1 and its stride is
  // unused. Otherwise inner must be positive and divide width, or the loop over j would not end
  // exactly at the row's end.
  const int64_t inner = dims > 1 ? v.shape[dims - 1] : 1;
  const int64_t inner_stride = dims > 1 ? v.strides[dims - 1] : 0;
  for (int64_t r = 0; r < rows; ++r) {
    std::fill(index.begin(), index.end(), 0);
    double* row = values + r * width;
    for (int64_t j = 0; j < width; j += inner) {
      // Row start plus the middle dimensions; the last one is added in the inner loop. For shape
      // {n, 3, 4} with strides {12, 4, 1}, row 1 and index[1] = 2 give 12 + 8 = 20.
      int64_t offset = r * v.strides[0];
      for (int d = 1; d < dims - 1; ++d) offset += index[d] * v.strides[d];
      for (int64_t i = 0; i < inner; ++i) {
        const double x = static_cast<double>(data[offset + i * inner_stride]);
        if (!std::isfinite(x)) return false;
        row[j + i] = x;
      }
      // Carries like a counter: for shape {n, 2, 3, 4}, index[2] runs 0, 1, 2, then returns to 0
      // while index[1] steps to 1.
      for (int d = dims - 2; d >= 1; --d) {
        if (++index[d] < v.shape[d]) break;
        index[d] = 0;
      }
    }
  }
  return true;
}

// Cell j spans bytes offsets[j] up to offsets[j + 1], so offsets must hold rows + 1 entries. Bytes
// "abc" with offsets {0, 1, 3} give "a" and "bc". Cells are appended, so the vector must arrive
// empty, as input() ensures.
qmx_status_t read_cells(Context* ctx, const qmx_multimodal_source_view_v1_t& v, int64_t rows,
                        std::vector<std::string>& cells) {
  constexpr const char* kOffsets = "invalid categorical UTF-8 offsets";
  const uint64_t length = v.categorical_bytes_len;
  if (length > kCategoricalBytesLimit || v.categorical_offsets == nullptr ||
      (length != 0 && v.categorical_bytes == nullptr)) {
    return fail(ctx, 1, kOffsets);
  }
  const uint64_t* offsets = v.categorical_offsets;
  // With zero rows both tests read the same entry, so the text must then be empty.
  if (offsets[0] != 0 || offsets[rows] != length) return fail(ctx, 1, kOffsets);
  cells.reserve(static_cast<size_t>(rows));
  for (int64_t j = 0; j < rows; ++j) {
    const uint64_t begin = offsets[j];
    const uint64_t end = offsets[j + 1];
    // The order matters: end < begin is ruled out first, so the unsigned subtraction can't wrap,
    // and end > length is ruled out before utf8 reads the bytes.
    if (end < begin || end > length || end - begin > kCellLimit ||
        !utf8(v.categorical_bytes + begin, end - begin)) {
      return fail(ctx, 1, "invalid categorical UTF-8 cell");
    }
    // A null byte pointer is accepted when the total length is zero; each cell is then an empty
    // string, built without touching the pointer.
    cells.emplace_back(v.categorical_bytes == nullptr ? "" : std::string(v.categorical_bytes + begin, end - begin));
  }
  return QMX_STATUS_OK;
}

// The view type holds a mutable pointer, so const is cast away; features also uses these views as
// transform outputs. The row stride is at least 1 even with no columns.
qmx_matrix_view_t rowmajor(const double* data, int64_t rows, int64_t cols) {
  return qmx_matrix_view_t{const_cast<double*>(data), rows, cols, std::max<int64_t>(cols, 1), 1, QMX_DTYPE_F64, 0};
}

// Stores only the pointer, so X must outlive the record. Encoders are fitted with no target; fit()
// adds y for the head.
qmx_fit_inputs_v1_t fit_record(const qmx_matrix_view_t* X) {
  qmx_fit_inputs_v1_t in{};
  in.struct_size = sizeof(qmx_fit_inputs_v1_t);
  in.X = X;
  return in;
}

bool is_mixed(const Source& s) { return s.encoder_kind == QMX_MULTIMODAL_ENCODER_MIXED_COLUMNS; }

}  // namespace

// Checks one view against its source and decodes it. On success values holds rows * width doubles
// and cells is filled only for a mixed source; zero rows are accepted. On failure rows is
// untouched, but values and cells may hold partial results. A view that doesn't match the recipe
// gives 3, bad content or size gives 1.
qmx_status_t input(Context* ctx, const Source& source, const qmx_multimodal_source_view_v1_t& view,
                   std::vector<double>& values, std::vector<std::string>& cells, int64_t& rows) {
  cells.clear();
  if (!identity_matches(source, view)) return fail(ctx, 3, "multimodal source identity, dtype, shape or order mismatch");
  for (size_t i = 0; i < source.shape.size(); ++i) {
    if (view.shape[i + 1] != source.shape[i]) return fail(ctx, 3, "multimodal raw shape mismatch");
  }
  constexpr const char* kOversized = "invalid or oversized multimodal numeric tensor";
  const int64_t n = view.shape[0];
  // A mixed source keeps width 1, since it supplies a single numeric value per row.
  int64_t width = 1;
  if (!is_mixed(source)) {
    for (const int64_t extent : source.shape) {
      // Dividing the limit avoids overflow in the product. With a limit of 1048576, {1024, 1024}
      // just passes, while {1024, 1025} fails because 1025 > 1048576 / 1024.
      if (extent <= 0 || extent > kWidthLimit / width) return fail(ctx, 1, kOversized);
      width *= extent;
    }
  }
  if (n > kElementLimit / width || (view.data_dtype != QMX_DTYPE_F64 && view.data_dtype != QMX_DTYPE_F32) ||
      (n > 0 && view.data == nullptr)) {
    return fail(ctx, 1, kOversized);
  }
  // The dtype text already matched the recipe; this ties it to the element type actually read. A
  // source declared as anything but "float64" must deliver F32.
  if (!is_mixed(source) && (source.dtype == "float64") != (view.data_dtype == QMX_DTYPE_F64)) {
    return fail(ctx, 3, "multimodal numeric dtype mismatch");
  }
  // The largest element offset, summed without overflow, must address bytes within int64.
  const int dims = is_mixed(source) ? 1 : view.ndims;
  // Shape {3, 4} with strides {4, 1} reaches 4 * 2 + 1 * 3 = 11, the last of 12 elements.
  // Dimensions of extent 0 or 1 add nothing, so there a zero stride is accepted; with two or more
  // entries it would make them overlap and is refused.
  int64_t reach = 0;
  for (int d = 0; d < dims; ++d) {
    const int64_t stride = view.strides[d];
    if (stride < 0) return fail(ctx, 1, "invalid multimodal tensor strides");
    if (view.shape[d] >= 2) {
      if (stride == 0 || stride > (kInt64Max - reach) / (view.shape[d] - 1)) {
        return fail(ctx, 1, "invalid multimodal tensor strides");
      }
      reach += stride * (view.shape[d] - 1);
    }
  }
  const int64_t element_size = view.data_dtype == QMX_DTYPE_F64 ? 8 : 4;
  if (reach > kInt64Max / element_size) return fail(ctx, 1, "multimodal tensor byte strides overflow");

  values.assign(static_cast<size_t>(n * width), 0.0);
  const bool finite = view.data_dtype == QMX_DTYPE_F64 ? read_values<double>(view, n, width, dims, values.data())
                                                       : read_values<float>(view, n, width, dims, values.data());
  if (!finite) return fail(ctx, 1, "multimodal numeric source contains NaN or Inf");
  if (is_mixed(source)) {
    if (const qmx_status_t st = read_cells(ctx, view, n, cells); st != QMX_STATUS_OK) return st;
  } else if (view.categorical_bytes != nullptr || view.categorical_bytes_len != 0 ||
             view.categorical_offsets != nullptr) {
    return fail(ctx, 1, "numeric source unexpectedly contains categorical cells");
  }
  rows = n;
  return QMX_STATUS_OK;
}

// Expects a pipeline fresh from copy_recipe, because fused_width is added to, not reset. On
// failure the pipeline is left half fitted, which is why callers pass a candidate.
qmx_status_t fit_encoders(Context* ctx, Pipeline& pipeline, int32_t n_sources,
                          const qmx_multimodal_source_view_v1_t* views, int64_t n_rows) {
  if (views == nullptr || n_sources != static_cast<int64_t>(pipeline.sources.size())) {
    return fail(ctx, 3, "multimodal source count/order mismatch");
  }
  std::vector<double> values;
  std::vector<std::string> cells;
  int64_t first_rows = -1;
  for (int32_t i = 0; i < n_sources; ++i) {
    Source& source = pipeline.sources[static_cast<size_t>(i)];
    int64_t rows = 0;
    if (const qmx_status_t st = input(ctx, source, views[i], values, cells, rows); st != QMX_STATUS_OK) return st;
    if (first_rows < 0) first_rows = rows;
    // Refusing rows < 1 here also keeps the division below from dividing by zero.
    if (rows < 1 || rows != first_rows || rows != n_rows) return fail(ctx, 3, "multimodal fit row counts mismatch");
    const int64_t width = static_cast<int64_t>(values.size()) / rows;
    // Ten rows of width 6 allow at most 6 components; a single row is refused whatever the count.
    if (source.encoder_kind == QMX_MULTIMODAL_ENCODER_TENSOR_PCA &&
        (rows < 2 || source.n_components > std::min(rows, width))) {
      return fail(ctx, 1, "TensorPCA component count exceeds training rows/features");
    }
    if (is_mixed(source)) {
      // Sorted and free of duplicates because features searches it with lower_bound, and an
      // entry's position becomes its indicator column: cells {"b", "a", "b"} give "a" column 0 and
      // "b" column 1.
      std::vector<std::string> vocabulary = cells;
      std::sort(vocabulary.begin(), vocabulary.end());
      vocabulary.erase(std::unique(vocabulary.begin(), vocabulary.end()), vocabulary.end());
      if (vocabulary.empty() || vocabulary.size() > kVocabularyLimit) {
        return fail(ctx, 1, "categorical training vocabulary is oversized");
      }
      source.vocabulary = std::move(vocabulary);
    }
    if (const qmx_status_t st = new_estimator(ctx, &source, source.encoder, pipeline.alpha); st != QMX_STATUS_OK) {
      return st;
    }
    const qmx_matrix_view_t X = rowmajor(values.data(), rows, width);
    const qmx_fit_inputs_v1_t in = fit_record(&X);
    if (const qmx_status_t st = qmx_estimator_fit(ctx, source.encoder.get(), &in); st != QMX_STATUS_OK) return st;
    int64_t encoded = 0;
    if (const qmx_status_t st = qmx_estimator_transform_cols(source.encoder.get(), &encoded); st != QMX_STATUS_OK) {
      return st;
    }
    // A mixed source with 1 encoded column and 3 categories adds 4; for other sources the
    // vocabulary is empty and adds nothing.
    pipeline.fused_width += encoded + static_cast<int64_t>(source.vocabulary.size());
    if (pipeline.fused_width > kWidthLimit) return fail(ctx, 1, "multimodal fused width is oversized");
  }
  // Set before any head exists, because features refuses an unfitted pipeline and has to run to
  // produce the head's training matrix.
  pipeline.fitted = 1;
  return QMX_STATUS_OK;
}

// Encodes the views with the fitted encoders and writes a dense row-major rows * cols matrix. Zero
// rows are valid and give an empty matrix with cols still set. Both training and later calls must
// use the same source order, since it fixes the column positions.
qmx_status_t features(Context* ctx, const Pipeline& pipeline, int32_t n_sources,
                      const qmx_multimodal_source_view_v1_t* views, std::vector<double>& fused, int64_t& rows,
                      int64_t& cols) {
  if (!pipeline.fitted) return fail(ctx, 6, "multimodal pipeline is not fitted");
  if (views == nullptr || n_sources != static_cast<int64_t>(pipeline.sources.size())) {
    return fail(ctx, 3, "multimodal source count/order mismatch");
  }
  cols = pipeline.fused_width;
  // Blocks are kept apart until each source has been decoded, as the row count and widths must
  // agree before the fused matrix is allocated.
  std::vector<std::vector<double>> blocks(pipeline.sources.size());
  std::vector<int64_t> block_widths(pipeline.sources.size());
  std::vector<double> values;
  std::vector<std::string> cells;
  int64_t n = -1;
  for (int32_t i = 0; i < n_sources; ++i) {
    const Source& source = pipeline.sources[static_cast<size_t>(i)];
    int64_t source_rows = 0;
    if (const qmx_status_t st = input(ctx, source, views[i], values, cells, source_rows); st != QMX_STATUS_OK) {
      return st;
    }
    if (n < 0) n = source_rows;
    if (source_rows != n) return fail(ctx, 3, "multimodal sources have unequal row counts");
    int64_t encoded = 0;
    if (const qmx_status_t st = qmx_estimator_transform_cols(source.encoder.get(), &encoded); st != QMX_STATUS_OK) {
      return st;
    }
    const int64_t vocabulary = static_cast<int64_t>(source.vocabulary.size());
    const int64_t width = is_mixed(source) ? encoded + vocabulary : encoded;
    // Tested before the multiplications below; width <= 0 comes first so the division has a
    // positive divisor.
    if (width <= 0 || encoded <= 0 || n > kElementLimit / width) {
      return fail(ctx, 1, "multimodal encoded tensor is oversized");
    }
    block_widths[static_cast<size_t>(i)] = width;
    // The width is recorded before skipping, so the total below still matches cols, and the
    // division by n is never reached with zero.
    if (n == 0) continue;
    const int64_t in_width = static_cast<int64_t>(values.size()) / n;
    std::vector<double>& block = blocks[static_cast<size_t>(i)];
    block.assign(static_cast<size_t>(n * width), 0.0);
    const qmx_matrix_view_t X = rowmajor(values.data(), n, in_width);
    if (is_mixed(source)) {
      // The encoder writes a matrix narrower than the block, so it goes to a scratch buffer and is
      // copied row by row, leaving room for the indicators at the end of each row.
      std::vector<double> scaled(static_cast<size_t>(n * encoded));
      const qmx_matrix_view_t out = rowmajor(scaled.data(), n, encoded);
      if (const qmx_status_t st = qmx_estimator_transform(ctx, source.encoder.get(), &X, &out); st != QMX_STATUS_OK) {
        return st;
      }
      for (int64_t r = 0; r < n; ++r) {
        double* row = block.data() + r * width;
        std::copy_n(scaled.data() + r * encoded, encoded, row);
        // An unseen category leaves its indicator block at zero.
        const auto hit = std::lower_bound(source.vocabulary.begin(), source.vocabulary.end(), cells[r]);
        // With vocabulary {"a", "c"} and one encoded column, cell "c" sets row[2]. Cell "b" also
        // lands on "c" in the search, and the equality test keeps it from being counted as that
        // category.
        if (hit != source.vocabulary.end() && *hit == cells[r]) row[encoded + (hit - source.vocabulary.begin())] = 1.0;
      }
    } else {
      const qmx_matrix_view_t out = rowmajor(block.data(), n, width);
      if (const qmx_status_t st = qmx_estimator_transform(ctx, source.encoder.get(), &X, &out); st != QMX_STATUS_OK) {
        return st;
      }
    }
    // The weight scales the indicators as well, so a weight of 0.5 turns a 1 into 0.5. Testing
    // after the product catches both a non-finite encoder output and an overflow caused by the
    // weight.
    for (double& x : block) {
      x *= source.weight;
      if (!std::isfinite(x)) return fail(ctx, 1, "multimodal weighted feature is not finite");
    }
  }
  if (n < 0) n = 0;
  if (cols < 1 || n > kElementLimit / cols) return fail(ctx, 1, "multimodal fused tensor is oversized");
  // The copy below trusts cols as the row length, so widths that no longer add up to the fitted
  // value must stop here.
  int64_t total = 0;
  for (const int64_t w : block_widths) total += w;
  if (total != cols) return fail(ctx, 14, "multimodal fused state width mismatch");
  fused.assign(static_cast<size_t>(n * cols), 0.0);
  int64_t at = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int64_t w = block_widths[i];
    for (int64_t r = 0; r < n; ++r) {
      // Here at is the block's first column. With widths 3 and 4, cols is 7 and row 2 of the
      // second block starts at 2 * 7 + 3 = 17.
      std::copy_n(blocks[i].data() + r * w, w, fused.data() + r * cols + at);
    }
    at += w;
  }
  rows = n;
  return QMX_STATUS_OK;
}

// Clears fused_width and fitted as well as the head, since fit_encoders adds to the width it
// finds. Fields that a classifier adds are not copied.
void copy_recipe(const Pipeline& from, Pipeline& to) {
  to.sources.clear();
  to.sources.reserve(from.sources.size());
  for (const Source& s : from.sources) to.sources.push_back(s.recipe_copy());
  to.alpha = from.alpha;
  to.head.reset();
  to.fused_width = 0;
  to.fitted = 0;
}

// Leaves alpha alone, as the target already holds the recipe the candidate was copied from.
// Afterwards from has lost its sources and head and must not be used for features.
void take_fitted(Pipeline& from, Pipeline& to) {
  to.sources = std::move(from.sources);
  to.head = std::move(from.head);
  to.fused_width = from.fused_width;
  to.fitted = from.fitted;
}

// Fits encoders, fuses the same views, then fits the Ridge head on the result. y must have one
// column and as many rows as each source.
qmx_status_t fit(Context* ctx, Pipeline& pipeline, int32_t n_sources, const qmx_multimodal_source_view_v1_t* views,
                 const qmx_matrix_view_t* y) {
  if (views == nullptr || n_sources != static_cast<int64_t>(pipeline.sources.size())) {
    return fail(ctx, 3, "multimodal source count/order mismatch");
  }
  if (y == nullptr || y->cols != 1) return fail(ctx, 3, "multimodal profile requires one numeric target");
  Pipeline candidate;
  copy_recipe(pipeline, candidate);
  if (const qmx_status_t st = fit_encoders(ctx, candidate, n_sources, views, y->rows); st != QMX_STATUS_OK) return st;
  std::vector<double> fused;
  int64_t rows = 0;
  int64_t cols = 0;
  if (const qmx_status_t st = features(ctx, candidate, n_sources, views, fused, rows, cols); st != QMX_STATUS_OK) {
    return st;
  }
  // A null source requests the head instead of an encoder, with the recipe's alpha.
  if (const qmx_status_t st = new_estimator(ctx, nullptr, candidate.head, candidate.alpha); st != QMX_STATUS_OK) {
    return st;
  }
  const qmx_matrix_view_t X = rowmajor(fused.data(), rows, cols);
  qmx_fit_inputs_v1_t in = fit_record(&X);
  in.y = y;
  if (const qmx_status_t st = qmx_estimator_fit(ctx, candidate.head.get(), &in); st != QMX_STATUS_OK) return st;
  // Runs while the result is still the candidate, so a refusal leaves the pipeline's previous fit
  // in place.
  if (const qmx_status_t st = check_reimport(ctx, candidate, true); st != QMX_STATUS_OK) return st;
  take_fitted(candidate, pipeline);
  return QMX_STATUS_OK;
}

}  // namespace qmx::multimodal
