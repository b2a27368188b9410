#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of shortest_fuzzer: one file a case, each a few little-endian doubles
(the edges of writeShortest's tests: extremes, subnormals, halfway ties, integers past 2^53, the
switch between fixed and scientific notation)."""
import math
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shortest-corpus")

CASES = {
    "extremes": [0.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, math.inf,
                 -math.inf, math.nan],
    "subnormals": [1e-323, 9e-323, 2.225073858507201e-308, 1.5e-315],
    "halfway": [float.fromhex("0x1.2b52b496b40e9p+50"), float.fromhex("0x1.fbe8599d7d2a8p+46"),
                1316436775194682.25],
    "integers": [2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 55, 123456789012345680000.0, 1e22, 1e23, 100.0],
    "switch": [0.001, 0.0001, 0.00012, 1e-5, 1e4, 1e5, 123456.0, 1.5e22, 1e100, 1.5e-100],
    "generated": [9.754765937477812, -7.2961983347073565, 42.5, 108479.99999, 0.4816349554257471],
}

os.makedirs(HERE, exist_ok=True)
for name, values in CASES.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(b"".join(struct.pack("<d", v) for v in values))
