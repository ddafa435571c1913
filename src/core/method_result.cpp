/*
 * Stores named results and hands them to C callers as borrowed pointers and plain numbers.
 * Producers fill the maps of the container, matrices through a setter that keeps values and shape
 * in step, and the extern "C" readers look entries up by name or by position in name order.
 * Pointers given out lead into the container's own storage, so they hold only until that entry is
 * changed or the container is destroyed. Fold readers build on the int64 lookup: they combine four
 * named vectors, two of indices and two of offsets, into one train and test span per fold. A
 * reader that answers an error from its own checks leaves the caller's outputs as they were.
 */
#include "core/method_result.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/boundary.hpp"

// The size of values is not compared with rows * cols, so the caller must pass a shape that
// matches; readers report the recorded shape as it stands.
void qmx_method_result_s::set_double_matrix(const std::string& name, std::vector<double> values, int64_t rows,
                                            int64_t cols) {
  // Make both nodes before touching any value, so a failed insertion changes nothing.
  auto [matrix, inserted] = double_matrices.try_emplace(name);
  try {
    shapes.insert_or_assign(name, std::pair<int64_t, int64_t>{rows, cols});
  } catch (...) {
    // Only a node made by this call is removed. When the name already existed, its old matrix is
    // still intact, because the values are moved in last, and erasing it would lose the caller's
    // earlier result.
    if (inserted) double_matrices.erase(matrix);
    throw;
  }
  // Move assignment between vectors with the standard allocator does not throw, so nothing can
  // fail once both nodes are in place.
  matrix->second = std::move(values);
}

void qmx_method_result_s::set_double_matrix(const std::string& name, std::vector<double> values, int64_t cols) {
  set_double_matrix(name, std::move(values), 1, cols);
}

