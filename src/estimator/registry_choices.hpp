// Enumeration choices of the registered parameters, in index order (an enum value is the
// index of its choice). Shared by every parameter that offers the same list.
#pragma once

namespace qmx::estimator::table {

// Order is part of each list's meaning: adding a name ahead of "nearest" would move it from 2 to
// 3, so a stored index would then select another mode, while adding at the end leaves the existing
// indices alone.
inline constexpr const char* kSavgolModes[] = {"mirror", "constant", "nearest", "wrap", "interp"};
inline constexpr const char* kBinStrategies[] = {"uniform", "quantile"};
inline constexpr const char* kInterpolationMethods[] = {"linear", "nearest", "cubic"};
inline constexpr const char* kAreaMethods[] = {"sum", "abs_sum", "trapz"};
inline constexpr const char* kPadModes[] = {"reflect", "edge", "constant"};
// Not interchangeable with kSavgolModes although four names are shared: "constant" is 1 and
// "nearest" is 2 in both, but "mirror" is 3 here and 0 there, and "wrap" is 4 here and 3 there.
inline constexpr const char* kGaussianModes[] = {"reflect", "constant", "nearest", "mirror", "wrap"};
inline constexpr const char* kWaveletFamilies[] = {"haar", "db4", "sym4", "coif1"};
inline constexpr const char* kWaveletModes[] = {"periodization", "symmetric", "zero"};
inline constexpr const char* kThresholdModes[] = {"soft", "hard"};
inline constexpr const char* kNoiseEstimators[] = {"median", "std"};
inline constexpr const char* kEntropies[] = {"energy", "histogram"};
inline constexpr const char* kRidgeOrPls[] = {"ridge", "pls"};
inline constexpr const char* kMomentPolicies[] = {"auto", "materialized", "force"};
// The first two indices agree with kRidgeOrPls, and "ridge_pls" adds index 2, which is the default
// of robust_hpo.
inline constexpr const char* kHeads[] = {"ridge", "pls", "ridge_pls"};
// The ridge_mkl_superblock list defaults to "none", index 1, where the other superblock lists that
// use these choices default to "rms", index 0.
inline constexpr const char* kBlockScalings[] = {"rms", "none"};
// Reverse order of kThresholdModes: "soft" is 1 here and 0 there.
inline constexpr const char* kGatingModes[] = {"hard", "soft"};
inline constexpr const char* kProfiles[] = {"compact", "wide"};
// Reverse order of kRidgeOrPls, so index 0 means "pls" here and "ridge" there; swapping the arrays
// would flip the head that an index selects.
inline constexpr const char* kPlsOrRidge[] = {"pls", "ridge"};
inline constexpr const char* kActiveScoreMethods[] = {"norm", "kta", "blend"};
inline constexpr const char* kLeverageMethods[] = {"hat", "pca"};
inline constexpr const char* kXOutlierMethods[] = {"mahalanobis",  "robust_mahalanobis", "pca_residual",
                                                   "pca_leverage", "isolation_forest",   "lof"};
inline constexpr const char* kYOutlierMethods[] = {"iqr", "zscore", "percentile", "mad"};
inline constexpr const char* kGlmFamilies[] = {"gaussian", "poisson", "binomial"};
inline constexpr const char* kLocalModes[] = {"weighted", "knn"};
inline constexpr const char* kKernels[] = {"linear", "rbf", "polynomial", "sigmoid"};
inline constexpr const char* kSolvers[] = {"nipals", "simpls", "orthogonal_scores", "kernel_algorithm", "wide_kernel",
                                           "svd",    "power",  "randomized_svd"};
inline constexpr const char* kRankMethods[] = {"vip", "coefficient", "selectivity_ratio"};
inline constexpr const char* kDetectorModels[] = {"ingaas_standard", "ingaas_extended", "pbs", "silicon_ccd",
                                                  "generic_nir"};
inline constexpr const char* kCurvatureTypes[] = {"random", "smile", "frown", "asymmetric"};
inline constexpr const char* kRandomOps[] = {"multiply", "add", "subtract"};
inline constexpr const char* kVariationScopes[] = {"sample", "batch"};
inline constexpr const char* kBandFillModes[] = {"zero", "interp"};
inline constexpr const char* kYMetrics[] = {"x_only", "euclidean", "hamming"};
inline constexpr const char* kAggregations[] = {"mean", "median"};

}  // namespace qmx::estimator::table
