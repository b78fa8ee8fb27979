#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer into a build
# directory of their own (build/sanitized, beside the normal build), and runs the Python tests
# against them with the ASan runtime preloaded into the interpreter. The normal .venv provides
# Python and the dependencies; its own installed modules are shadowed, not changed.
#
#   bash scripts/sanitize.sh                 # the Python tests that need no Spark
#   bash scripts/sanitize.sh -q tests/robustness -x
#
# Spark's JVM would inherit the preloaded runtime and does not run under it, so the tests marked
# spark are left out (a -m of your own replaces that selection). Leak checking is off: the
# interpreter keeps its objects at exit by design.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

site=build/sanitized/site
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
rm -rf "$site"
pip install --disable-pip-version-check --quiet --no-build-isolation --no-deps --target "$site" \
  -C build-dir=build/sanitized/{wheel_tag} \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.CMAKE_CXX_FLAGS="$sanitize" \
  -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="$sanitize" \
  .

libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
[ -f "$libasan" ] || { echo "no libasan.so beside g++" >&2; exit 1; }

# Reports go to files: pytest captures the test's standard error, and an aborted run loses it.
reports=build/sanitized/reports
rm -rf "$reports"
mkdir -p "$reports"

# The sanitized packages come first on the path; Python's own allocator is bypassed so that ASan
# sees every object's memory (a use after free of a Python object shows as such). libstdc++ is
# preloaded after the runtime, so that ASan finds the C++ exception functions it wraps when it
# starts (the interpreter itself does not load libstdc++).
export PYTHONPATH="$PWD/$site${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONMALLOC=malloc
export LD_PRELOAD="$libasan $libstdcxx"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:suppressions=$PWD/scripts/asan.supp:log_path=$PWD/$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$PWD/$reports/ubsan"
python - <<'PY'
import quorvel_tandrel_utils.drift.batch.constraints.manager as manager
assert "/build/sanitized/site/" in manager.__file__, manager.__file__
PY
status=0
python -m pytest -p no:cacheprovider -m "not spark" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "=== $report" >&2
    head -n 80 "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
