#!/usr/bin/env bash
# Sets everything up, then runs the main job: each codec's self-check (encode, decode, byte
# comparison, size against plain xz) on the embedded samples, or on the files given.
#   scripts/run.sh                 the samples in samples/
#   scripts/run.sh FILE...         your own files (.csv/.tsv → delimited-text codec, else the SSH-log codec)
set -euo pipefail
cd "$(dirname "$0")/.."
for f in "$@"; do
  [ -f "$f" ] || { echo "run: no such file: $f" >&2; exit 1; }
done
scripts/setup.sh
PY=.venv/bin/python
S=samples
[ $# -gt 0 ] || set -- "$S/sshd.log" "$S/sensors.csv"
fail=0
for f in "$@"; do
  echo "=== $f"
  case "$f" in
    *.csv) out=$("$PY" -m exact_columnar "$f") || fail=1; echo "$out"
           grep -q "lossless=True" <<<"$out" || fail=1 ;;
    *.tsv) out=$("$PY" -m exact_columnar "$f" '\t') || fail=1; echo "$out"
           grep -q "lossless=True" <<<"$out" || fail=1 ;;
    *)     out=$("$PY" -m exact_ssh "$f" "$S/sshd_templates.csv" 9) || fail=1; echo "$out"
           grep -q "LOSSLESS (byte-for-byte): True" <<<"$out" || fail=1 ;;
  esac
done
if [ $fail -ne 0 ]; then
  echo "run: a round trip failed" >&2
  exit 1
fi
echo "run: every file restored byte for byte"
