#!/usr/bin/env bash
# Runs a built test tree several rounds on two busy cores, as a loaded CI
# machine would: `ctest -j2` pinned to two cores (taskset) beside two
# CPU-bound processes pinned to the same cores, and lists every failure with
# its output. Finds the tests whose verdict depends on the machine's speed
# before CI does.
#
#   scripts/stress-tests.sh [--build DIR] [--rounds N] [--cores LIST]
#                           [--spinners N] [-R REGEX] [-L LABEL] [-E REGEX]
#                           [--timeout S] [--out DIR]
#
#   --build DIR    test tree (default build; build-address and build-thread
#                  get the sanitizer options scripts/test.sh uses)
#   --rounds N     rounds of the whole selection (default 3)
#   --cores LIST   CPUs for taskset (default 0,1)
#   --spinners N   CPU-bound processes on those cores (default 2)
#   -R/-L/-E       passed to ctest (test name regex, label, exclusion regex)
#   --timeout S    ctest's per-test time-out (default 300)
#   --out DIR      folder for each round's ctest log (default a new temp folder)
#
# QUOR_TEST_TIME_SCALE is set as scripts/test.sh sets it for the number of
# cores given, unless the environment sets it. The spinners are stopped on any
# exit. Exit status 0 when every round passed.
set -euo pipefail
build=build
rounds=3
cores=0,1
spinners=2
timeout=300
out=
ctest_sel=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --spinners) spinners=$2; shift 2 ;;
    -R|-L|-E) ctest_sel+=("$1" "$2"); shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
[ -f "$build/CTestTestfile.cmake" ] || { echo "stress-tests: $build is not a test tree" >&2; exit 2; }
[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
mkdir -p "$out"

ncores=$(taskset -c "$cores" nproc)
if [ -z "${QUOR_TEST_TIME_SCALE:-}" ]; then
  if [ "$ncores" -ge 8 ]; then QUOR_TEST_TIME_SCALE=1
  elif [ "$ncores" -ge 2 ]; then QUOR_TEST_TIME_SCALE=2
  else QUOR_TEST_TIME_SCALE=4; fi
fi
export QUOR_TEST_TIME_SCALE
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

spinner_pids=()
stop_spinners() {
  local pid
  for pid in "${spinner_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${spinner_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  spinner_pids=()
}
trap stop_spinners EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq "$spinners"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  spinner_pids+=($!)
done

echo "stress-tests: $build, $rounds rounds, ctest -j2 ${ctest_sel[*]:-} on cores $cores beside $spinners spinners," \
  "QUOR_TEST_TIME_SCALE=$QUOR_TEST_TIME_SCALE, logs in $out"

# Prints the output ctest showed for each failed test of a round's log: from
# its result line to the next result, start or summary line.
failures_of() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { show = 0 }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*/ || /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*(Failed|Timeout|Exception)/ {
      show = 1; print "----"
    }
    show { print "    " $0 }
  ' "$1"
}

green=0
declare -A failed_count=()
for round in $(seq "$rounds"); do
  log=$out/round-$round.log
  start=$SECONDS
  rc=0
  (cd "$build" && taskset -c "$cores" ctest -j2 --timeout "$timeout" --output-on-failure "${ctest_sel[@]}") \
    >"$log" 2>&1 </dev/null || rc=$?
  secs=$((SECONDS - start))
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest exit $rc)")
  names=$(awk '/The following tests FAILED:/ { f = 1; next } f && /^\t/ { print $3 }' "$log")
  if [ "$rc" = 0 ]; then
    green=$((green + 1))
    echo "round $round: green in $secs s: $summary"
  else
    echo "round $round: RED in $secs s: $summary"
    for n in $names; do failed_count[$n]=$(( ${failed_count[$n]:-0} + 1 )); done
    failures_of "$log"
  fi
done

echo
echo "stress-tests: $green of $rounds rounds green"
if [ ${#failed_count[@]} -gt 0 ]; then
  echo "failures (test: rounds):"
  for n in "${!failed_count[@]}"; do echo "  $n: ${failed_count[$n]}"; done | sort
fi
[ "$green" = "$rounds" ]
