#!/usr/bin/env bash
# Prepares a fresh machine: system packages (a Java runtime for Spark, GoogleTest, a compiler),
# the virtual environment .venv with the pinned Python packages, and the built extension modules.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v java >/dev/null 2>&1 || missing+=(openjdk-17-jre-headless)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing system packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3.11}
command -v "$PYTHON" >/dev/null 2>&1 || PYTHON=python3
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
export PATH="$PWD/.venv/bin:$PATH"
pip_quiet() { pip install -q --disable-pip-version-check "$@" 2>&1 | grep -v 'is ignored: it is neither' || true; }
pip_quiet -r requirements-build.txt
# The build reuses build/<wheel tag> between runs, so a rebuild compiles only what changed.
pip install -q --disable-pip-version-check --no-build-isolation ".[test]" 2>&1 \
  | grep -v 'is ignored: it is neither' || true
python -c "import quorvel_tandrel_utils.drift.batch.constraints.interval_set" \
  || { echo "the extension modules did not build" >&2; exit 1; }
