#!/usr/bin/env bash
# Times a CI run: clones a commit of this repository into a fresh folder and
# runs .ci/run there as CI does (CI=true, no standard input), pinned to a few
# cores, then prints the time of each stage and of the whole run, and the ten
# slowest compile units and tests.
#
#   scripts/ci-time.sh [--cores LIST] [--rev REV] [--cache DIR | --warm]
#                      [--nice N] [--costs] [--keep]
#
#   --cores LIST  CPUs for taskset (default 0,1: a two-core machine)
#   --rev REV     commit to clone (default HEAD; uncommitted changes are not run)
#   --cache DIR   compiler cache folder to use as it is (created if missing);
#                 without it the run starts from an empty cache
#   --warm        use the compiler cache that .ci/run uses by default
#   --nice N      run in a session of its own at this nice level (e.g. -10 on
#                 a shared machine, so the pinned cores serve the run as a
#                 machine of its own would; the kernel shares CPU time between
#                 sessions, so the session's level is set too)
#   --costs       write the measured test times to cmake/test-costs.txt of
#                 this checkout (ctest starts the costliest tests first)
#   --keep        keep the clone and the log
# (No `head` after a sort: with pipefail its early exit fails the script.)
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
cores=0,1
rev=HEAD
cache=
warm=0
keep=0
nice_level=0
costs=0
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --rev) rev=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --warm) warm=1; shift ;;
    --keep) keep=1; shift ;;
    --nice) nice_level=$2; shift 2 ;;
    --costs) costs=1; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ci-time.XXXXXX")
cleanup() { [ $keep = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

git clone -q --no-hardlinks "$SRC" "$work/repo"
git -C "$work/repo" checkout -q --detach "$(git -C "$SRC" rev-parse "$rev")"
commit=$(git -C "$work/repo" rev-parse --short HEAD)

env_args=(CI=true QUOR_COMPILE_TIMES="$work/compile-times.txt")
if [ $warm = 1 ]; then
  cache_note="the usual compiler cache"
else
  [ -n "$cache" ] || cache=$work/ccache
  mkdir -p "$cache"
  cache_note="compiler cache $cache ($(du -sh "$cache" | cut -f1) at start)"
  env_args+=(CCACHE_DIR="$cache")
fi
log=$work/ci.log
echo "ci-time: commit $commit, cores $cores, nice $nice_level, $cache_note"
echo "ci-time: log $log"

start=$(date +%s)
rc=0
(cd "$work/repo" && env "${env_args[@]}" setsid --wait bash -c '
   [ "$1" = 0 ] || [ ! -w /proc/self/autogroup ] || echo "$1" >/proc/self/autogroup
   exec nice -n "$1" taskset -c "$2" bash .ci/run' ci-time "$nice_level" "$cores" \
   </dev/null >"$log" 2>&1) || rc=$?
total=$(($(date +%s) - start))

echo
echo "Stages (seconds):"
grep '^\[ci\] stage ' "$log" | sed 's/^\[ci\] stage /  /' || true
printf '  total: %d s (%d min %02d s), .ci/run exit %d\n' "$total" $((total / 60)) $((total % 60)) "$rc"

echo
echo "Ten slowest compile units (seconds, build folder/object):"
if [ -s "$work/compile-times.txt" ]; then
  sort -rn "$work/compile-times.txt" | awk 'NR <= 10' |
    awk -v r="$work/repo/" '{ sub(r, "", $2); printf "  %7.1f  %s\n", $1 / 1000, $2 }'
  awk '{ s += $1; n++ } END { printf "  %d compiles, %.1f CPU-minutes of compiling\n", n, s / 60000 }' \
    "$work/compile-times.txt"
fi

echo
echo "Ten slowest tests (seconds, stage, test):"
awk -f /dev/stdin "$log" >"$work/test-times.txt" <<'AWK'

  /^\[ci\] begin / { stage = $3 }
  /Test +#[0-9]+: / {
    for (i = 1; i <= NF; i++) if ($i == "sec") t = $(i - 1)
    for (i = 1; i <= NF; i++) if ($i ~ /^#[0-9]+:$/) name = $(i + 1)
    printf "%s %s %s\n", t, stage, name
  }
AWK
sort -rn "$work/test-times.txt" | awk 'NR <= 10' | awk '{ printf "  %7.1f  %-14s %s\n", $1, $2, $3 }'
if [ $costs = 1 ]; then
  { echo "# Measured by scripts/ci-time.sh on commit $commit: seconds, stage, test."
    sort -k2,2 -k3,3 "$work/test-times.txt"; } >"$SRC/cmake/test-costs.txt"
  echo "  (written to cmake/test-costs.txt)"
fi
failed=$(grep -E 'Test +#[0-9]+: .*\*\*\*' "$log" || true)
if [ -n "$failed" ]; then
  echo
  echo "Failed tests:"
  echo "$failed" | sed 's/^/  /'
fi
if [ $keep = 1 ]; then echo; echo "ci-time: kept $work"; else cp "$log" "${TMPDIR:-/tmp}/ci-time-last.log"; echo; echo "ci-time: log copied to ${TMPDIR:-/tmp}/ci-time-last.log"; fi
exit $rc
