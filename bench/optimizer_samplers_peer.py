#!/usr/bin/env python3
"""Peer timings for bench/optimizer_samplers_bench.cpp:
- SciPy qmc.Sobol (d=10, unscrambled) drawing the point of trial 200, and qmc.LatinHypercube
  drawing 256 strata over the 8 numeric parameters;
- a NumPy rewrite of one TPE ask over the same 10 parameters after 200 completed trials, and of
  one CMA-ES generation (update, 10 new members, one trial) over its 8 numeric parameters;
- scikit-learn GaussianProcessRegressor(RBF(sqrt(h), fixed), alpha=1e-6, optimizer=None) fit on
  500 to 5,000 observations and predict(return_std=True) at 64 candidates, on the benchmark's own
  data: observation t is the SplitMix64 draws 8t .. 8t + 7 of seed 42, its value the sum of
  (u_j - 0.3 - 0.05 j)^2, and the candidates follow the draws of the timed ask.

Run: /usr/bin/python3 bench/optimizer_samplers_peer.py
"""
import math
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
from scipy.spatial.distance import pdist  # noqa: E402
from scipy.stats import qmc  # noqa: E402
from sklearn.gaussian_process import GaussianProcessRegressor  # noqa: E402
from sklearn.gaussian_process.kernels import RBF  # noqa: E402

import optimizer_peer  # noqa: E402  (its SplitMix64 stream and timing)


def median_seconds(fn, repeats=7):
    return optimizer_peer.median_seconds(fn, repeats)[0]


def sobol_point():
    engine = qmc.Sobol(d=10, scramble=False)
    engine.fast_forward(200)
    return lambda: engine.random(1)


def lhs_strata():
    return lambda: qmc.LatinHypercube(d=8, seed=7).random(256)


def tpe_ask(rng=np.random.default_rng(3)):
    """One TPE ask: per numeric parameter sort the 200-trial history, split off the best
    quarter, score 24 candidates by the ratio of Parzen densities; per choice parameter weight
    the choices by their good and bad counts."""
    history = rng.random((200, 8))
    choices = rng.integers(0, 4, size=(200, 2))
    values = rng.random(200)

    def ask():
        order = np.argsort(values)
        n, n_good = 200, 50
        bw = max(1 / math.sqrt(n), 0.05)
        out = []
        for j in range(8):
            x = history[order, j]
            good, bad = x[:n_good], x[n_good:]
            centre = good[np.minimum((n_good * rng.random(24)).astype(int), n_good - 1)]
            cand = np.clip(centre + rng.standard_normal(24) * bw, 0, 1 - 2 ** -53)
            lg = np.exp(-0.5 * ((cand[:, None] - good[None, :]) / bw) ** 2).sum(1) / (n_good * bw) + 1e-12
            lb = np.exp(-0.5 * ((cand[:, None] - bad[None, :]) / bw) ** 2).sum(1) / ((n - n_good) * bw) + 1e-12
            out.append(cand[np.argmax(lg / lb)])
        for j in range(2):
            c = choices[order, j]
            g = 1 + np.bincount(c[:n_good], minlength=4)
            b = 1 + np.bincount(c[n_good:], minlength=4)
            w = (g / (n_good + 4)) / (b / (n - n_good + 4))
            out.append(int(np.searchsorted(np.cumsum(w), rng.random() * w.sum())))
        return out

    return ask


