#ifndef VIRAZO_TRANSFORM_CONVERSION_H
#define VIRAZO_TRANSFORM_CONVERSION_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
