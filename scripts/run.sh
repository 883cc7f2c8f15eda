#!/usr/bin/env bash
# Sets everything up, then runs the main job through the qh7 command on the embedded samples
# (or on the files given): compress with automatic codec choice, inspect, decompress to a
# temporary file, compare byte for byte, and print one summary line per file. For a CSV it
# also builds a queryable archive and runs one query. Ends non-zero when any step fails.
#   scripts/run.sh            the samples in samples/
#   scripts/run.sh FILE...    your own files
set -euo pipefail
cd "$(dirname "$0")/.."
for f in "$@"; do
  [ -f "$f" ] || { echo "run: no such file: $f" >&2; exit 1; }
done
scripts/setup.sh
[ $# -gt 0 ] || set -- samples/sshd.log samples/sensors.csv samples/events.jsonl
QH7=(.venv/bin/python -m qh7)
work=$(mktemp -d "${TMPDIR:-/tmp}/qh7-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
summary=()
fail=0
for f in "$@"; do
  name=$(basename "$f")
  arc="$work/$name.qh7"
  out="$work/$name.restored"
  echo "=== $f"
  if ! log=$("${QH7[@]}" compress auto "$f" "$arc"); then
    echo "$log"; echo "run: compress failed: $f" >&2; fail=1; continue
  fi
  echo "$log"
  codec=$(sed -n 's/^\[auto\] selected codec: \([^ ]*\).*/\1/p' <<<"$log" | head -1)
  "${QH7[@]}" info "$arc" || { echo "run: info failed: $f" >&2; fail=1; }
  if ! "${QH7[@]}" decompress "$arc" "$out"; then
    echo "run: decompress failed: $f" >&2; fail=1; continue
  fi
  if cmp -s "$f" "$out"; then same=yes; else same=NO; fail=1; fi
  in_b=$(stat -c %s "$f"); arc_b=$(stat -c %s "$arc"); xz_b=$(xz -9 -T1 -c "$f" | wc -c)
  ratio=$(awk -v a="$in_b" -v b="$arc_b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  summary+=("$name: codec $codec, $in_b B -> $arc_b B (xz -9: $xz_b B), ${ratio}x smaller, restored byte for byte: $same")
  case "$f" in
    *.csv)
      q="$work/$name.queryable.qh7"
      if "${QH7[@]}" compress qcolumnar "$f" "$q" --keep-queryable --row-group 250 >/dev/null; then
        # The first column equal to its first value: the stats line tells how much was read.
        col=$(head -1 "$f" | cut -d, -f1)
        lo=$(sed -n 2p "$f" | cut -d, -f1)
        if qout=$("${QH7[@]}" query "$q" --eq "$col:$lo" --limit 1 2>&1); then
          summary+=("$name: query $col = $lo -> $(grep '^# matched' <<<"$qout")")
        else
          echo "$qout"; echo "run: query failed: $f" >&2; fail=1
        fi
      else
        echo "run: queryable compress failed: $f" >&2; fail=1
      fi ;;
  esac
done
echo
printf '%s\n' "${summary[@]}"
if [ $fail -ne 0 ]; then
  echo "run: a step failed or a restore differs" >&2
  exit 1
fi
