#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of fleet_check_fuzzer from a real fleet capture of sensornet-feed
(nodes 1-2, seed 42, 3 data sets each, the virtual clock at 250 ms): whole, with the notification
payloads a subscriber gets, shuffled, cut, with a line lost, repeated or changed. Every input
starts with the fuzzer's mode byte (bits 0-1 nodes - 1, bit 2 from N2, bit 3 count 3, bit 4 the
virtual clock, bit 5 two workers, bit 6 seed 42 given, bit 7 notifications expected) and its
chunk byte.

Usage: fuzz/make_fleet_corpus.py [path of sensornet-feed, default build/feed/sensornet-feed]"""
import json
import os
import random
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fleet-corpus")


def notification(record):
    r = json.loads(record)
    if r["match"] is None:
        return None
    key = b'"match":'
    obj = record[record.rindex(key) + len(key):-1]
    return b'{"node":"%s","seq":%d,' % (r["node"].encode(), r["seq"]) + obj[1:]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/feed/sensornet-feed"
    out = subprocess.run([binary, "--seed", "42", "--clock", "virtual", "--period", "250",
                          "--nodes", "2", "--count", "3", "--format", "jsonl"],
                         check=True, capture_output=True).stdout
    records = out.split(b"\n")[:-1]
    with_notes = []
    for r in records:
        with_notes.append(r)
        n = notification(r)
        if n is not None:
            with_notes.append(n)
    rng = random.Random(7)
    shuffled = list(with_notes)
    rng.shuffle(shuffled)
    changed = list(records)
    changed[2] = changed[2].replace(b'"humidity":[', b'"humidity":[1')
    cases = {
        "whole": (89, records),
        "whole_two_workers": (89 | 32, records),
        "whole_no_seed_no_count": (81, records),
        "notifications": (89 | 128, with_notes),
        "shuffled": (89 | 128 | 32, shuffled),
        "lost": (89, records[:2] + records[3:]),
        "repeated": (89, records + records[1:2]),
        "changed": (89, changed),
        "real_clock": (73, records),
    }
    os.makedirs(HERE, exist_ok=True)
    for name, (mode, lines) in cases.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(bytes([mode, 3]) + b"\n".join(lines) + b"\n")
    with open(os.path.join(HERE, "cut"), "wb") as f:
        f.write(bytes([89, 0]) + b"\n".join(records)[:-500])


if __name__ == "__main__":
    main()
