#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of check_fuzzer from real captures of sensornet-feed (seed 42, the
virtual clock): whole, cut, repeated, torn and mutated text captures and JSON Lines records, and
the hostile cases of the checker's tests, under the clock options that describe them and others.
Every input starts with the fuzzer's mode byte (bit 0 JSON Lines, bit 1 seed 42 given, the other
bits the chunk size) and its clock byte (bit 0 virtual, bits 1-2 the period 1000, 0, 250 or 1 ms,
bits 3-7 the seconds searched back).

Usage: fuzz/make_check_corpus.py [path of sensornet-feed, default build/feed/sensornet-feed]"""
import os
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-corpus")
START = b"\n\n" + b"*" * 80 + b"\n"


def feed(binary, *args):
    return subprocess.run([binary, "--seed", "42", "--clock", "virtual", "--period", "0", *args],
                          check=True, capture_output=True).stdout


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/feed/sensornet-feed"
    text = feed(binary, "--count", "2")
    jsonl = feed(binary, "--count", "2", "--format", "jsonl")
    second = text.index(START, 1)
    first, last = text[:second], text[second:]
    lines = text.split(b"\n")
    digit = bytearray(text)
    digit[text.index(b"Temperature:\n", second) + 13] ^= 1
    value = text.index(b"Temperature:\n") + 13
    header = text.index(b"at: ") + 4
    stamp_end = text.index(b"\n", header)
    cases = {
        "text_whole": (0, text),
        "text_seed_given": (2 | 4 * 3, text),
        "text_repeat": (2, first + last + last),
        "text_cut": (4 * 9, text[: second + 9000]),
        "text_leading": (2 | 4 * 40, b"end of a report\n\n" + text),
        "text_torn": (2, first[: len(first) // 2] + last[len(last) // 2 :] + last[: len(last) // 2]
                      + first[len(first) // 2 :]),
        "text_digit": (2, bytes(digit)),
        "text_line_removed": (2, b"\n".join(lines[:700] + lines[701:])),
        "text_crlf": (2, first + last.replace(b"\n", b"\r\n")),
        "text_day_99": (2, text[:header] + b"Thu Jan 99 03:00:42:000 1970" + text[stamp_end:second]),
        "text_year_99999": (2, text[:header] + b"Thu Jan 1 03:00:42:000 99999" + text[stamp_end:second]),
        "text_1e999": (2, text[:value] + b"1e999" + text[text.index(b"\n", value):second]),
        "text_400_digits": (2, first[:400] + b"9" * 400 + b"\n"),
        "text_binary": (0, bytes(range(256)) * 4),
        "jsonl_whole": (1, jsonl),
        "jsonl_seed_given": (3 | 4 * 5, jsonl),
        "jsonl_cut": (3, jsonl[: len(jsonl) - 500]),
        "jsonl_leading": (3, jsonl[300:]),
        "jsonl_seq_400_digits": (1, b'{"seq":' + b"9" * 400 + b',"seed":42}\n'),
        "jsonl_day_99": (1, b'{"seq":0,"seed":42,"time":"1970-01-99T03:00:42.000+03:00"}\n'),
        "jsonl_1e999": (3, jsonl.replace(b'"temperature":[', b'"temperature":[1e999,', 1)),
    }
    # The captures' own clock: virtual, period 0, a search of 2 s; and the others.
    own = 1 | 1 << 1 | 2 << 3
    clocks = {"": own, "_real": 2 << 3, "_period_250": 1 | 2 << 1, "_period_1": 3 << 1 | 31 << 3}
    moved = bytearray(text)
    moved[text.index(b"at: ", second) + 21] ^= 1  # a millisecond digit of the second stamp
    cases["text_stamp_moved"] = (2, bytes(moved))
    cases["jsonl_tail_other_seq"] = (1, jsonl + b'{"seq":99999,"seed":7777')
    cases["text_1970_not_a_report"] = (
        0, START + b"Notification coming from: N1 at: Thu Jan 1 00:00:00:000 1970\nTHIS IS NOT\n")
    os.makedirs(HERE, exist_ok=True)
    for old in os.listdir(HERE):
        os.remove(os.path.join(HERE, old))
    for name, (mode, body) in cases.items():
        for suffix, clock in clocks.items():
            if suffix and not name.endswith(("whole", "stamp_moved")):
                continue
            with open(os.path.join(HERE, name + suffix), "wb") as f:
                f.write(bytes([mode, clock]) + body)


if __name__ == "__main__":
    main()
