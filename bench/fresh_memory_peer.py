#!/usr/bin/env python3
"""Side-by-side timings, on one thread and in one run, of the calls whose cost used to be
fresh memory (page faults and zero-filling) rather than arithmetic:

  * qmx_estimator_fit + qmx_estimator_predict of "models.pls.pls_regression" (NIPALS,
    10 components) on 2000 x 1000 against scikit-learn PLSRegression(10) fit + predict;
  * qmx_estimator_predict of that fitted estimator against PLSRegression.predict;
  * the role pipeline [snv, savitzky_golay (11, 2), pls_regression (10)] on 2000 x 1000
    against a scikit-learn Pipeline of the same three steps, both ways: created, fitted and
    predicted per call (as a user who fits once and serves; the figure that counts), and the
    same pipeline refitted and predicted; then predict alone;
  * with --rss (in a fresh process of its own): the memory a role pipeline fitted on
    10000 x 2000 holds, and the peak of its fit, beside the size of its exported states;
  * qmx_model_fit (NIPALS, 20 components, unscaled) on 1000 to 8000 rows of 1000 columns
    against PLSRegression(20, scale=False): the log-log slope of time against rows.

virazo and its peer run alternately, each call timed on its own by the CPU time of this
process (both sides run on one thread, so other load on a shared machine counts less than
in wall time); the medians are reported with the ratio peer / virazo (above 1: virazo is
faster).

Run: /usr/bin/python3 bench/fresh_memory_peer.py --so build/release/virazo.so.2 [--repeats N] [--rss]
"""
import argparse
import ctypes as C
import os
import resource
import statistics
import subprocess
import sys
import time

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from scipy.signal import savgol_filter  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402


class View(C.Structure):
    _fields_ = [("data", C.c_void_p), ("rows", C.c_int64), ("cols", C.c_int64), ("row_stride", C.c_int64),
                ("col_stride", C.c_int64), ("dtype", C.c_int32), ("reserved", C.c_uint32)]


class FitInputs(C.Structure):
    _fields_ = [("struct_size", C.c_uint32), ("pad", C.c_uint32), ("X", C.POINTER(View)), ("y", C.POINTER(View)),
                ("rest", C.c_byte * 120)]


def view(a):
    a = a.reshape(a.shape[0], -1)
    assert a.dtype == np.float64 and a.flags.c_contiguous
    return View(a.ctypes.data, a.shape[0], a.shape[1], a.shape[1], 1, 1, 0)


