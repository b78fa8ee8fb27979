#!/usr/bin/env bash
# Runs the end-to-end example on its embedded sample data and a local Spark session.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/batch_drift.py "$@"
