#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of match_fuzzer: the program's own criteria and the edge cases of the
matching tests. An input is four texts (subscriber ID and three criteria), each ended by a
backslash and one more character, then the sample values as raw little-endian doubles."""
import math
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

CRITERIA = {
    "program": ("N3", "Acceleration > 3", "temperature > 24", "Pressure > 33"),
    "greater_equal": ("N3", "Acceleration >= 3", "xxxx", "xxxx"),
    "less_equal": ("N3", "Pressure <= 10", "temperature <= 0", "xxxx"),
    "not_equal": ("N3", "Acceleration != 0", "xxxx", "xxxx"),
    "equal": ("N3", "temperature = -1.5", "xxxx", "xxxx"),
    "no_space": ("N3", "Pressure >33", "Pressure >3", "xxxx"),
    "unreadable": ("N3", "Acceleration >", "Acceleration > ", "Pressure > abc"),
    "out_of_range": ("N3", "Acceleration > 1e999", "Acceleration < -1e999", "Acceleration = 1e-999"),
    "nan_threshold": ("N3", "Acceleration > nan", "Acceleration != nan", "temperature = inf"),
    "names": ("N3", "TEMPERATURE > 24", "Humidity > 0", "Temperature > 24"),
    "two_operators": ("N3", "Acceleration < 1 >x", "> 0.5 Acceleration", "Pressure <= 10 >= 5"),
    "slot_order": ("N3", "temperature > -1", "temperature < 1", "Acceleration > -1"),
    "default": ("", "xxxx", "xxxx", "xxxx"),
    "hex_and_space": ("subscriber 7", "Pressure >   0x1p4 kPa", "temperature <\t-1e-5", ""),
}

VALUES = [0.0, 3.0, 4.0, -0.0, 5.5, 24.0, 33.0, math.nan, math.inf, -math.inf, 5e-324, 2.2250738585072014e-308,
          1.7976931348623157e308, -1.5, 1e6, 0.0000123, 98.76543, 100.0]


def escape(text):
    return text.replace("\\", "\\\\") + "\\ "


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, texts in CRITERIA.items():
        body = "".join(escape(t) for t in texts).encode("latin-1")
        body += b"".join(struct.pack("<d", v) for v in VALUES)
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main()
