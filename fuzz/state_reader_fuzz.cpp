// Feeds arbitrary bytes to the fitted-state reader: the first byte of each step picks
// an operation, the rest of the run is the state being read.
#include <cstdint>
#include <cstdlib>

#include "core/state_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t n_ops = data[0] % 16 + 1;
  const size_t header = n_ops < size ? n_ops : size - 1;
  qmx_state_reader_s r{data + header, size - header, 0};
  for (size_t k = 0; k < header; ++k) {
    const uint8_t op = data[k];
    int64_t expected = op % 9;
    int64_t i = 0;
    double d = 0;
    int64_t ints[9];
    double doubles[9];
    switch (op % 7) {
      case 0: qmx_state_read_i64(&r, &i); break;
      case 1: qmx_state_read_f64(&r, &d); break;
      case 2: qmx_state_read_i64_array(&r, ints, expected); break;
      case 3: qmx_state_read_f64_array(&r, doubles, expected); break;
      case 4: qmx_state_peek_array_length(&r, 1 << 20, &i); break;
      case 5: {
        int64_t* out = nullptr;
        if (qmx_state_read_i64_array_new(&r, expected, &out) == QMX_STATUS_OK) std::free(out);
        break;
      }
      default: {
        double* out = nullptr;
        if (qmx_state_read_f64_array_new(&r, expected, &out) == QMX_STATUS_OK) std::free(out);
        break;
      }
    }
    if (r.position > r.size) std::abort();
  }
  return 0;
}
