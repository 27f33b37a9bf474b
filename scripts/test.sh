#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
# the normal build, then the AddressSanitizer and ThreadSanitizer subsets.
# Each stage ends with a line "[ci] stage NAME: N s (exit STATUS)".
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "[ci] begin $name"
  "$@" || rc=$?
  echo "[ci] stage $name: $((SECONDS - start)) s (exit $rc)"
  return $rc
}

stage deps bash scripts/deps.sh

JOBS=$(nproc)
# The compiler cache lives outside the checkout (ccache's own folder in the
# user's cache folder unless CCACHE_DIR says otherwise) and sees paths
# relative to the checkout, so a fresh clone on the same machine reuses what
# earlier builds compiled.
export CCACHE_BASEDIR=$ROOT
export CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1
status=0

build_main() {
  # No debug information: a third of the compile time and most of the link.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_DEBUG_INFO=0 &&
    cmake --build build -j"$JOBS"
}
stage build build_main
stage test bash -c "cd build && ctest -j$JOBS --timeout 300" || status=1

for san in address thread; do
  dir=build-$san
  build_san() {
    # Line tables only, enough for the sanitizers' reports.
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=$san -DQUOR_BUILD_BENCH=OFF \
      -DQUOR_DEBUG_INFO=1 &&
      cmake --build "$dir" -j"$JOBS" --target quor_sanitize_tests
  }
  stage build-$san build_san
  stage test-$san bash -c "cd $dir && TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' \
     ASAN_OPTIONS='detect_leaks=1' ctest -j$JOBS --timeout 600" || status=1
done
exit $status
