#!/usr/bin/env bash
# Sets everything up, then runs the main job on the sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
DATA=../shared/data/ssh
exec .venv/bin/python -m exact_ssh "$DATA/OpenSSH_2k.log" "$DATA/OpenSSH_2k.log_templates.csv" 9
