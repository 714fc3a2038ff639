#!/usr/bin/env bash
# The thread check, apart from the test command: builds the thread-sanitizer
# tree (GCC, -fsanitize=thread, build/tsan) and runs under ThreadSanitizer the
# tests of the threaded code. Any report fails the run; the reports are
# written to build/tsan/tsan-logs/ and shown at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# The groups: one line a run, "group|test program|GoogleTest filter[|shard]"
# (an empty filter runs the whole program; a shard "i/n" runs every n-th
# case from the i-th, through GoogleTest's sharding). The longest runs come
# first, so that they start first.
read -r -d '' RUNS <<'RUNS' || true
media|qgx_media_tests|-GraphWavSink.*:MGLSoundMixerRealTime.*:MGLKVEMediaPlayerFlashAndBeep.*:MGLDSRenderMediaPlayerFlashAndBeep.*:MGLDirectShowMediaPlayerFlashAndBeep.*|0/3
media|qgx_media_tests|-GraphWavSink.*:MGLSoundMixerRealTime.*:MGLKVEMediaPlayerFlashAndBeep.*:MGLDSRenderMediaPlayerFlashAndBeep.*:MGLDirectShowMediaPlayerFlashAndBeep.*|1/3
media|qgx_media_tests|-GraphWavSink.*:MGLSoundMixerRealTime.*:MGLKVEMediaPlayerFlashAndBeep.*:MGLDSRenderMediaPlayerFlashAndBeep.*:MGLDirectShowMediaPlayerFlashAndBeep.*|2/3
heap|qgx_core_tests|VslHeap*:VslStackHeap.*
sync|qgx_core_tests|VSLThread.*:VSLSyncObjects.*:GlobalLocksTest.*:SThreadTest.*:StockThreadTest.*:SMutexTest.*:SSignalEventTest.*:SSyncProcedureTest.*:SParallelProcedureTest.*:SSynchronismTest.*
sync|qgx_platform_tests|Atomic.*:CriticalSection.*:PlatformMessageQueue.*:Thread.*:ThreadLocalSlot.*:Waitable.*
script|qgx_script_tests|*Thread*:MonitorTest.*:*Interrupt*:*RequestRaisedDuringANativeStopsTheLoop*:GenericObjectTest.DynamicRemoveMemberTakesTheGlobalLock:ContextTest.EvaluateTextReportsInsideTheText
script|qgx_script_classes_tests|ODThreadClasses*:ODReadAheadFile.*
vm|qgx_vm_tests|
vm|qgx_vm_bindings_tests|
vm|qgx_vm_bindings_app_tests|
vm|qgx_vm_bindings_media_tests|
vm|qgx_vm_bindings_image_tests|
vm|qgx_vm_bindings_graphics_tests|
window|qgx_platform_tests|PlatformWindowService.*:PlatformWindowServiceX11.*
window|qgx_graphics_tests|MGL*Window*:MGLAbstractWindow.*:WindowCallers.*:ChooserCallers.*:MGLMouseInterface.*:MGLDisplayMode*:MGLIconFile.*:OpenGLContextOnUIThread*:OpenGLWindowProducer*:MGLZavraQGX3WindowProducer.*
write-helper|qgx_environment_tests|PrivilegeWrite*:SharedReadFile.*
RUNS
GROUPS_KNOWN="heap sync script vm media window write-helper"

usage() {
  cat <<'USAGE'
usage: bash scripts/tsan.sh [-j JOBS] [GROUP ...]

Builds the thread-sanitizer tree (GCC, -fsanitize=thread, build/tsan) and runs
the tests of the threaded code under ThreadSanitizer, JOBS programs at a time
(default: QGX_JOBS, else the number of processors; the build uses as many).
The groups (default: all of them):
  heap          the engine heap (its lock, the thread caches of the global heap)
  sync          the thread, lock, event and parallel-procedure classes
  script        the script runtime's threads, monitors and interrupts
  vm            the VM's threads and natives, and the VM bindings that start threads
  media         the sound and media players (not the real-time cases)
  window        the window service and the windows' UI threads
  write-helper  the privileged write client and its helper program
--list prints each group's test programs and filters.

Any report fails the run (halt_on_error=1): its text is in
build/tsan/tsan-logs/<run>.report.<pid> and is shown at the end.
Suppressions are in scripts/tsan.supp. This check is not part of
scripts/test.sh; run it whenever threaded code changes.
USAGE
}
bad() {
  echo "tsan.sh: $1 (see --help)" >&2
  exit 2
}
jobs="${QGX_JOBS:-$(nproc)}"
groups=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --list) printf '%s\n' "$RUNS" | tr '|' '\t'; exit 0 ;;
    -j) [ $# -ge 2 ] || bad "-j needs a number of jobs"
        case "$2" in '' | *[!0-9]* | 0*) bad "-j takes a whole number of jobs above 0, not '$2'" ;; esac
        jobs="$2"; shift 2 ;;
    -*) bad "unknown option '$1'" ;;
    *) case " $GROUPS_KNOWN " in
         *" $1 "*) groups+=("$1"); shift ;;
         *) bad "unknown group '$1': the groups are $GROUPS_KNOWN" ;;
       esac ;;
  esac
