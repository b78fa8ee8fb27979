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
# pip's output is shown only when it fails.
pip_quiet() {
  local log
  log=$(mktemp)
  if ! pip install --disable-pip-version-check "$@" >"$log" 2>&1; then
    grep -v 'is ignored: it is neither' "$log" >&2 || true
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
# The dependencies install with pip's normal build isolation, so a package that ships only a
# source archive (PySpark) builds with the tools it asks for, whatever this environment holds.
deps=$(python - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["test"]))
PY
)
mapfile -t deps <<<"$deps"
pip_quiet "${deps[@]}"
pip_quiet -r requirements-build.txt
# Only the project itself builds without isolation: the build reuses build/<wheel tag> between
# runs, so a rebuild compiles only what changed.
pip_quiet --no-build-isolation --no-deps ".[test]"
python -c "import quorvel_tandrel_utils.drift.batch.constraints.manager, service.core.constraints.util" \
  || { echo "the extension modules do not import" >&2; exit 1; }
