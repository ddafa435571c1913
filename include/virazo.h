/* virazo: chemometrics and near-infrared spectroscopy numerics.
 *
 * The whole C interface. Every function returns a qmx_status_t unless it is a pure
 * query; failures leave a message in the context where the function takes one
 * (read it with qmx_context_last_error). Handles are created by their _create call
 * (or returned by a fit or import) and freed by the matching _destroy or _free call,
 * which accepts null. Compiles as C11 and as C++. */
#ifndef VIRAZO_H
#define VIRAZO_H

#include "virazo/common.h"
#include "virazo/context.h"
#include "virazo/view.h"
#include "virazo/config.h"
#include "virazo/method_result.h"
#include "virazo/validation_plan.h"
#include "virazo/rng.h"
#include "virazo/transform_scatter.h"
#include "virazo/transform_scaling.h"
#include "virazo/transform_conversion.h"
#include "virazo/transform_resampling.h"
#include "virazo/transform_baseline.h"
#include "virazo/transform_derivative.h"
#include "virazo/operator_bank.h"
#include "virazo/pipeline.h"
#include "virazo/splitters.h"
#include "virazo/advanced_transforms.h"
#include "virazo/model.h"
#include "virazo/outlier_detection.h"
#include "virazo/transform_wavelet.h"
#include "virazo/metrics.h"
#include "virazo/advanced_alignment.h"
#include "virazo/model_io.h"
#include "virazo/estimator.h"
#include "virazo/multimodal.h"
#include "virazo/lowlevel_moments.h"
#include "virazo/zad_selection.h"
#include "virazo/zad_calibration.h"
#include "virazo/augmentation.h"
#include "virazo/optimizer.h"
#include "virazo/optimizer_run.h"
#include "virazo/estimators_fit.h"
#include "virazo/feature_selection.h"
#include "virazo/model_selection.h"
#include "virazo/model_diagnostics.h"
#include "virazo/role_pipeline.h"

#endif