done
case "$jobs" in '' | *[!0-9]* | 0*) bad "QGX_JOBS takes a whole number of jobs above 0, not '$jobs'" ;; esac
[ ${#groups[@]} -gt 0 ] || read -r -a groups <<<"$GROUPS_KNOWN"

# The runs of the chosen groups, and the programs they need.
runs=()
programs=()
while IFS='|' read -r group program filter shard; do
  case " ${groups[*]} " in *" $group "*) ;; *) continue ;; esac
  runs+=("$group|$program|$filter|$shard")
  case " ${programs[*]} " in *" $program "*) ;; *) programs+=("$program") ;; esac
done <<<"$RUNS"

bash scripts/install-deps.sh
start=$SECONDS
# A tree configured by another compiler starts afresh.
if [ -f build/tsan/CMakeCache.txt ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*g++$' build/tsan/CMakeCache.txt; then
  rm -rf build/tsan
fi
cmake --preset tsan >/dev/null
# The write helper is the child program of the write client's tests.
cmake --build build/tsan -j "$jobs" --target "${programs[@]}" qgx-write-helper
built=$SECONDS

logs="$PWD/build/tsan/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"
# halt_on_error: the first report ends the program (status 66), so no report
# goes by in a run that passes. log_path: reports of every process, the
# helper programs that tests start included, go to files, which the summary
# checks. second_deadlock_stack: both stacks of a lock-order inversion.
# history_size: the older access of a race keeps its stack in long runs.
base_options="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=7"
base_options+=" suppressions=$PWD/scripts/tsan.supp"

run_one() {
  local group="$1" program="$2" filter="$3" shard="$4" name status begin
  name="$group-${program#qgx_}"
  name="${name%_tests}"
  local args=() shards=()
  [ -z "$filter" ] || args+=("--gtest_filter=$filter")
  if [ -n "$shard" ]; then
    name+="-${shard%/*}"
    shards=(GTEST_SHARD_INDEX="${shard%/*}" GTEST_TOTAL_SHARDS="${shard#*/}")
  fi
  begin=$SECONDS
  status=0
  (cd build/tsan/tests &&
    env TSAN_OPTIONS="$base_options log_path=$logs/$name.report ${TSAN_OPTIONS:-}" \
      GTEST_BRIEF=1 GTEST_COLOR=no QGX_TEST_SHADER_CACHE="$PWD/../test-shader-cache" \
      "${shards[@]}" "./$program" "${args[@]}" >"$logs/$name.log" 2>&1) || status=$?
  if [ "$status" = 0 ] && ! compgen -G "$logs/$name.report*" >/dev/null; then
    echo "passed  $name ($((SECONDS - begin)) s)"
  else
    echo "FAILED  $name ($((SECONDS - begin)) s, status $status): $logs/$name.log"
    return 1
  fi
}
export -f run_one
export logs base_options

failed=0
printf '%s\n' "${runs[@]}" |
  xargs -d '\n' -P "$jobs" -I{} bash -c 'IFS="|" read -r g p f s <<<"$1"; run_one "$g" "$p" "$f" "$s"' _ {} ||
  failed=1

for report in "$logs"/*.report*; do
  [ -e "$report" ] || continue
  failed=1
  echo
  echo "==== $report"
  cat "$report"
done
if [ "$failed" != 0 ]; then
  for log in "$logs"/*.log; do
    if grep -q '^\[  FAILED  \]' "$log"; then
      echo
      echo "==== failed cases in $log"
      grep -A12 ': Failure$' "$log" | head -n 120
      grep '^\[  FAILED  \]' "$log" | sort -u
    fi
  done
fi
echo
echo "build $((built - start)) s, runs $((SECONDS - built)) s"
if [ "$failed" != 0 ]; then
  echo "tsan.sh: FAILED (reports and logs in build/tsan/tsan-logs/)"
  exit 1
fi
echo "tsan.sh: no report"
