#!/usr/bin/env python3
"""Peer timing for bench/estimator_classifier_bench.cpp on the same 2000 x 500 spectra of 5
classes, one thread: scikit-learn PLSRegression(5, scale=False) of the one-hot classes, then
LinearDiscriminantAnalysis, LogisticRegression(penalty=None) or QuadraticDiscriminantAnalysis
on its scores, and plain PLS-DA (argmax of the PLS prediction); fit, and decision values of
the same rows.

Run: /usr/bin/python3 bench/estimator_classifier_peer.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.discriminant_analysis import LinearDiscriminantAnalysis, QuadraticDiscriminantAnalysis  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402

ROWS, COLS, CLASSES, COMPONENTS = 2000, 500, 5, 5


def data():
    i = np.arange(ROWS)[:, None].astype(float)
    j = np.arange(COLS)[None, :].astype(float)
    c = (np.arange(ROWS) % CLASSES)[:, None].astype(float)
    X = 0.5 + 0.1 * (c + 1) * np.sin(0.02 * j * (c + 1)) + 0.2 * np.sin(0.37 * i + 0.11 * j) + 0.05 * np.sin(0.0137 * i * j + 0.3 * j)
    return X, np.arange(ROWS) % CLASSES


class Head:
    def __init__(self, head):
        self.head = head

    def fit(self, X, y):
        self.pls = PLSRegression(COMPONENTS, scale=False).fit(X, np.eye(CLASSES)[y])
        if self.head is not None:
            self.head.fit(self.pls.transform(X), y)
        return self

    def decision(self, X):
        if self.head is None:
            return self.pls.predict(X)
        T = self.pls.transform(X)
        return self.head.predict_proba(T) if isinstance(self.head, QuadraticDiscriminantAnalysis) \
            else self.head.decision_function(T)


def median_ms(fn, repeats=7):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def main():
    X, y = data()
    heads = {
        "pls_lda": lambda: LinearDiscriminantAnalysis(),
        "pls_logistic": lambda: LogisticRegression(penalty=None, max_iter=500),
        "pls_qda": lambda: QuadraticDiscriminantAnalysis(),
        "pls_da": lambda: None,
    }
    for name, make in heads.items():
        fit_ms = median_ms(lambda: Head(make()).fit(X, y))
        model = Head(make()).fit(X, y)
        decision_ms = median_ms(lambda: model.decision(X))
        print(f"sklearn {name:13s} fit {fit_ms:8.2f} ms   decision {decision_ms:7.2f} ms")


if __name__ == "__main__":
    main()
