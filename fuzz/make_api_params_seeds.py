#!/usr/bin/env python3
"""Writes the seed corpus of api_params_fuzz into the given directory: for every section
(each typed-transform group, the pipeline with each operator kind, the model from each
starting configuration) a smooth matrix and parameter bytes near the registered defaults,
plus the inputs that showed the Gaussian-order and local-SNV-window faults. The byte
layout follows api_params_draw.hpp (Draw, draw_matrix). Not part of the build:

    python3 fuzz/make_api_params_seeds.py fuzz/corpus/api_params
"""
import os
import random
import struct
import sys

TYPED_GROUPS = 30
SECTIONS = TYPED_GROUPS + 10
PIPELINE = TYPED_GROUPS  # the next five sections
MODEL = TYPED_GROUPS + 5  # the last five

INT_EDGES = [0, 1, -1, 2, 3, 4, 5, 7, 11, 501, 502, 1023, 1024, 65535, 1 << 30, 2147483646, 2147483647,
             -2147483648, -2]
SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 4.0, 0.1, 0.999, 1e-10, 1e-3, 1.4826, 1e5, 1e10]


def small_int(v):
    """An i32 draw of v in [-2, 64]."""
    assert -2 <= v <= 64
    return bytes([0, v + 2])


def edge_int(v):
    return bytes([200, INT_EDGES.index(v)])


def i32(v):
    if -2 <= v <= 64:
        return small_int(v)
    if v in INT_EDGES:
        return edge_int(v)
    return bytes([240]) + struct.pack('<i', v)


def i64(v):
    """An i64 draw below 2^31 goes through the i32 draw."""
    return bytes([0]) + i32(v)


def f64(v):
    if v in SPECIAL and not (v == 0.0 and str(v).startswith('-')):
        return bytes([100, SPECIAL.index(v)])
    if v * 4 == int(v * 4) and -32 <= v * 4 <= 31:
        return bytes([0, int(v * 4) & 0xff])
    return bytes([255]) + struct.pack('<d', v)


def budget(v):
    assert -2 <= v <= 61
    return bytes([v + 2])


def matrix(rows, cols, rng):
    """rows x cols smooth cells (no wild ones); one byte per cell perturbs the base."""
    head = bytes([rows - 1, cols - 1, 255])
    return head + bytes(rng.randrange(1, 256) for _ in range(rows * cols))


def seed(section, rows, cols, params, rng):
    return bytes([section]) + matrix(rows, cols, rng) + params


def typed_seeds(rng):
    p = {
        0: i32(1) + i32(1) + i32(0),
        1: i32(1) + i32(1) + f64(1.4826),
        2: i32(11) + i32(0) + f64(0.0),
        3: bytes([0, 0]),
        4: i32(2) + bytes([0, 0]),
        5: b'',
        6: f64(0.0) + f64(1.0) + f64(1e-3) + i32(1),
        7: f64(0.0) + f64(1.0),
        8: b'',
        9: i32(2),
        10: b'',
        11: i32(0) + i32(1) + f64(1e-10),
        12: i64(2) + i64(17),
        13: i64(25),
        14: bytes([4]) + f64(1.25) + f64(2.5) + f64(6.0) + f64(7.75) + bytes([0]) + i32(0) + i32(0) + i32(0) +
            i32(0) + f64(0.0) + f64(30.0) + f64(0.0) + f64(1.0) + f64(0.0),
        15: i32(5) + i32(1),
        16: bytes([3]) + f64(0.5) + f64(1.0) + f64(2.0) + bytes([255]),
        17: i32(1) + f64(1.0),
        18: f64(1.0) + i32(2),
        19: i32(5) + i32(5) + i32(1) + f64(1.0),
        20: i32(5) + i32(2) + i32(1) + i32(4) + f64(1.0) + f64(0.0),
        21: f64(1.0) + f64(0.0) + f64(4.0) + i32(1) + i32(0),
        22: i32(5) + bytes([2, 2]) + f64(0.0) + f64(1.0) + f64(1.0) + f64(2.0),
        23: f64(1e5) + f64(0.5) + f64(1e-3) + f64(1e-3) + budget(10) + i32(2) + i32(2) + bytes([1]),
        24: i32(2) + budget(10) + i32(3) + i32(2) + i32(5) + f64(1e-3),
        25: f64(0.5) + f64(1e-3) + f64(1e-3) + f64(1e-3) + budget(8),
        26: i32(1) + i32(0),
        27: i32(1) + i32(1) + i32(2) + i32(0) + i32(0) + i32(0) + bytes([1]),
        28: i32(0) + i32(0) + i32(2) + f64(2.0),
        29: i32(1) + i32(1) + bytes(b for i in range(8) for b in (0, 8 + 13 * i)) + bytes([0]),
    }
    out = {}
    for section in range(TYPED_GROUPS):
        out[f'typed-{section:02d}'] = seed(section, 8, 24, p[section], rng)
    return out


