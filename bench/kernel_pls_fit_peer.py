#!/usr/bin/env python3
"""Kernel PLS fit with its in-sample predictions, beside the scikit-learn steps a user would
run instead, alternately in one run on one thread (the peer of BM_KernelPlsRbfFitWrapper in
models_extended_nonlinear_bench.cpp).

    /usr/bin/python3 bench/kernel_pls_fit_peer.py --so build/release/virazo.so.2 [--repeats N]
                                                  [--n 2000] [--p 1000] [--components 5]

- virazo: qmx_estimators_kernel_pls_fit, RBF kernel with gamma 1/p, centred y: the fit, the
  predictions of the training rows and their RMSE, packed into a result container;
- peer: rbf_kernel(X, gamma=1/p), KernelCenterer, then PLSRegression(scale=False) fitted on
  the centred Gram matrix and predicting it (direct kernel PLS), and the RMSE.
Prints the medians and the ratio peer / virazo (above 1: virazo is faster), and the largest
difference between the two sets of in-sample predictions (the component loops differ, so
this is a plausibility check, not an agreement test).
"""
import argparse
import ctypes as C
import os
import statistics
import time

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.metrics.pairwise import rbf_kernel  # noqa: E402
from sklearn.preprocessing import KernelCenterer  # noqa: E402

# The data and the timing helpers of the other peers (same directory).
from augmentation_peers import View, timed_pair, view  # noqa: E402
from models_extended_pls_peers import spectra  # noqa: E402


class Library:
    def __init__(self, path):
        self.so = C.CDLL(os.path.abspath(path))
        vp, i32, f64 = C.c_void_p, C.c_int32, C.c_double
        PV = C.POINTER(View)
        for name, res, args in (
            ("qmx_context_create", i32, [C.POINTER(vp)]), ("qmx_context_destroy", None, [vp]),
            ("qmx_context_last_error", C.c_char_p, [vp]),
            ("qmx_config_create", i32, [C.POINTER(vp)]), ("qmx_config_destroy", None, [vp]),
            ("qmx_config_set_n_components", i32, [vp, i32]),
            ("qmx_estimators_kernel_pls_fit", i32, [vp, vp, i32, f64, f64, i32, PV, PV, C.POINTER(vp)]),
            ("qmx_method_result_get_double_matrix", i32,
             [vp, C.c_char_p, C.POINTER(C.POINTER(f64)), C.POINTER(C.c_int64), C.POINTER(C.c_int64)]),
            ("qmx_method_result_destroy", None, [vp]),
        ):
            f = getattr(self.so, name)
            f.restype, f.argtypes = res, args
        self.ctx, self.cfg = vp(), vp()
        assert self.so.qmx_context_create(C.byref(self.ctx)) == 0
        assert self.so.qmx_config_create(C.byref(self.cfg)) == 0

    def fit(self, X, y, components):
        """The in-sample predictions of an RBF kernel PLS fit (gamma 0: 1/p)."""
        assert self.so.qmx_config_set_n_components(self.cfg, components) == 0
        out = C.c_void_p()
        s = self.so.qmx_estimators_kernel_pls_fit(self.ctx, self.cfg, 1, 0.0, 1.0, 3, C.byref(view(X)),
                                                  C.byref(view(y)), C.byref(out))
        if s != 0:
            raise RuntimeError(f"kernel_pls_fit: status {s}: {self.so.qmx_context_last_error(self.ctx)}")
        data, rows, cols = C.POINTER(C.c_double)(), C.c_int64(), C.c_int64()
        assert self.so.qmx_method_result_get_double_matrix(out, b"predictions", C.byref(data), C.byref(rows),
                                                           C.byref(cols)) == 0
        predictions = np.ctypeslib.as_array(data, shape=(rows.value * cols.value,)).copy()
        self.so.qmx_method_result_destroy(out)
        return predictions


def peer(X, y, components):
    Kc = KernelCenterer().fit_transform(rbf_kernel(X, gamma=1.0 / X.shape[1]))
    predictions = PLSRegression(components, scale=False).fit(Kc, y).predict(Kc).ravel()
    return predictions, np.sqrt(np.mean((y.ravel() - predictions) ** 2))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--so", required=True)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--p", type=int, default=1000)
    ap.add_argument("--components", type=int, default=5)
    args = ap.parse_args()

    lib = Library(args.so)
    X, Y = spectra(args.n, args.p, 1, 45)
    X, y = np.ascontiguousarray(X), np.ascontiguousarray(Y[:, :1])
    ours, theirs = timed_pair(lambda: lib.fit(X, y, args.components), lambda: peer(X, y, args.components),
                              args.repeats)
    gap = np.max(np.abs(lib.fit(X, y, args.components) - peer(X, y, args.components)[0]))
    print(f"kernel PLS RBF fit + in-sample predictions {args.n}x{args.p}, {args.components} components: "
          f"virazo {ours:8.1f} ms  peer {theirs:8.1f} ms  ratio {theirs / ours:5.2f}  "
          f"largest prediction gap {gap:.2e}")


if __name__ == "__main__":
    main()