def make_spectra(n, p, seed):
    rng = np.random.default_rng(seed)
    grid = np.arange(p, dtype=np.float64)
    centres = (0.1 + 0.15 * np.arange(6))[:, None] * p
    shapes = np.exp(-0.5 * ((grid[None, :] - centres) / (0.05 * p)) ** 2)
    c = rng.random((n, 6))
    X = c @ shapes + 0.01 * (rng.random((n, p)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(n) - 0.5)
    return np.ascontiguousarray(X), np.ascontiguousarray(y)


class Lib:
    def __init__(self, path):
        so = C.CDLL(path)
        vp, i32, i64 = C.c_void_p, C.c_int32, C.c_int64
        P, PV = C.POINTER, C.POINTER(View)
        sig = {
            "qmx_context_create": (i32, [P(vp)]), "qmx_context_last_error": (C.c_char_p, [vp]),
            "qmx_method_find": (i32, [C.c_char_p, P(i32)]), "qmx_params_create": (i32, [vp, i32, P(vp)]),
            "qmx_params_set_int": (i32, [vp, C.c_char_p, i64]), "qmx_params_destroy": (None, [vp]),
            "qmx_estimator_create": (i32, [vp, C.c_char_p, vp, P(vp)]), "qmx_estimator_destroy": (None, [vp]),
            "qmx_estimator_fit": (i32, [vp, vp, P(FitInputs)]), "qmx_estimator_predict": (i32, [vp, vp, PV, PV]),
            "qmx_role_pipeline_create": (i32, [vp, i32, P(C.c_char_p), P(vp), P(vp)]),
            "qmx_role_pipeline_fit": (i32, [vp, vp, P(FitInputs)]),
            "qmx_role_pipeline_predict": (i32, [vp, vp, PV, PV]), "qmx_role_pipeline_destroy": (None, [vp]),
            "qmx_role_pipeline_n_states": (i32, [vp, P(i32)]),
            "qmx_role_pipeline_export_state_size": (i32, [vp, vp, i32, C.c_uint32, P(C.c_uint64)]),
            "qmx_config_create": (i32, [P(vp)]), "qmx_config_set_n_components": (i32, [vp, i32]),
            "qmx_config_set_scale_x": (i32, [vp, i32]), "qmx_config_set_scale_y": (i32, [vp, i32]),
            "qmx_model_fit": (i32, [vp, vp, PV, PV, P(vp)]), "qmx_model_destroy": (None, [vp]),
        }
        for name, (res, args) in sig.items():
            f = getattr(so, name)
            f.restype, f.argtypes = res, args
            setattr(self, name[4:], f)
        self.ctx = vp()
        self.ok(self.context_create(C.byref(self.ctx)))

    def ok(self, status):
        if status != 0:
            raise RuntimeError(f"status {status}: {self.context_last_error(self.ctx)}")

    def params(self, method, **ints):
        index = C.c_int32(-1)
        self.ok(self.method_find(method.encode(), C.byref(index)))
        h = C.c_void_p()
        self.ok(self.params_create(self.ctx, index, C.byref(h)))
        for k, v in ints.items():
            self.ok(self.params_set_int(h, k.encode(), v))
        return h


def inputs(Xv, yv):
    rec = FitInputs()
    rec.struct_size = C.sizeof(FitInputs)
    rec.X = C.pointer(Xv)
    rec.y = C.pointer(yv)
    return rec


def race(fns, repeats):
    times = {k: [] for k in fns}
    for _ in range(repeats):
        for k, f in fns.items():
            t0 = time.process_time()
            f()
            times[k].append(time.process_time() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


def report(case, t):
    print(f"  {case:<44s} virazo {t['virazo'] * 1e3:8.1f} ms | peer {t['peer'] * 1e3:8.1f} ms | "
          f"ratio {t['peer'] / t['virazo']:5.2f}")


def snv(X):
    return (X - X.mean(axis=1, keepdims=True)) / X.std(axis=1, keepdims=True)


def pipeline_recipe(lib, pls_params):
    ids = (C.c_char_p * 3)(b"preprocessing.scatter.snv", b"preprocessing.derivatives.savitzky_golay",
                           b"models.pls.pls_regression")
    params = (C.c_void_p * 3)(lib.params("preprocessing.scatter.snv").value,
                              lib.params("preprocessing.derivatives.savitzky_golay", window_length=11,
                                         polyorder=2).value,
                              pls_params.value)
    return ids, params


def sk_pipeline():
    return Pipeline([
        ("snv", FunctionTransformer(snv)),
        ("savgol", FunctionTransformer(lambda A: savgol_filter(A, 11, 2, axis=1, mode="mirror"))),
        ("pls", PLSRegression(n_components=10)),
    ])


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def measure_rss(so):
    """The memory a role pipeline fitted on 10000 x 2000 holds (resident after the fit,
    beyond what the process held before it) and the peak of the fit, beside the bytes of its
    exported states."""
    lib = Lib(so)
    X, y = make_spectra(10000, 2000, 61)
    Xv, yv = view(X), view(y)
    rec = inputs(Xv, yv)
    pls_params = lib.params("models.pls.pls_regression", n_components=10)
    ids, params = pipeline_recipe(lib, pls_params)
    pipe = C.c_void_p()
    lib.ok(lib.role_pipeline_create(lib.ctx, 3, ids, params, C.byref(pipe)))
    before = rss_mib()
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    lib.ok(lib.role_pipeline_fit(lib.ctx, pipe, C.byref(rec)))
    held = rss_mib() - before
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - max(peak_before, before)
    n = C.c_int32()
    lib.ok(lib.role_pipeline_n_states(pipe, C.byref(n)))
    states = 0
    for k in range(n.value):
        size = C.c_uint64()
        lib.ok(lib.role_pipeline_export_state_size(lib.ctx, pipe, k, 0, C.byref(size)))
        states += size.value
    print(f"  fitted role pipeline 10000 x 2000: holds {held:7.1f} MiB resident, fit peak {peak:7.1f} MiB "
          f"above the data; its {n.value} states export {states / 2**20:.3f} MiB")
    lib.role_pipeline_destroy(pipe)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--so", required=True)
    ap.add_argument("--repeats", type=int, default=9)
    ap.add_argument("--rss", action="store_true", help="also measure a fitted pipeline's memory (own process)")
    ap.add_argument("--rss-only", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rss_only:
        measure_rss(os.path.abspath(args.so))
        return
    if args.rss:
        subprocess.run([sys.executable, __file__, "--so", args.so, "--rss-only"], check=True)
    lib = Lib(os.path.abspath(args.so))
    X, y = make_spectra(2000, 1000, 60)
    Xv, yv = view(X), view(y)
    out = np.empty(X.shape[0])
    ov = view(out)
    rec = inputs(Xv, yv)

    pls_params = lib.params("models.pls.pls_regression", n_components=10)

    def lib_estimator():
        est = C.c_void_p()
        lib.ok(lib.estimator_create(lib.ctx, b"models.pls.pls_regression", pls_params, C.byref(est)))
        lib.ok(lib.estimator_fit(lib.ctx, est, C.byref(rec)))
        lib.ok(lib.estimator_predict(lib.ctx, est, C.byref(Xv), C.byref(ov)))
        lib.estimator_destroy(est)

    def sk_estimator():
        PLSRegression(n_components=10).fit(X, y).predict(X)

    lib_estimator()
    sk_estimator()
    report("estimator pls_regression(10) fit+predict", race({"virazo": lib_estimator, "peer": sk_estimator},
                                                            args.repeats))

    def lib_estimator_predict():
        lib.ok(lib.estimator_predict(lib.ctx, fitted_est, C.byref(Xv), C.byref(ov)))

    fitted_est = C.c_void_p()
    lib.ok(lib.estimator_create(lib.ctx, b"models.pls.pls_regression", pls_params, C.byref(fitted_est)))
    lib.ok(lib.estimator_fit(lib.ctx, fitted_est, C.byref(rec)))
    sk_pls = PLSRegression(n_components=10).fit(X, y)
    t_est_predict = race({"virazo": lib_estimator_predict, "peer": lambda: sk_pls.predict(X)}, args.repeats)
    report("estimator pls_regression(10) predict", t_est_predict)
    lib.estimator_destroy(fitted_est)

    pipe_ids, pipe_params = pipeline_recipe(lib, pls_params)
    pipe = C.c_void_p()
    lib.ok(lib.role_pipeline_create(lib.ctx, 3, pipe_ids, pipe_params, C.byref(pipe)))

    def lib_fresh_pipeline():
        p = C.c_void_p()
        lib.ok(lib.role_pipeline_create(lib.ctx, 3, pipe_ids, pipe_params, C.byref(p)))
        lib.ok(lib.role_pipeline_fit(lib.ctx, p, C.byref(rec)))
        lib.ok(lib.role_pipeline_predict(lib.ctx, p, C.byref(Xv), C.byref(ov)))
        lib.role_pipeline_destroy(p)

    def lib_refit_pipeline():
        lib.ok(lib.role_pipeline_fit(lib.ctx, pipe, C.byref(rec)))
        lib.ok(lib.role_pipeline_predict(lib.ctx, pipe, C.byref(Xv), C.byref(ov)))

    def lib_pipeline_predict():
        lib.ok(lib.role_pipeline_predict(lib.ctx, pipe, C.byref(Xv), C.byref(ov)))

    sk_pipe = sk_pipeline()

    def sk_fresh_pipeline():
        sk_pipeline().fit(X, y).predict(X)

    def sk_refit_pipeline():
        sk_pipe.fit(X, y).predict(X)

    lib_fresh_pipeline()
    sk_fresh_pipeline()
    report("role pipeline [snv, savgol, pls(10)] fresh", race({"virazo": lib_fresh_pipeline,
                                                                "peer": sk_fresh_pipeline}, args.repeats))
    report("role pipeline [snv, savgol, pls(10)] refit", race({"virazo": lib_refit_pipeline,
                                                                "peer": sk_refit_pipeline}, args.repeats))
    t_pipe_predict = race({"virazo": lib_pipeline_predict, "peer": lambda: sk_pipe.predict(X)}, args.repeats)
    report("role pipeline [snv, savgol, pls(10)] predict", t_pipe_predict)
    print(f"  predict ahead: pipeline {t_pipe_predict['peer'] / t_pipe_predict['virazo']:.2f}x, "
          f"PLS estimator {t_est_predict['peer'] / t_est_predict['virazo']:.2f}x")
    lib.role_pipeline_destroy(pipe)

    cfg = C.c_void_p()
    lib.ok(lib.config_create(C.byref(cfg)))
    lib.ok(lib.config_set_n_components(cfg, 20))
    lib.ok(lib.config_set_scale_x(cfg, 0))
    lib.ok(lib.config_set_scale_y(cfg, 0))
    ns = [1000, 2000, 4000, 8000]
    tl, tp = [], []
    for n in ns:
        Xn, yn = make_spectra(n, 1000, n)
        Xnv, ynv = view(Xn), view(yn)

        def lib_fit():
            m = C.c_void_p()
            lib.ok(lib.model_fit(lib.ctx, cfg, C.byref(Xnv), C.byref(ynv), C.byref(m)))
            lib.model_destroy(m)

        t = race({"virazo": lib_fit, "peer": lambda: PLSRegression(n_components=20, scale=False).fit(Xn, yn)},
                 args.repeats)
        report(f"NIPALS(20) fit {n} x 1000", t)
        tl.append(t["virazo"])
        tp.append(t["peer"])
    slope = lambda ts: float(np.polyfit(np.log(ns), np.log(ts), 1)[0])  # noqa: E731
    print(f"  growth in rows 1000 -> 8000: virazo n^{slope(tl):.2f}, scikit-learn n^{slope(tp):.2f}")


if __name__ == "__main__":
    main()
