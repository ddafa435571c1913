#!/usr/bin/python3
"""scikit-learn timings beside BM_IrivRound and BM_Ga of bench/stochastic_selection_bench.cpp:
one IRIV round over 60 features (n = 100, 5 components: 100 sub-models, 6100
cross-validations) and GA-PLS with 10 generations of 20 (n = 100, p = 60, 10 components,
subsets of 10 to 30 features, mutation rate 0.2), each a plain Python replay over
PLSRegression(scale=True) and cross_val_predict with 5 contiguous folds, one thread. The
replays are those of tests/fixtures/gen_stochastic_selection_refs.py, here without their
near-tie checks and without their cache of scored subsets (the library caches nothing).
The data and the timer are interval_selection_peer.py's. Prints the median seconds of each.

    /usr/bin/python3 bench/stochastic_selection_peer.py [--repeats N]
"""
import argparse
import os
import sys

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

from sklearn.model_selection import KFold  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import gen_stochastic_selection_refs as replay  # noqa: E402
from interval_selection_peer import median_s, spectra  # noqa: E402

replay.GAP = -1.0  # timing only: never stop on a near tie
replay.DRAW_GAP = -1.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    X, y = spectra(100, 60, 11)
    folds = list(KFold(n_splits=5).split(X))
    cases = [
        ("IRIV round n 100 p 60", lambda: replay.iriv(replay.Scorer(X, y, folds, 5, cache=False), 60, 1, 1)),
        ("GA n 100 p 60 10 x 20", lambda: replay.ga(replay.Scorer(X, y, folds, 10, cache=False), 60, 10, 20, 10, 30,
                                                    0.2, 1)),
    ]
    for name, fn in cases:
        print(f"{name:<32s} {median_s(fn, args.repeats):8.3f} s", flush=True)


if __name__ == "__main__":
    main()
