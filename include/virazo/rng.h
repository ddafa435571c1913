#ifndef VIRAZO_RNG_H
#define VIRAZO_RNG_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
