#!/usr/bin/env bash
# Runs every test: the C++ core's GoogleTest suite under CTest, then the Python tests under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S core -B build/core-tests -G Ninja -DKVCORE_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/core-tests
ctest --test-dir build/core-tests --output-on-failure

python -m pytest "$@"
