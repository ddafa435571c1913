#!/usr/bin/env python3
"""Side-by-side timings, on one thread and in one run, of the calls whose cost used to be
fresh memory (page faults and zero-filling) rather than arithmetic:

  * qmx_estimator_fit + qmx_estimator_predict of "models.pls.pls_regression" (NIPALS,
    10 components) on 2000 x 1000 against scikit-learn PLSRegression(10) fit + predict;
  * the role pipeline [snv, savitzky_golay (11, 2), pls_regression (10)] fit + predict on
    2000 x 1000 against a scikit-learn Pipeline of the same three steps;
  * qmx_model_fit (NIPALS, 20 components, unscaled) on 1000 to 8000 rows of 1000 columns
    against PLSRegression(20, scale=False): the log-log slope of time against rows.

virazo and its peer run alternately, each call timed on its own by the CPU time of this
process (both sides run on one thread, so other load on a shared machine counts less than
in wall time); the medians are reported with the ratio peer / virazo (above 1: virazo is
faster).

Run: /usr/bin/python3 bench/fresh_memory_peer.py --so build/release/virazo.so.2 [--repeats N]
"""
import argparse
import ctypes as C
import os
import statistics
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--so", required=True)
    ap.add_argument("--repeats", type=int, default=9)
    args = ap.parse_args()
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

    ids = (C.c_char_p * 3)(b"preprocessing.scatter.snv", b"preprocessing.derivatives.savitzky_golay",
                           b"models.pls.pls_regression")
    step_params = (C.c_void_p * 3)(lib.params("preprocessing.scatter.snv").value,
                                   lib.params("preprocessing.derivatives.savitzky_golay", window_length=11,
                                              polyorder=2).value,
                                   pls_params.value)
    pipe = C.c_void_p()
    lib.ok(lib.role_pipeline_create(lib.ctx, 3, ids, step_params, C.byref(pipe)))

    def lib_pipeline():
        lib.ok(lib.role_pipeline_fit(lib.ctx, pipe, C.byref(rec)))
        lib.ok(lib.role_pipeline_predict(lib.ctx, pipe, C.byref(Xv), C.byref(ov)))

    sk_pipe = Pipeline([
        ("snv", FunctionTransformer(snv)),
        ("savgol", FunctionTransformer(lambda A: savgol_filter(A, 11, 2, axis=1, mode="mirror"))),
        ("pls", PLSRegression(n_components=10)),
    ])

    def sk_pipeline():
        sk_pipe.fit(X, y).predict(X)

    lib_pipeline()
    sk_pipeline()
    report("role pipeline [snv, savgol, pls(10)] fit+predict", race({"virazo": lib_pipeline, "peer": sk_pipeline},
                                                                    args.repeats))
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
