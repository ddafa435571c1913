#!/usr/bin/env python3
"""Peer timings for models_extended_nonlinear_bench, on one thread and at the same sizes.

    /usr/bin/python3 bench/models_extended_nonlinear_peers.py [--repeats N]

- "knn" LW-PLS: NearestNeighbors(30) on the autoscaled training rows, then for each of 100
  queries PLSRegression(5) (autoscaling) on its neighbours predicting it; 500 x 200
  (beside BM_LwPlsKnnPredict);
- GPR-PLS: PLSRegression(10, scale=False) scores of 1000 x 200, then
  GaussianProcessRegressor(RBF(0.1, fixed), alpha=1e-3, optimizer=None).fit and
  predict(return_std=True) on them (beside BM_GprPlsFit);
- kernel PLS: rbf_kernel and KernelCenterer on 1000 x 1000 (the Gram and centring steps of
  BM_KernelPlsRbfFit);
- Poisson PLS-GLM on 200 x 500 with 5 components, each weight from a
  PoissonRegressor(alpha=0) per feature (beside BM_PlsGlmPoisson).
Prints the median of each.
"""
import argparse
import warnings

# Thread limits, the data and the timing loop of the extended-PLS peers (same directory).
from models_extended_pls_peers import median_seconds, spectra  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.gaussian_process import GaussianProcessRegressor  # noqa: E402
from sklearn.gaussian_process.kernels import RBF  # noqa: E402
from sklearn.linear_model import PoissonRegressor  # noqa: E402
from sklearn.metrics.pairwise import rbf_kernel  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402
from sklearn.preprocessing import KernelCenterer, StandardScaler  # noqa: E402


def lw_knn(X, y, queries, k, a):
    scaler = StandardScaler().fit(X)
    nn = NearestNeighbors(n_neighbors=k).fit(scaler.transform(X))
    idx = nn.kneighbors(scaler.transform(queries), return_distance=False)
    return np.array([PLSRegression(a).fit(X[i], y[i]).predict(q[None, :])[0] for i, q in zip(idx, queries)])


def gpr_pls(X, y, k):
    T = PLSRegression(k, scale=False).fit(X, y).transform(X)
    gp = GaussianProcessRegressor(RBF(0.1, length_scale_bounds="fixed"), alpha=1e-3, optimizer=None)
    gp.fit(T, y - y.mean())
    return gp.predict(T, return_std=True)


def poisson_pls_glm(X, y, a):
    n, p = X.shape
    E = X.copy()
    T = []
    for _ in range(a):
        w = np.empty(p)
        for c in range(p):
            D = np.column_stack(T + [E[:, c]]) if T else E[:, c:c + 1]
            w[c] = PoissonRegressor(alpha=0, max_iter=100, tol=1e-10).fit(D, y).coef_[-1]
        w /= np.linalg.norm(w)
        t = E @ w
        E -= np.outer(t, E.T @ t / (t @ t))
        T.append(t)
    return PoissonRegressor(alpha=0, max_iter=100, tol=1e-10).fit(np.column_stack(T), y)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")

    X, Y = spectra(500, 200, 1, 41)
    Q, _ = spectra(100, 200, 1, 42)
    t = median_seconds(lambda: lw_knn(X, Y[:, 0], Q, 30, 5), args.repeats)
    print(f"NearestNeighbors + PLSRegression(5), 100 queries on 500x200, k=30  {t * 1e3:9.1f} ms")

    X, Y = spectra(1000, 200, 1, 44)
    t = median_seconds(lambda: gpr_pls(X, Y[:, 0], 10), args.repeats)
    print(f"PLSRegression(10) + GaussianProcessRegressor fit, return_std, 1000x200  {t * 1e3:9.1f} ms")

    X, _ = spectra(1000, 1000, 1, 45)
    t = median_seconds(lambda: KernelCenterer().fit_transform(rbf_kernel(X, gamma=1e-3)), args.repeats)
    print(f"rbf_kernel + KernelCenterer 1000x1000                                   {t * 1e3:9.1f} ms")

    X, Y = spectra(200, 500, 1, 46)
    counts = np.maximum(np.trunc(4.0 + 8.0 * Y[:, 0]), 0.0)
    t = median_seconds(lambda: poisson_pls_glm(X, counts, 5), max(1, args.repeats // 5))
    print(f"Poisson PLS-GLM by PoissonRegressor per feature, 200x500, 5 components   {t * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
