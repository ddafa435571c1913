#ifndef VIRAZO_CONFIG_H
#define VIRAZO_CONFIG_H

#include "virazo/common.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
