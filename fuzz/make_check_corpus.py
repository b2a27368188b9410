#!/usr/bin/env python3
"""Writes the seed corpus of check_fuzzer from real captures of sensornet-feed (seed 42, the
virtual clock): whole, cut, repeated, torn and mutated text captures and JSON Lines records, and
the hostile cases of the checker's tests. Every input starts with the fuzzer's mode byte: bit 0
JSON Lines, bit 1 seed 42 given, the other bits the chunk size.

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
    os.makedirs(HERE, exist_ok=True)
    for name, (mode, body) in cases.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(bytes([mode]) + body)


if __name__ == "__main__":
    main()
