#!/usr/bin/env bash
# Runs every test: the C++ core's GoogleTest suite under CTest (plain, then under the address and
# undefined-behaviour sanitizers), then the Python tests under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S core -B build/core-tests -G Ninja -DKVCORE_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/core-tests
ctest --test-dir build/core-tests --output-on-failure

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a build directory of
# its own: any report fails the run.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S core -B build/core-sanitized -G Ninja -DKVCORE_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build build/core-sanitized
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/core-sanitized --output-on-failure

python -m pytest "$@"
