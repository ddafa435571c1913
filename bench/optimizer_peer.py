#!/usr/bin/env python3
"""Peer timings for bench/optimizer_bench.cpp: NumPy rewrites of the optimizer's random sampler
(10,000 trials over the same 20 parameters, SplitMix64 draws generated vectorized, each column
mapped by its parameter's rule) and of the median and ASHA pruning rules over the same 1,000
trials x 50 steps of reports. The checksums and pruned counts equal the benchmark's counters.

Run: /usr/bin/python3 bench/optimizer_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import math  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

GAMMA = np.uint64(0x9E3779B97F4A7C15)


def splitmix_uniforms(seed, count):
    """The first `count` SplitMix64 doubles of `seed`, in order."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed) + GAMMA * np.arange(1, count + 1, dtype=np.uint64)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53


def grid_max_index(low, high, step):
    def ulp(x):
        return max(abs(x - math.nextafter(x, -math.inf)), abs(math.nextafter(x, math.inf) - x))

    def tol(a, b):
        return min(16 * max(ulp(a), ulp(b), ulp(low), ulp(high), ulp(step)), 0.25 * abs(step))

    d = float(math.floor(math.nextafter((high - low) / step, math.inf)))
    top = low + step * d
    if top > high + tol(high, top) and d > 0:
        d -= 1
    c = low + step * (d + 1)
    return d + 1 if c <= high + tol(high, c) else d


# (kind, low, high, step) in space order, as in twenty_parameters().
SPACE = ([("grid", 1, 100, 1)] * 5 + [("grid", 0, 500, 5)] * 3 + [("logint", 1, 1000, 1)] * 3 +
         [("linear", -1, 1, 0)] * 3 + [("grid", 0, 1, 0.05)] * 2 + [("logfloat", 1e-5, 1, 0)] * 2 +
         [("choice", [0.0, 1.0, 2.0, 3.0])] + [("choice", [5.0, 7.0, 11.0, 15.0, 21.0])])


def sample_random(n_trials, seed=42):
    u = splitmix_uniforms(seed, n_trials * len(SPACE)).reshape(n_trials, len(SPACE))
    out = np.empty_like(u)
    for j, p in enumerate(SPACE):
        col = u[:, j]
        if p[0] == "grid":
            _, low, high, step = p
            n = grid_max_index(float(low), float(high), float(step))
            k = np.minimum(n, np.floor(col * (n + 1)))
            out[:, j] = np.minimum(low + step * k, high)
        elif p[0] in ("logint", "logfloat"):
            _, low, high, _ = p
            v = np.exp(math.log(low) + col * (math.log(high) - math.log(low)))
            out[:, j] = np.floor(v + 0.5) if p[0] == "logint" else v
        elif p[0] == "linear":
            _, low, high, _ = p
            out[:, j] = low + col * (high - low)
        else:
            values = np.array(p[1])
            out[:, j] = values[np.floor(len(values) * col).astype(np.int64)]
    return out


def prune_run(rule, n_trials=1000, n_steps=50, n_startup=5, eta=3):
    level = splitmix_uniforms(7, n_trials)
    running = np.ones(n_trials, dtype=bool)
    pruned = 0
    reported = np.empty(n_trials)
    for s in range(n_steps):
        count = 0
        for i in range(n_trials):
            if not running[i]:
                continue
            v = level[i] * (1.0 + 1.0 / (s + 1))
            peers = reported[:count]
            if rule == "median":
                prune = count >= n_startup and v > np.median(peers)
            else:
                n = count + 1
                prune = n >= eta and np.count_nonzero(peers < v) >= max(n // eta, 1)
            reported[count] = v
            count += 1
            if prune:
                running[i] = False
                pruned += 1
    return pruned


def median_seconds(fn, repeats=5):
    result = fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def main():
    t, values = median_seconds(lambda: sample_random(10000))
    print("random sampler 10000 x 20: %.2f ms (checksum %.6f)" % (t * 1e3, values.sum(axis=1).sum()))
    for rule in ("median", "asha"):
        t, pruned = median_seconds(lambda: prune_run(rule), repeats=3)
        print("%s pruner 1000 x 50: %.2f ms (pruned %d)" % (rule, t * 1e3, pruned))


if __name__ == "__main__":
    main()