namespace qmx::core {

// The maps compare with std::less<>, so a string_view key is looked up without building a
// std::string. Nothing is allocated, which lets this be noexcept and lets the fold readers call it
// outside guarded. The pointer returned is into the map and owns nothing.
const std::vector<int64_t>* int64_array(const qmx_method_result_s* result, const char* name) noexcept {
  if (result == nullptr || name == nullptr) return nullptr;
  const auto it = result->int64_vectors.find(std::string_view(name));
  return it == result->int64_vectors.end() ? nullptr : &it->second;
}

// Counts share the scalar map with real-valued results, so the double is checked before it is
// converted. For example 12.0 gives 12, while 2.5 rounds to 3, differs from it and is refused. On
// refusal out keeps its previous value.
qmx_status_t read_int64_scalar(qmx_context_s* ctx, const qmx_method_result_s* result, const char* name,
                               int64_t& out) noexcept {
  const double* stored = nullptr;
  if (result != nullptr && name != nullptr) {
    const auto it = result->scalars.find(std::string_view(name));
    if (it != result->scalars.end()) stored = &it->second;
  }
  if (stored == nullptr) {
    set_error(ctx, "moment result missing required scalar");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  const double value = *stored;
  // 2^63 itself does not fit; the comparison is exact in double.
  if (!std::isfinite(value) || value < 0.0 || value >= 0x1.0p63) {
    set_error(ctx, "moment result scalar has invalid integer value");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // This test comes after the range test, so the value here is finite and below 2^63, and the cast
  // that follows is exact.
  if (value != std::round(value)) {
    set_error(ctx, "moment result scalar is not an integer");
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  out = static_cast<int64_t>(value);
  return QMX_STATUS_OK;
}

void make_labels_view(qmx_matrix_view_t* view, int32_t* labels, int64_t n) noexcept {
  if (view == nullptr) return;
  *view = qmx_matrix_view_t{labels, n, 1, 1, 1, QMX_DTYPE_I32, 0};
}

}  // namespace qmx::core

namespace {

using qmx::core::MethodResult;
using qmx::core::Policy;
using qmx::core::guarded;

// The name points at the key inside a map node. Nodes stay put while the entries are sorted, so
// the pointer is still good after the temporary vector is gone.
struct Entry {
  const std::string* name;
  qmx_method_result_entry_kind_t kind;
};

template <class Map>
void gather(const Map& map, qmx_method_result_entry_kind_t kind, std::vector<Entry>& out) {
  for (const auto& [name, value] : map) out.push_back(Entry{&name, kind});
}

// Shapes are left out, as they describe matrices already counted, and so is producer_state. The
// four maps here must be the same four that the enumeration gathers, or the count and the valid
// indices would disagree.
int64_t entry_total(const MethodResult& r) {
  return static_cast<int64_t>(r.double_matrices.size() + r.int_vectors.size() + r.int64_vectors.size() +
                              r.scalars.size());
}

// Looks `name` up in one map; the name is copied into a string first, as the lookup key.
template <class Map>
auto find_named(const Map& map, const char* name) {
  return map.find(std::string(name));
}

// What data() returns for an empty vector is unspecified, so null is returned instead to give
// callers one fixed answer.
template <class T>
const T* data_or_null(const std::vector<T>& v) noexcept {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

// Deleting null does nothing, so a null handle is accepted. Names and data pointers obtained from
// the container end with it.
extern "C" QMX_API void qmx_method_result_destroy(qmx_method_result_s* r) { delete r; }

extern "C" QMX_API qmx_status_t qmx_method_result_entry_count(const qmx_method_result_s* r, int32_t* out) {
  if (r == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  *out = static_cast<int32_t>(entry_total(*r));
  return QMX_STATUS_OK;
}

// The index is a position in the name order of all four kinds together, not within one kind: with
// a scalar "b" and a matrix "a", index 0 is the matrix. The list is rebuilt and sorted on each
// call, so adding an entry can shift the index of others.
extern "C" QMX_API qmx_status_t qmx_method_result_entry(const qmx_method_result_s* r, int32_t index,
                                                        const char** name, qmx_method_result_entry_kind_t* kind) {
  if (name == nullptr || kind == nullptr || r == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded(nullptr, "qmx_method_result_entry", Policy::kAllInternal, [&] {
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(entry_total(*r)));
    gather(r->double_matrices, QMX_METHOD_RESULT_DOUBLE_MATRIX, entries);
    gather(r->int_vectors, QMX_METHOD_RESULT_INT_VECTOR, entries);
    gather(r->int64_vectors, QMX_METHOD_RESULT_INT64_VECTOR, entries);
    gather(r->scalars, QMX_METHOD_RESULT_SCALAR, entries);
    // std::string compares as unsigned bytes, a prefix first.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return *a.name < *b.name; });
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return QMX_STATUS_INVALID_ARGUMENT;
    *name = entries[static_cast<size_t>(index)].name->c_str();
    *kind = entries[static_cast<size_t>(index)].kind;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_method_result_get_double_matrix(const qmx_method_result_s* r, const char* name,
                                                                    const double** data, int64_t* rows,
                                                                    int64_t* cols) {
  if (r == nullptr || name == nullptr || data == nullptr || rows == nullptr || cols == nullptr) {
    return QMX_STATUS_NULL_POINTER;
  }
  return guarded(nullptr, "qmx_method_result_get_double_matrix", Policy::kAllInternal, [&] {
    // One key string serves both lookups, values and shape.
    const std::string key(name);
    const auto it = r->double_matrices.find(key);
    if (it == r->double_matrices.end()) return QMX_STATUS_INVALID_ARGUMENT;
    const auto shape = r->shapes.find(key);
    *data = data_or_null(it->second);
    // A matrix written straight into the map has no recorded shape and is reported as a single
    // column: 6 values become 6 rows by 1 column.
    if (shape != r->shapes.end()) {
      *rows = shape->second.first;
      *cols = shape->second.second;
    } else {
      *rows = static_cast<int64_t>(it->second.size());
      *cols = 1;
    }
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_method_result_get_int_vector(const qmx_method_result_s* r, const char* name,
                                                                 const int32_t** data, int32_t* n) {
  if (r == nullptr || name == nullptr || data == nullptr || n == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded(nullptr, "qmx_method_result_get_int_vector", Policy::kAllInternal, [&] {
    const auto it = find_named(r->int_vectors, name);
    if (it == r->int_vectors.end()) return QMX_STATUS_INVALID_ARGUMENT;
    *data = data_or_null(it->second);
    *n = static_cast<int32_t>(it->second.size());
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_method_result_get_int64_vector(const qmx_method_result_s* r, const char* name,
                                                                   const int64_t** data, int64_t* n) {
  if (r == nullptr || name == nullptr || data == nullptr || n == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded(nullptr, "qmx_method_result_get_int64_vector", Policy::kAllInternal, [&] {
    const auto it = find_named(r->int64_vectors, name);
    if (it == r->int64_vectors.end()) return QMX_STATUS_INVALID_ARGUMENT;
    *data = data_or_null(it->second);
    *n = static_cast<int64_t>(it->second.size());
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_method_result_get_scalar(const qmx_method_result_s* r, const char* name,
                                                             double* out) {
  if (r == nullptr || name == nullptr || out == nullptr) return QMX_STATUS_NULL_POINTER;
  return guarded(nullptr, "qmx_method_result_get_scalar", Policy::kAllInternal, [&] {
    const auto it = find_named(r->scalars, name);
    if (it == r->scalars.end()) return QMX_STATUS_INVALID_ARGUMENT;
    *out = it->second;
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_method_result_get_n_folds(const qmx_method_result_s* r, int32_t* n_folds) {
  if (r == nullptr || n_folds == nullptr) return QMX_STATUS_NULL_POINTER;
  const std::vector<int64_t>* offsets = qmx::core::int64_array(r, "train_offsets");
  // Offsets hold one more element than there are folds, since each fold ends where the next
  // begins: {0, 80, 160} means 2 folds. Fewer than two offsets describe no fold and are refused.
  if (offsets == nullptr || offsets->size() < 2) return QMX_STATUS_INVALID_ARGUMENT;
  *n_folds = static_cast<int32_t>(offsets->size() - 1);
  return QMX_STATUS_OK;
}

namespace {
// Offsets [begin, end) of one fold, accepted only when they lie inside the index vector,
// so a pointer handed out never leaves it.
bool fold_span(const std::vector<int64_t>& offsets, size_t index, const std::vector<int64_t>& indices,
               int64_t* begin, int64_t* count) {
  // The caller must ensure that index + 1 is inside offsets. With offsets {0, 3, 5} and index 1,
  // lo is 3 and hi is 5, giving begin 3 and count 2. Equal offsets are accepted as an empty fold.
  const int64_t lo = offsets[index];
  const int64_t hi = offsets[index + 1];
  if (lo < 0 || hi < lo || hi > static_cast<int64_t>(indices.size())) return false;
  *begin = lo;
  *count = hi - lo;
  return true;
}
}  // namespace

extern "C" QMX_API qmx_status_t qmx_method_result_get_fold(const qmx_method_result_s* r, int32_t index,
                                                           const int64_t** train, int64_t* n_train,
                                                           const int64_t** test, int64_t* n_test) {
  if (r == nullptr || train == nullptr || n_train == nullptr || test == nullptr || n_test == nullptr) {
    return QMX_STATUS_NULL_POINTER;
  }
  using qmx::core::int64_array;
  const std::vector<int64_t>* train_indices = int64_array(r, "train_indices");
  const std::vector<int64_t>* test_indices = int64_array(r, "test_indices");
  const std::vector<int64_t>* train_offsets = int64_array(r, "train_offsets");
  const std::vector<int64_t>* test_offsets = int64_array(r, "test_offsets");
  if (train_indices == nullptr || test_indices == nullptr || train_offsets == nullptr || test_offsets == nullptr) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  // Equal lengths let the single index check below cover both offset vectors.
  if (train_offsets->size() != test_offsets->size()) return QMX_STATUS_INVALID_ARGUMENT;
  // Adding 1 on the left, after widening to size_t, avoids both an int32 overflow and the wrap
  // that size() - 1 would give on an empty vector. Three offsets admit index 0 and 1; index 2
  // gives 3 >= 3 and is refused.
  if (index < 0 || static_cast<size_t>(index) + 1 >= train_offsets->size()) return QMX_STATUS_INVALID_ARGUMENT;
  const auto k = static_cast<size_t>(index);
  int64_t train_begin = 0, train_count = 0, test_begin = 0, test_count = 0;
  // Both spans are checked before any output is written, so a bad test span cannot leave the
  // caller with only the train half. An empty fold passes with count 0, and its pointer need not
  // be null, unlike those of the vector getters.
  if (!fold_span(*train_offsets, k, *train_indices, &train_begin, &train_count) ||
      !fold_span(*test_offsets, k, *test_indices, &test_begin, &test_count)) {
    return QMX_STATUS_INVALID_ARGUMENT;
  }
  *train = train_indices->data() + train_begin;
  *n_train = train_count;
  *test = test_indices->data() + test_begin;
  *n_test = test_count;
  return QMX_STATUS_OK;
}
