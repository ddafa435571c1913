#ifndef VIRAZO_VALIDATION_PLAN_H
#define VIRAZO_VALIDATION_PLAN_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
