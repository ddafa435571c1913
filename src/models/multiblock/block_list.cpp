// The column layout of a block list, checked sizes and centred block copies.
#include "models/multiblock/block_list.hpp"

#include <cstdint>
#include <new>

#include "core/alloc.hpp"
#include "models/multiblock/toolbox.hpp"

namespace qmx::core::multiblock {

ColumnLayout column_layout(const std::vector<qmx_matrix_view_t>& blocks) {
  ColumnLayout layout;
  layout.offset.reserve(blocks.size());
  layout.width.reserve(blocks.size());
  int64_t total = 0;
  for (const qmx_matrix_view_t& view : blocks) {
    const int64_t width = view.cols > 0 ? view.cols : 0;
    layout.offset.push_back(static_cast<uint64_t>(total));
    layout.width.push_back(static_cast<uint64_t>(width));
    if (!checked_add(total, width, &total)) throw std::bad_alloc();
  }
  layout.total = static_cast<uint64_t>(total);
  return layout;
}

uint64_t checked_size(uint64_t rows, uint64_t cols) {
  int64_t count = 0;
  if (rows > static_cast<uint64_t>(INT64_MAX) || cols > static_cast<uint64_t>(INT64_MAX) ||
      !checked_mul(static_cast<int64_t>(rows), static_cast<int64_t>(cols), &count)) {
    throw std::bad_alloc();
  }
  return static_cast<uint64_t>(count);
}

qmx_status_t copy_centred(Context& ctx, const qmx_matrix_view_t& view, const char* name, std::vector<double>& X,
                          std::vector<double>& mean, Centred& measured) {
  if (const qmx_status_t s = copy_matrix(ctx, view, name, X); s != QMX_STATUS_OK) return s;
  measured = centre_measured(X, static_cast<uint64_t>(view.rows), static_cast<uint64_t>(view.cols), mean);
  return QMX_STATUS_OK;
}

}  // namespace qmx::core::multiblock
