#!/usr/bin/env python3
"""Peer timing for bench/multimodal_bench.cpp, one thread: scikit-learn ColumnTransformer of
StandardScaler (1000-point spectrum), PCA(10) with its default solver (flattened 64 x 64
image) and StandardScaler + OneHotEncoder (a number and one of 50 categories), each block
weighted, then Ridge(1.0), on 2000 rows; fit, and prediction of the same rows.

Run: /usr/bin/python3 bench/multimodal_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import OneHotEncoder, StandardScaler  # noqa: E402

ROWS, P, PIX, K = 2000, 1000, 64 * 64, 10
rng = np.random.default_rng(0)
nir = rng.standard_normal((ROWS, P))
image = rng.standard_normal((ROWS, PIX))
number = rng.standard_normal((ROWS, 1))
cats = np.array([f"site-{i % 50}" for i in range(ROWS)], dtype=object)[:, None]
y = rng.standard_normal(ROWS)
X = np.hstack([nir, image, number, cats]).astype(object)

ct = ColumnTransformer([
    ("nir", StandardScaler(), list(range(P))),
    ("image", PCA(K), list(range(P, P + PIX))),
    ("number", StandardScaler(), [P + PIX]),
    ("cat", OneHotEncoder(handle_unknown="ignore", sparse_output=False), [P + PIX + 1]),
], transformer_weights={"nir": 1.0, "image": 0.5, "number": 2.0, "cat": 2.0})
model = make_pipeline(ct, Ridge(alpha=1.0))


def timed(fn, repeats=3):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


fit_ms = timed(lambda: model.fit(X, y))
predict_ms = timed(lambda: model.predict(X))
print(f"sklearn ColumnTransformer+Ridge fit     {fit_ms:9.2f} ms")
print(f"sklearn ColumnTransformer+Ridge predict {predict_ms:9.2f} ms")
