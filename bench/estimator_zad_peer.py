#!/usr/bin/env python3
"""Peer timing for the calibration figure of bench/estimator_zad_bench.cpp: scikit-learn
GridSearchCV over the same 62 preprocessing chains of depth <= 2 (identity, two
Savitzky-Golay smoothers, three Savitzky-Golay derivatives, two polynomial detrends, two
Gaussian smoothers; at most one smoother, one derivative and one detrend per chain) crossed
with PLSRegression(1 .. 25 components), 3 contiguous folds, negative MSE, refit on all rows,
on 300 x 256 spectra of six broad bands with one target, one thread.

Run: /usr/bin/python3 bench/estimator_zad_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.ndimage import gaussian_filter1d  # noqa: E402
from scipy.signal import savgol_filter  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402

N, P = 300, 256


def detrend(X, degree):
    t = np.linspace(-1.0, 1.0, X.shape[1])
    V = np.vander(t, degree + 1)
    coef, *_ = np.linalg.lstsq(V, X.T, rcond=None)
    return X - (V @ coef).T


PRESETS = {
    "identity": lambda X: X,
    "sg_smooth_w11_p2": lambda X: savgol_filter(X, 11, 2, axis=1),
    "sg_smooth_w21_p3": lambda X: savgol_filter(X, 21, 3, axis=1),
    "sg_d1_w11_p2": lambda X: savgol_filter(X, 11, 2, deriv=1, axis=1),
    "sg_d1_w21_p3": lambda X: savgol_filter(X, 21, 3, deriv=1, axis=1),
    "sg_d2_w11_p2": lambda X: savgol_filter(X, 11, 2, deriv=2, axis=1),
    "detrend_d1": lambda X: detrend(X, 1),
    "detrend_d2": lambda X: detrend(X, 2),
    "gauss_d0_s1": lambda X: gaussian_filter1d(X, 1.0, axis=1, truncate=4.0),
    "gauss_d0_s2": lambda X: gaussian_filter1d(X, 2.0, axis=1, truncate=4.0),
}
ROLES = [
    ["sg_smooth_w11_p2", "sg_smooth_w21_p3", "gauss_d0_s1", "gauss_d0_s2"],
    ["sg_d1_w11_p2", "sg_d1_w21_p3", "sg_d2_w11_p2"],
    ["detrend_d1", "detrend_d2"],
]


def chains(depth):
    out = [("identity",)]

    def extend(chain, used):
        if len(chain) >= depth:
            return
        for r, members in enumerate(ROLES):
            if r in used:
                continue
            for m in members:
                longer = chain + (m,)
                out.append(longer)
                extend(longer, used | {r})

    extend((), set())
    return sorted(out, key=lambda c: (len(c), ">".join(c)))


def apply_chain(chain):
    def run(X):
        for name in chain:
            X = PRESETS[name](X)
        return X

    return FunctionTransformer(run)


def make_spectra(rng):
    grid = np.arange(P, dtype=np.float64)
    centres = (0.1 + 0.15 * np.arange(6))[:, None] * P
    shapes = np.exp(-0.5 * ((grid[None, :] - centres) / (0.05 * P)) ** 2)
    c = rng.random((N, 6))
    X = c @ shapes + 0.01 * (rng.random((N, P)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(N) - 0.5)
    return X, y


def main():
    X, y = make_spectra(np.random.default_rng(62))
    all_chains = chains(2)
    assert len(all_chains) == 62
    pipe = Pipeline([("pre", FunctionTransformer()), ("pls", PLSRegression(scale=False))])
    grid = {"pre": [apply_chain(c) for c in all_chains], "pls__n_components": list(range(1, 26))}
    search = GridSearchCV(pipe, grid, cv=KFold(3), scoring="neg_mean_squared_error", n_jobs=1)
    t0 = time.perf_counter()
    search.fit(X, y)
    t = time.perf_counter() - t0
    print(f"GridSearchCV 62 chains x 25 PLS, cv 3, {N}x{P}   {t * 1e3:10.0f} ms")


if __name__ == "__main__":
    main()
