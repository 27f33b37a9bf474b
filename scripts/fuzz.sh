#!/usr/bin/env bash
# Runs every fuzz target: first each input of its seed corpus and of its
# regression inputs once, then SECONDS (default 60) of exploration from the
# corpus. Prints one line per target and exits non-zero when a target failed
# an input or found one; findings are kept in <build>/fuzz/findings/.
#
#   scripts/fuzz.sh [--jobs N] [SECONDS]
#   --jobs N     at most N targets at a time (default: one per core); when N
#                exceeds the cores, targets share them in turn
#   FUZZ_BUILD   tree with the targets (default build-address: configured with
#                clang and AddressSanitizer here when missing, then built)
#   FUZZ_CORES   comma-separated cores the targets run on
#                (default: every core this run may use)
#   FUZZ_ONLY    regular expression: only targets whose name matches
#   FUZZ_SKIP_BUILD=1  use the targets as they are
#
# Exploration writes new inputs to a scratch corpus, never to the checked-in
# one; an input worth keeping is copied by hand into regress/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=""
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) JOBS=${2:-}; shift 2 || { echo "--jobs needs a number" >&2; exit 2; } ;;
    --jobs=*) JOBS=${1#--jobs=}; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1 (try --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ -z "$JOBS" ] || [[ $JOBS =~ ^[1-9][0-9]*$ ]] || { echo "--jobs wants a positive number, not '$JOBS'" >&2; exit 2; }
SECONDS_EACH=${1:-60}
[[ $SECONDS_EACH =~ ^[0-9]+$ ]] || { echo "SECONDS must be a number, not '$SECONDS_EACH'" >&2; exit 2; }
BUILD=${FUZZ_BUILD:-build-address}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac

if [ "${FUZZ_SKIP_BUILD:-}" != 1 ]; then
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -S . -B "$BUILD" \
      -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=address -DQUOR_BUILD_BENCH=OFF -DQUOR_DEBUG_INFO=1 >/dev/null
  fi
  cmake --build "$BUILD" -j"$(nproc)" --target quor_fuzz_targets >/dev/null
fi
LIST=$BUILD/fuzz/targets.txt
[ -s "$LIST" ] || { echo "no fuzz targets in $BUILD (a clang AddressSanitizer tree builds them)" >&2; exit 1; }

if [ -n "${FUZZ_CORES:-}" ]; then
  IFS=, read -r -a CORES <<<"$FUZZ_CORES"
else
  read -r -a CORES <<<"$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; ++i) printf "%d ", i; else printf "%d ", $1 }')"
fi

# One slot per job, each pinned to a core (in turn when there are fewer cores).
JOBS=${JOBS:-${#CORES[@]}}
SLOTS=()
for ((i = 0; i < JOBS; ++i)); do SLOTS+=("${CORES[i % ${#CORES[@]}]}"); done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FINDINGS=$BUILD/fuzz/findings
mkdir -p "$FINDINGS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target on one core: replay, explore, one line into $WORK/<name>.line.
run_target() {
  local name=$1 src=$2 core=$3 bin=$BUILD/fuzz/$1 log=$WORK/$1.log corpus=$2/corpus/$1 regress=$2/regress/$1
  local inputs=() status=ok rc=0
  [ -d "$corpus" ] && inputs+=("$corpus")
  [ -d "$regress" ] && inputs+=("$regress")
  # Replay: every input once (-runs=0 stops after the inputs given).
  if ! taskset -c "$core" "$bin" -runs=0 -artifact_prefix="$FINDINGS/$name-" "${inputs[@]}" >"$log" 2>&1; then
    echo "$name: FAILED replaying its corpus and regression inputs (see $FINDINGS, log $BUILD/fuzz/$name.log)" \
      >"$WORK/$name.line"
    cp "$log" "$BUILD/fuzz/$name.log"
    return
  fi
  # Exploration from the seed corpus only: the regression inputs are often
  # huge on purpose and would slow every mutation. A hang is an input that
  # runs 25 s (far above any input's time, even on a loaded machine).
  mkdir -p "$WORK/$name.corpus"
  local seeds=()
  [ -d "$corpus" ] && seeds+=("$corpus")
  taskset -c "$core" "$bin" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$FINDINGS/$name-" "$WORK/$name.corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  cp "$log" "$BUILD/fuzz/$name.log"
  if [ "$rc" -ne 0 ]; then
    status="FOUND (exit $rc; see $FINDINGS/$name-*, log $BUILD/fuzz/$name.log)"
    # A hang is one that happens again: a machine that stalls the process
    # for half a minute makes one of any input.
    local hang
    hang=$(sed -n "s|.*Test unit written to \($FINDINGS/$name-timeout-[0-9a-f]*\)$|\1|p" "$log" | tail -1)
    if [ -n "$hang" ] && taskset -c "$core" "$bin" -timeout=25 "$hang" >/dev/null 2>&1; then
      status="ok (a timeout that did not happen again: $hang)"
    fi
  fi
  local execs cov ft corp
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  read -r cov ft corp < <(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 |
    sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 \2 \3/') || true
  printf '%s: %s execs in %s s, cov %s, ft %s, corpus %s: %s\n' "$name" "${execs:-?}" "$SECONDS_EACH" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$status" >"$WORK/$name.line"
}

# As many targets at once as there are slots.
declare -A busy=()
names=()
while read -r name src; do
  [ -n "$name" ] || continue
  if [ -n "${FUZZ_ONLY:-}" ] && ! [[ $name =~ $FUZZ_ONLY ]]; then continue; fi
  names+=("$name")
  slot=""
  while [ -z "$slot" ]; do
    for i in "${!SLOTS[@]}"; do
      pid=${busy[$i]:-}
      if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then slot=$i; break; fi
    done
    [ -n "$slot" ] || sleep 0.5
  done
  run_target "$name" "$src" "${SLOTS[$slot]}" &
  busy[$slot]=$!
done <"$LIST"
wait

failed=0
for name in "${names[@]}"; do
  cat "$WORK/$name.line"
  grep -q ': ok\( (.*)\)\?$' "$WORK/$name.line" || failed=1
done
exit $failed