def pipeline_seeds(rng):
    defaults = {6: [2], 7: [1], 8: [5, 2], 9: [5, 2, 1], 10: [5, 3, 1], 11: [100000, 0.001, 10], 12: [20, 1e-10],
                13: [20, 1e-10], 14: [1, 0.0]}
    out = {}
    for kind in range(20):
        params = defaults.get(kind, [])
        body = bytes([0])  # one operator
        body += bytes([0, kind])
        body += bytes([len(params)])
        for v in params:
            if v == int(v) and 0 <= v + 4 < 40:
                body += bytes([0, int(v) + 4])
            else:
                body += bytes([200]) + f64(v)
        body += bytes([100])  # the count is the list's length
        body += bytes([0])  # one Y column
        body += bytes([0, rng.randrange(0, 256)] * 10)
        body += bytes([0])  # with Y
        out[f'pipeline-kind-{kind:02d}'] = seed(PIPELINE + kind % 5, 10, 20, body, rng)
    return out


def model_seeds(rng):
    out = {}
    for start in range(16):
        body = bytes([start, 1, 0])  # start, 2 components, no setters
        body += bytes([40 if start % 3 == 0 else 200])  # the SNV + Savitzky-Golay recipe for some
        if start % 3 == 0:
            body += bytes([0, 11, 0, 6, 100, 100])  # smoothing window 7, degree 2
        body += bytes([start % 3])  # Y columns
        body += bytes([0, rng.randrange(0, 256)] * 36)
        out[f'model-start-{start:02d}'] = seed(MODEL + start % 5, 12, 16, body, rng)
    return out


def fault_inputs():
    one_cell = bytes([0, 0, 255, 40])
    return {
        # Gaussian derivative of order 400, sigma 1: create answered 0 and every output was NaN.
        'fault-gaussian-order-400': bytes([21]) + bytes([0, 19, 255]) + bytes(range(1, 21)) +
        f64(1.0) + f64(0.0) + f64(4.0) + bytes([160]) + struct.pack('<H', 416) + i32(0),
        # Gaussian of order 2^31 - 1: an O(order^2) recursion after a 34 GB allocation.
        'fault-gaussian-order-int32-max': bytes([21]) + bytes([0, 19, 255]) + bytes(range(1, 21)) +
        f64(1.0) + f64(0.0) + f64(4.0) + i32(2147483647) + i32(0),
        # Local SNV with window 2^31 - 1 on one column: a 48 GB scratch on every call.
        'fault-local-snv-window-int32-max': bytes([2]) + one_cell + i32(2147483647) + i32(0) + f64(0.0),
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rng = random.Random(18)
    seeds = {}
    seeds.update(typed_seeds(rng))
    seeds.update(pipeline_seeds(rng))
    seeds.update(model_seeds(rng))
    seeds.update(fault_inputs())
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(sys.argv[1], name), 'wb') as f:
            f.write(data)
    print(f'{len(seeds)} seeds')


if __name__ == '__main__':
    main()
