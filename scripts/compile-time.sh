#!/usr/bin/env bash
# Compiler launcher that appends "<milliseconds> <object>" to the file $1 for
# every compile, then hands the command on (to ccache when that is next).
# Enabled by QUOR_COMPILE_TIMES=<file> at configure time; see scripts/ci-time.sh.
log=$1
shift
start=${EPOCHREALTIME/./}
"$@"
rc=$?
end=${EPOCHREALTIME/./}
out=?
prev=
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
echo "$(((end - start) / 1000)) $PWD/$out" >>"$log"
exit $rc
