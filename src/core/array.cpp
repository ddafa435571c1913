/*
 * Frees a result array together with its values; null is accepted.
 */
#include "core/array.hpp"

#include "virazo/pipeline.h"

extern "C" QMX_API void qmx_array_free(qmx_array_s* array) { delete array; }