def cma_generation(rng=np.random.default_rng(4)):
    """One separable CMA-ES generation over 8 dimensions: rank the 10 members, recombine the 5
    best, update both paths, the diagonal and sigma, draw the next 10 members and one trial."""
    n, lam, mu = 8, 10, 5
    w = np.log(mu + 0.5) - np.log(np.arange(1, mu + 1))
    w /= w.sum()
    mueff = 1 / np.sum(w ** 2)
    cs = (mueff + 2) / (n + mueff + 5)
    ds = 1 + 2 * max(0, math.sqrt((mueff - 1) / (n + 1)) - 1) + cs
    cc = (4 + mueff / n) / (n + 4 + 2 * mueff / n)
    k = (n + 2) / 3
    c1 = 2 / ((n + 1.3) ** 2 + mueff) * k
    cmu = min(1 - c1, 2 * (mueff - 2 + 1 / mueff) / ((n + 2) ** 2 + mueff) * k)
    chi = math.sqrt(n) * (1 - 1 / (4 * n) + 1 / (21 * n * n))
    state = dict(mean=np.full(n, 0.5), sigma=0.2, diag=np.ones(n), ps=np.zeros(n), pc=np.zeros(n), gen=0,
                 pop=rng.random((lam, n)))
    scores = rng.random(lam)

    def step():
        s = state
        x = s["pop"][np.argsort(scores, kind="stable")[:mu]]
        mean = w @ x
        y = (mean - s["mean"]) / s["sigma"]
        s["ps"] = y / np.sqrt(s["diag"]) * math.sqrt((2 - cs) * cs * mueff) + (1 - cs) * s["ps"]
        ns = np.linalg.norm(s["ps"])
        h = 1.0 if ns / math.sqrt(1 - (1 - cs) ** (2 * (s["gen"] + 1))) < (2 / (n + 1) + 1.4) * chi else 0.0
        s["pc"] = (1 - cc) * s["pc"] + h * math.sqrt((2 - cc) * cc * mueff) * y
        r = w @ (((x - s["mean"]) / s["sigma"]) ** 2)
        f = 1 - c1 - cmu + (1 - h) * c1 * cc * (2 - cc)
        s["diag"] = np.maximum(1e-20, cmu * r + s["diag"] * f + c1 * s["pc"] ** 2)
        s["sigma"] = min(max(s["sigma"] * math.exp(cs / ds * (ns / chi - 1)), 1e-10), 10.0)
        s["mean"] = mean
        s["gen"] += 1
        s["pop"] = np.clip(np.sqrt(s["diag"]) * s["sigma"] * rng.standard_normal((lam, n)) + mean, 0, 1 - 2 ** -53)
        return rng.random(10)

    return step


def gp_data(n):
    """The benchmark's observations, values and the timed ask's 64 candidates."""
    u = optimizer_peer.splitmix_uniforms(42, 8 * n + 8 + 64 * 8)
    x = u[:8 * n].reshape(n, 8)
    y = ((x - 0.3 - 0.05 * np.arange(8)) ** 2).sum(1)
    candidates = u[8 * n + 8:].reshape(64, 8)
    return x, y, candidates


def gp_fit_predict(n):
    x, y, candidates = gp_data(n)
    z = (y - y.mean()) / (y.std() + 1e-12)
    d = pdist(x, "sqeuclidean")
    h = 0.5 * np.partition(d, d.size // 2)[d.size // 2]

    def run():
        gp = GaussianProcessRegressor(RBF(length_scale=math.sqrt(h), length_scale_bounds="fixed"), alpha=1e-6,
                                      optimizer=None)
        gp.fit(x, z)
        return gp.predict(candidates, return_std=True)

    return run


def main():
    print("SciPy Sobol, point of trial 200 (d = 10): %.1f us" % (1e6 * median_seconds(sobol_point(), 50)))
    print("SciPy Latin hypercube, 256 x 8 strata: %.1f us" % (1e6 * median_seconds(lhs_strata(), 50)))
    print("NumPy TPE ask after 200 trials over 10 parameters: %.1f us" % (1e6 * median_seconds(tpe_ask(), 50)))
    print("NumPy CMA-ES generation over 8 dimensions: %.1f us" % (1e6 * median_seconds(cma_generation(), 50)))
    for n in (500, 1000, 2000, 5000):
        t = median_seconds(gp_fit_predict(n), 3 if n < 5000 else 1)
        print("scikit-learn GP fit + predict(64, std), %d observations: %.1f ms" % (n, 1e3 * t))


if __name__ == "__main__":
    main()
