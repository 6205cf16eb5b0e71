#!/usr/bin/env bash
# Installs what is missing, builds the Linux, sanitizer and Windows targets and runs every test
# of each (the Windows tests under Wine), and checks the release build for test hooks. Every
# preset runs even when an earlier one failed; the summary at the end gives each one's result and
# minutes, and the run fails when any preset failed or a test left a process or a sandbox behind.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh || exit 1

jobs=$(nproc)
# The release presets differ from their development presets only in a few definitions, so most of
# their objects are the same: with paths taken relative to the checkout (and the build folder left
# out of the hash), the compiler cache hands them over instead of compiling everything again.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
run_start=$SECONDS
summary=()
failed=0

minutes() { awk -v s="$(($SECONDS - $1))" 'BEGIN { printf "%5.1f", s / 60 }'; }
# Processor time that this script's finished children used, in clock ticks: beside the minutes it
# shows how much of a step was work and how much was waiting for a machine that others share.
tick_rate=$(getconf CLK_TCK)
# The shell whose children are counted: this script, or the background shell of the Windows tests
# (which sets its own). Read from a command substitution, $BASHPID would name that substitution.
shell_pid=$$
cpu_ticks() { awk '{ print $16 + $17 }' /proc/$shell_pid/stat; }
cpu_minutes() { awk -v t="$(($(cpu_ticks) - $1))" -v r="$tick_rate" 'BEGIN { printf "%5.1f", t / r / 60 }'; }
run_cpu_start=$(cpu_ticks)

# Runs one step ("preset: what") and records its result and minutes.
step() {
  local name=$1
  shift
  local start=$SECONDS cpu_start result=passed
  cpu_start=$(cpu_ticks)
  echo "=== $name"
  "$@" || { result=FAILED; failed=1; }
  summary+=("$(printf '%-36s %-7s %s min  (processor %s min)' "$name" "$result" "$(minutes $start)" "$(cpu_minutes $cpu_start)")")
  [ "$result" = passed ]
}

# What a test may leave behind on this machine: a process whose image or command line lies in
# the build tree or a test sandbox, and the sandboxes themselves (native ones in the temporary
# directory, Windows ones in the Wine prefix's profile). Only this run's temporary directory
# counts: another checkout's tests or benchmarks with sandboxes of their own are not this run's.
ours_running() {
  local pid exe args tmp=${TMPDIR:-/tmp}
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$pid" = $$ ] && continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    if [[ $exe == "$root/build/"* || $exe == "$tmp"/kivo-profile-* || $exe == "$tmp"/kivo-test-* ||
          $args == *"$tmp/kivo-profile-"* || $args == *"$tmp/kivo-test-"* ||
          $args == *'\kivo-profile-'* || $args == *'\kivo-test-'* ||
          $args == *'\build\windows\'* || $args == *"$root/build/windows/"* ]]; then
      echo "left running: pid $pid $exe $args"
    fi
  done
}

leftovers() {
  local found=0 running
  # Some tests start helper programs that outlive them on purpose for up to a minute (an orphan
  # that a test leaves to the system); those end by themselves and are waited for.
  for _ in $(seq 45); do
    running=$(ours_running)
    [ -z "$running" ] && break
    sleep 2
  done
  if [ -n "$running" ]; then
    echo "$running"
    found=1
  fi
  local dir
  while IFS= read -r dir; do
    echo "left behind: $dir"
    found=1
  done < <(find "${TMPDIR:-/tmp}" -maxdepth 1 \( -name 'kivo-profile-*' -o -name 'kivo-test-*' \) 2>/dev/null
           [ -d build/wine/drive_c/users ] &&
             find build/wine/drive_c/users -maxdepth 5 \( -name 'kivo-profile-*' -o -name 'kivo-test-*' \) 2>/dev/null)
  return $found
}

native_preset() {
  local preset=$1
  step "$preset: build" bash -c "cmake --preset $preset >/dev/null && cmake --build --preset $preset -j $jobs" &&
    step "$preset: tests" ctest --preset "$preset" -j "$jobs"
}

# What an earlier run left is said and its test directories removed, so that the check at the end
# speaks of this run only.
earlier=$(leftovers) || {
  echo "an earlier run left behind:"
  echo "$earlier"
  sed -n 's/^left behind: //p' <<<"$earlier" | while IFS= read -r dir; do rm -rf -- "$dir"; done
}
native_preset linux

# The Windows tests spend most of their minutes waiting for Wine, so they run beside the sanitizer
# build and tests and the release checks instead of after them: built here, started in the
# background, their output kept in build/wine-tests.log and shown when they have ended.
windows_built=0
step "windows: build" bash -c "cmake --preset windows >/dev/null && cmake --build --preset windows -j $jobs" &&
  windows_built=1
wine_log=build/wine-tests.log
wine_result=$(mktemp)
wine_pid=
if [ $windows_built = 1 ]; then
  source scripts/wine-env.sh
  (
    shell_pid=$BASHPID
    kivo_wine_prepare
    step "windows: tests under Wine" ctest --preset windows -j "$jobs"
    echo "$?" >"$wine_result"
    printf '%s\n' "${summary[-1]}" >>"$wine_result"
  ) >"$wine_log" 2>&1 &
  wine_pid=$!
  echo "=== windows: tests under Wine started in the background (output: $wine_log)"
fi

native_preset asan

# The release build's shipped programs and library only (not its whole tree, to keep the run
# short): building the check target fails when any of them still holds a KIVO_TEST_ hook.
step "release: no test hooks" bash -c \
  "cmake --preset release >/dev/null && cmake --build --preset release -j $jobs --target kivo_check_no_test_hooks"
# The SDK archives (build/*release/sdk/kivo-sdk-VERSION-*-x64.*) from the release presets, which
# build no tests: the Linux one packs what the step above built; the Windows one comes after the
# Windows build, whose compiled objects it then takes from the compiler cache.
step "release: SDK archive (Linux)" cmake --build --preset release -j "$jobs" --target package
step "windows-release: SDK archive" bash -c \
  "cmake --preset windows-release >/dev/null && cmake --build --preset windows-release -j $jobs --target package"

if [ -n "$wine_pid" ]; then
  echo "=== windows: tests under Wine (waiting for the background run)"
  wait "$wine_pid"
  cat "$wine_log"
  { read -r wine_rc && IFS= read -r wine_line; } <"$wine_result" || { wine_rc=1; wine_line="windows: tests under Wine           FAILED (no result)"; }
  summary+=("$wine_line")
  [ "$wine_rc" = 0 ] || failed=1
  # Checked while Wine's server still runs, so that a Windows program of ours still running counts.
  step "nothing left behind" leftovers
  kivo_wine_end
else
  step "nothing left behind" leftovers
fi
rm -f "$wine_result"

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
printf '%-36s %-7s %s min  (processor %s min)\n' "whole run" "$([ $failed = 0 ] && echo passed || echo FAILED)" "$(minutes $run_start)" "$(cpu_minutes $run_cpu_start)"
echo "disk under build/: $(du -sh build 2>/dev/null | cut -f1)"
for dir in build/*/; do echo "  $(du -sh "$dir" 2>/dev/null | cut -f1)	$dir"; done
exit $failed
