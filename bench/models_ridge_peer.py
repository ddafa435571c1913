#!/usr/bin/python3
"""Ridge regression beside scikit-learn Ridge, in one run, on one thread: the estimator
"models.regularized.ridge" (alpha 1, its default centring and scaling; n >= p takes the
primal QR form) and qmx_estimators_ridge_fit without scaling, against Ridge(alpha=1).fit
and StandardScaler + Ridge(alpha=1), on the six-band spectra of models_extended_pls_peers.py
(one target, seed 23; the peer's BLAS is whichever NumPy links). Calls alternate, so a change of
machine load touches both sides alike; prints medians and the ratio peer / virazo (above 1:
virazo is faster). Google Benchmark figures: bench/models_ridge_bench.cpp.

    /usr/bin/python3 bench/models_ridge_peer.py --so build/release/virazo.so.2 [--repeats N]
                                                [--sizes 2000x1000,500x300]
"""
import argparse
import ctypes as C
import os
import statistics
import time

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_v] = "1"

from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

from models_extended_pls_peers import spectra  # noqa: E402


class View(C.Structure):
    _fields_ = [("data", C.c_void_p), ("rows", C.c_int64), ("cols", C.c_int64), ("row_stride", C.c_int64),
                ("col_stride", C.c_int64), ("dtype", C.c_int32), ("reserved", C.c_uint32)]


class FitInputs(C.Structure):
    _fields_ = [("struct_size", C.c_uint32), ("reserved", C.c_uint32), ("X", C.POINTER(View)),
                ("y", C.POINTER(View)), ("labels", C.c_void_p), ("n_labels", C.c_int64),
                ("sample_weight", C.c_void_p), ("n_sample_weight", C.c_int64), ("groups", C.c_void_p),
                ("n_groups", C.c_int64), ("feature_groups", C.c_void_p), ("n_feature_groups", C.c_int64),
                ("blocks", C.c_void_p), ("n_blocks", C.c_int64)]


def view(a):
    return View(a.ctypes.data, a.shape[0], a.shape[1], a.shape[1], 1, 1, 0)


def timed_pair(ours, peer, repeats):
    """Medians in ms of the two calls, run alternately after one warm-up each."""
    for f in (ours, peer):
        f()
    times = ([], [])
    for _ in range(repeats):
        for f, ts in zip((ours, peer), times):
            t = time.perf_counter()
            f()
            ts.append(time.perf_counter() - t)
    return statistics.median(times[0]) * 1e3, statistics.median(times[1]) * 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--so", required=True)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--sizes", default="2000x1000,500x300")
    args = ap.parse_args()
    lib = C.CDLL(os.path.abspath(args.so))
    h_t = C.c_void_p
    lib.qmx_context_create.argtypes = [C.POINTER(h_t)]
    lib.qmx_context_destroy.argtypes = [h_t]
    lib.qmx_method_find.argtypes = [C.c_char_p, C.POINTER(C.c_int32)]
    lib.qmx_params_create.argtypes = [h_t, C.c_int32, C.POINTER(h_t)]
    lib.qmx_params_set_double.argtypes = [h_t, C.c_char_p, C.c_double]
    lib.qmx_params_destroy.argtypes = [h_t]
    lib.qmx_estimator_create.argtypes = [h_t, C.c_char_p, h_t, C.POINTER(h_t)]
    lib.qmx_estimator_fit.argtypes = [h_t, h_t, C.POINTER(FitInputs)]
    lib.qmx_estimator_destroy.argtypes = [h_t]
    lib.qmx_config_create.argtypes = [C.POINTER(h_t)]
    lib.qmx_config_destroy.argtypes = [h_t]
    lib.qmx_config_set_scale_x.argtypes = [h_t, C.c_int32]
    lib.qmx_estimators_ridge_fit.argtypes = [h_t, h_t, C.POINTER(View), C.POINTER(View), C.POINTER(C.c_double),
                                             C.c_size_t, C.POINTER(h_t)]
    lib.qmx_method_result_destroy.argtypes = [h_t]

    ctx = h_t()
    assert lib.qmx_context_create(C.byref(ctx)) == 0
    index = C.c_int32(-1)
    assert lib.qmx_method_find(b"models.regularized.ridge", C.byref(index)) == 0
    params = h_t()
    assert lib.qmx_params_create(ctx, index, C.byref(params)) == 0
    assert lib.qmx_params_set_double(params, b"alpha", 1.0) == 0
    config = h_t()
    assert lib.qmx_config_create(C.byref(config)) == 0
    assert lib.qmx_config_set_scale_x(config, 0) == 0
    alpha = (C.c_double * 1)(1.0)

    print("%-52s %10s %10s %7s" % ("case", "virazo ms", "peer ms", "ratio"))
    for size in args.sizes.split(","):
        n, p = (int(v) for v in size.split("x"))
        X, y = spectra(n, p, 1, 23)
        xv, yv = view(X), view(y)
        inputs = FitInputs(C.sizeof(FitInputs), 0, C.pointer(xv), C.pointer(yv))

        def estimator_fit():
            est = h_t()
            assert lib.qmx_estimator_create(ctx, b"models.regularized.ridge", params, C.byref(est)) == 0
            assert lib.qmx_estimator_fit(ctx, est, C.byref(inputs)) == 0
            lib.qmx_estimator_destroy(est)

        def capi_fit():
            out = h_t()
            assert lib.qmx_estimators_ridge_fit(ctx, config, C.byref(xv), C.byref(yv), alpha, 1, C.byref(out)) == 0
            lib.qmx_method_result_destroy(out)

        cases = [
            ("estimator (scaled) / StandardScaler+Ridge", estimator_fit,
             lambda: make_pipeline(StandardScaler(), Ridge(alpha=1.0)).fit(X, y[:, 0])),
            ("estimator (scaled) / Ridge", estimator_fit, lambda: Ridge(alpha=1.0).fit(X, y[:, 0])),
            ("ridge_fit (centred) / Ridge", capi_fit, lambda: Ridge(alpha=1.0).fit(X, y[:, 0])),
        ]
        for name, ours, peer in cases:
            t_ours, t_peer = timed_pair(ours, peer, args.repeats)
            print("%-52s %10.1f %10.1f %7.2f" % ("%s %s" % (size, name), t_ours, t_peer, t_peer / t_ours))

    lib.qmx_config_destroy(config)
    lib.qmx_params_destroy(params)
    lib.qmx_context_destroy(ctx)


if __name__ == "__main__":
    main()
