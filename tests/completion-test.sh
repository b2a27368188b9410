#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of sensornet-feed and sensornet-check, run against the built programs'
# own --help: each row is the command line typed so far and the words it must offer.
# usage: completion-test.sh COMPLETION-FILE FEED CHECK
set -uo pipefail
source "$1"
feed=$2 check=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/capture.txt" "$dir/ca.crt" "$dir/cert.pem"
failures=0

# expect WORDS-OFFERED PROGRAM WORD... (the last word is the one being completed)
expect() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _sensornet_complete
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
  want=$(printf '%s\n' $want | sort | paste -sd ' ')
  if [[ "$got" != "$want" ]]; then
    printf 'FAIL: %s\n  want: [%s]\n  got:  [%s]\n' "${COMP_WORDS[*]}" "$want" "$got"
    failures=$((failures + 1))
  fi
}

expect "--format"                         "$feed" --fo
expect "--period"                         "$feed" --per
expect "--cafile --capath --cert --client-id --clock --connect-rate --connections --count --criterion --crlf" "$feed" --c
expect "$dir"                            "$feed" --capath "$dir"
expect "text jsonl csv"                   "$feed" --format ""
expect "jsonl"                            "$feed" --format j
expect "real virtual"                     "$feed" --count 3 --clock ""
expect "0 1 2"                            "$feed" --qos ""
expect "0 1 2"                            "$feed" -n 5 -q ""
expect "text jsonl csv"                   "$feed" -f ""
expect ""                                 "$feed" --seed ""
expect ""                                 "$feed" --mqtt ""
expect "$dir/ca.crt $dir/capture.txt $dir/cert.pem" "$feed" --cafile "$dir/c"
expect "$dir/cert.pem"                    "$feed" --cert "$dir/ce"
expect ""                                 "$feed" --help ""
expect "text jsonl"                       "$check" --format ""
expect "$dir/capture.txt"                 "$check" --seed 42 "$dir/cap"
expect "--search-back --seed --session --shard --since --strict --subscribe-all --subscriber" "$check" --s
expect "0 1 2"                            "$check" --mqtt localhost --nodes 3 --qos ""
expect "5 3.1.1"                          "$check" --mqtt-version ""
expect "--idle-timeout"                   "$check" --id
expect ""                                 "$check" --session ""
expect "--keep-going --key"               "$check" --k
expect "--nodes --notifications"          "$check" --no
expect "--threads"                        "$check" --keep-going --th
expect ""                                 "$check" --keep-going --threads ""
expect "real virtual"                     "$check" --clock ""
expect "5 3.1.1"                          "$feed" --mqtt-version ""
expect "text jsonl"                       "$check" -s 42 -f ""
exit $((failures > 0))
