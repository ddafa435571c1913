#ifndef VIRAZO_TRANSFORM_SCALING_H
#define VIRAZO_TRANSFORM_SCALING_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
