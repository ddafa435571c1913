#ifndef VIRAZO_METHOD_RESULT_H
#define VIRAZO_METHOD_RESULT_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
