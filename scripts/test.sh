#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
# the normal build, then the AddressSanitizer and ThreadSanitizer subsets,
# then the fuzz targets' corpora.
# Each stage ends with a line "[ci] stage NAME: N s (exit STATUS)".
#
# The test runs mostly wait (the main run keeps a fifth of two cores busy), so
# the two sanitizer builds run beside the main build and the tests at idle
# priority: they take what the main build leaves, the main tests run while the
# ThreadSanitizer tree compiles, the ThreadSanitizer tests while the
# AddressSanitizer tree finishes (the smaller tree first: its tests then
# overlap the larger build instead of running alone at the end). The rest
# keeps the CPU whenever it wants it.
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
# Tests wait more than they compute: half as many again as there are cores.
TEST_JOBS=$((JOBS + (JOBS + 1) / 2))
# The compiler cache lives outside the checkout (ccache's own folder in the
# user's cache folder unless CCACHE_DIR says otherwise) and sees paths
# relative to the checkout, so a fresh clone on the same machine reuses what
# earlier builds compiled.
export CCACHE_BASEDIR=$ROOT
export CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1
# Every time bound of a test is multiplied by QUOR_TEST_TIME_SCALE: 8 cores or
# more 1, two to seven cores 2, one core 4 (nproc counts the cores this run
# may use, so a run pinned with taskset gets its cores' factor). Tests wait for
# events; the factor only widens the few bounds that remain. Half as many
# tests again as cores run at once and several start a whole robot (two dozen
# processes), so four cores are as loaded as two: a loaded four-core run at 1
# saw stops of 5 s and more where 1 s is promised.
time_scale() { if [ "$1" -ge 8 ]; then echo 1; elif [ "$1" -ge 2 ]; then echo 2; else echo 4; fi; }
if [ -z "${QUOR_TEST_TIME_SCALE:-}" ]; then
  QUOR_TEST_TIME_SCALE=$(time_scale "$JOBS")
fi
export QUOR_TEST_TIME_SCALE
echo "[ci] QUOR_TEST_TIME_SCALE=$QUOR_TEST_TIME_SCALE ($JOBS cores)"
status=0

# New trees use Ninja: half the scheduling cost of Makefiles (a warm rebuild
# takes 50 s instead of 90 on two cores). An existing tree keeps its generator.
generator() {
  [ -f "$1/CMakeCache.txt" ] || echo "-G Ninja"
}

build_main() {
  # No debug information: a third of the compile time and most of the link.
  # Test code at -O0: a quarter less to compile for its units than at -O1,
  # the same test times; what the tests test keeps -O2.
  cmake $(generator build) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_DEBUG_INFO=0 -DQUOR_UNITY_BUILD=ON \
    -DQUOR_TEST_OPT=0 &&
    cmake --build build -j"$JOBS"
}

# The sanitizer trees are built with clang: at -O0 with instrumentation it
# compiles them in a third less time than g++ (the main tree stays g++). A
# tree keeps the compiler it was first configured with.
san_compiler() {
  [ -f "$1/CMakeCache.txt" ] || echo "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
}

build_san() {
  # Line tables only, enough for the sanitizers' reports.
  cmake $(generator "build-$1") $(san_compiler "build-$1") -S . -B "build-$1" -DCMAKE_BUILD_TYPE=Debug \
    -DQUOR_SANITIZE="$1" -DQUOR_BUILD_BENCH=OFF \
    -DQUOR_DEBUG_INFO=1 -DQUOR_UNITY_BUILD=ON &&
    cmake --build "build-$1" -j"$JOBS" --target quor_sanitize_tests
}

# Both sanitizer builds, one after the other (the smaller first), in the background at the lowest
# CPU priority there is (nice 19, and SCHED_IDLE where the kernel allows it;
# children inherit both). Each writes its output to build/build-<san>.log and its
# status and time to build/build-<san>.done.
san_builds() {
  local san start rc
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || true
  for san in thread address; do
    start=$SECONDS
    rc=0
    build_san $san >"build/build-$san.log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" >"build/build-$san.done"
  done
}

kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# Waits for a background sanitizer build, shows its output and reports it as
# a stage of its own (its time overlaps the test runs before it).
wait_san_build() {
  local san=$1 rc secs
  echo "[ci] begin build-$san (built in the background beside the test runs)"
  while [ ! -s "build/build-$san.done" ]; do
    kill -0 "$SAN_PID" 2>/dev/null || break
    sleep 1
  done
  cat "build/build-$san.log" 2>/dev/null || true
  if [ -s "build/build-$san.done" ]; then
    read -r rc secs <"build/build-$san.done"
  else
    rc=1 secs=0
  fi
  echo "[ci] stage build-$san: $secs s (exit $rc)"
  return "$rc"
}

# The sanitizer builds start with the main one: at idle priority they take only
# the CPU time the main build leaves (a unit that compiles alone at the end
# of a dependency chain, a link), then what the test runs leave.
mkdir -p build
rm -f build/build-address.log build/build-address.done build/build-thread.log build/build-thread.done
san_builds &
SAN_PID=$!
trap 'kill_tree $SAN_PID' EXIT

stage build build_main

# ctest leaves an earlier run's list of failures when every test passes.
stage test bash -c "cd build && rm -f Testing/Temporary/LastTestsFailed.log && ctest -j$TEST_JOBS --timeout 300" || status=1

for san in thread address; do
  if wait_san_build $san; then
    stage test-$san bash -c "cd build-$san && rm -f Testing/Temporary/LastTestsFailed.log && TSAN_OPTIONS='halt_on_error=1 second_deadlock_stack=1' \
       ASAN_OPTIONS='detect_leaks=1' ctest -j$TEST_JOBS --timeout 600" || status=1
  else
    status=1
  fi
done
wait "$SAN_PID" || true
trap - EXIT

# The fuzz targets of the AddressSanitizer tree (its parsing libraries are
# built for them already): every seed corpus and regression input once, then
# a few seconds of exploration per target.
if [ -s build/build-address.done ] && [ "$(cut -d' ' -f1 build/build-address.done)" = 0 ]; then
  stage fuzz bash -c "cmake --build build-address -j$JOBS --target quor_fuzz_targets &&
    FUZZ_BUILD=build-address FUZZ_SKIP_BUILD=1 scripts/fuzz.sh ${QUOR_FUZZ_SECONDS:-4}" || status=1
fi

# CI shows only part of a long log: the end repeats, for every failed test,
# the lines of its output that say why.
failure_digest() {
  local tree=$1 failed=$1/Testing/Temporary/LastTestsFailed.log log=$1/Testing/Temporary/LastTest.log
  [ -s "$failed" ] && [ -f "$log" ] || return 0
  cut -d: -f2- "$failed" | while read -r name; do
    echo "[ci] failed in $tree: $name"
    awk -v name="$name" '
      $0 ~ "^[0-9]+/[0-9]+ Testing: " && $3 == name { inside = 1; next }
      inside && index($0, "\"" name "\" end time:") == 1 { exit }
      inside && /Failure|Expected|Which is|Value of|Actual|trace:|FAILED|[Ee]rror|[Tt]imeout|Sanitizer|SUMMARY|^not ok|^FAIL/ {
        if (++n <= 40) print "    " $0
      }' "$log"
  done
}
if [ "$status" -ne 0 ]; then
  for tree in build build-thread build-address; do failure_digest "$tree"; done
fi
exit $status
