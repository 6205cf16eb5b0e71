#!/usr/bin/env bash
# The whole life of one installation of the demo application, in a sandboxed user profile under
# build/demo: first-time setup, an update prepared by the running program itself, an update whose
# new version fails its probe, an update killed in the middle of its swap and then recovered, the
# installation's overview and the uninstall. Installs what is missing and builds first.
#
#   bash scripts/demo.sh             the Linux build
#
# One line per step with its outcome and timing, a summary at the end; the exit code is non-zero
# when any step did not end as expected.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [[ $# -gt 0 ]]; then
  [[ $1 == --windows ]] && echo "scripts/demo.sh: the Windows run (--windows) is not built yet" >&2
  echo "usage: bash scripts/demo.sh" >&2
  exit 2
fi

bash scripts/deps.sh || exit 1
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo}
cmake --preset linux >/dev/null || exit 1
cmake --build --preset linux -j "$(nproc)" --target kivo kivo_demo_app kivo-updater >/dev/null || {
  echo "the build failed; run: cmake --build --preset linux --target kivo kivo_demo_app kivo-updater" >&2
  exit 1
}
kivo=$repo/build/linux/tools/kivo
demo_app=$repo/build/linux/tools/kivo_demo_app
updater=$repo/build/linux/updater/kivo-updater

# --- the sandbox: a user profile of its own, so that nothing of the real user is read or changed
sandbox=$repo/build/demo
rm -rf "$sandbox"
profile=$sandbox/profile
releases=$sandbox/releases
logs=$sandbox/logs
apps=$sandbox/apps
installation=$apps/栗栗助手
exe=$installation/栗栗助手.exe
mkdir -p "$profile/home/Desktop" "$profile/home/AppData/Local" "$profile/home/AppData/Roaming" \
  "$profile/data/applications" "$profile/config" "$profile/cache" "$profile/state" "$profile/tmp" \
  "$releases" "$logs" "$apps"
export HOME=$profile/home USERPROFILE=$profile/home
export LOCALAPPDATA=$profile/home/AppData/Local APPDATA=$profile/home/AppData/Roaming
export XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache
export XDG_STATE_HOME=$profile/state TMPDIR=$profile/tmp TEMP=$profile/tmp TMP=$profile/tmp
# The setup refuses while any copy of the application runs on the machine. Copies that other
# profiles run (test runs on a shared machine) are not this sandbox's concern, so the process list
# the setup sees is empty; every copy this demonstration starts has been closed before it.
export KIVO_TEST_PROCESS_LISTER='["/bin/true"]'

# --- helpers
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }
# json FILE EXPRESSION: prints the Python expression over the parsed file `d` ("" on any error).
json() { python3 -c 'import json,sys
try:
    d = json.load(open(sys.argv[1], encoding="utf-8"))
    v = eval(sys.argv[2])
    print("" if v is None else v)
except Exception:
    print("")' "$1" "$2"; }
# events VERSION NAME: the pids of that version's events of that name, one a line.
events() { python3 -c 'import json,sys
try:
    for line in open(sys.argv[1], encoding="utf-8"):
        e = json.loads(line)
        if e.get("event") == sys.argv[2]:
            print(e.get("pid") if sys.argv[3] == "pid" else json.dumps(e, ensure_ascii=False))
except Exception:
    pass' "$sandbox/events-$1.jsonl" "$2" "${3:-pid}"; }

# A release of the demo application: the program folder as a release carries it, packed with the
# kivo tool. Extra members of the program's data file come as JSON text (e.g. ',"probe_exit":3').
release() {
  local version=$1 extra=${2:-} src=$releases/src-$1
  mkdir -p "$src/_internal/assets"
  cp "$demo_app" "$src/栗栗助手.exe"
  cp "$updater" "$src/_internal/kivo-updater.exe"
  printf '{"version":"%s","events":"%s","exit_after":600%s}' "$version" "$sandbox/events-$version.jsonl" "$extra" \
    >"$src/_internal/demo-app.json"
  printf '{}' >"$src/_internal/cloud-probe-profile.json"
  printf '00' >"$src/_internal/assets/release-public.hex"
  printf 'readme %s' "$version" >"$src/先看这里.txt"
  "$kivo" pack-release "$src" "$version" "$releases/KivoAssistant-$version.zip" >"$releases/release-$version.json" \
    2>"$logs/pack-$version.log"
}

# Waits up to 240 s for a process to end.
wait_gone() {
  local pid=$1 i
  for ((i = 0; i < 2400; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# Closes every copy of the demo application this run started (by the pids in its events files,
# and only while the process still runs from this sandbox), as a user closes the window.
close_programs() {
  local pid
  for pid in $(cat "$sandbox"/events-*.jsonl 2>/dev/null | python3 -c 'import json,sys
for line in sys.stdin:
    try:
        e = json.loads(line)
    except Exception:
        continue
    if e.get("event") == "open":
        print(e["pid"])' | sort -u); do
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "$sandbox" ; then
      kill -TERM "$pid" 2>/dev/null && wait_gone "$pid"
    fi
  done
}
trap close_programs EXIT

names=() outcomes=() times=() failed=0
# report NAME OK|FAIL START TEXT: the step's one line, kept for the summary.
report() {
  local name=$1 result=$2 took
  took=$(elapsed "$3")
  names+=("$name") outcomes+=("$result: $4") times+=("$took")
  [[ $result == ok ]] || failed=1
  printf '%-4s %-44s %s (%s)\n' "$result" "$name" "$4" "$took"
}

# update_by_program RELEASE: the installed program prepares its own update and starts the
# updater, as a running application does; waits for the updater. Sets work and updater_pid.
update_by_program() {
  local version=$1 running plan
  running=$(json "$installation/_internal/demo-app.json" 'd["version"]')
  plan=$(cd "$installation" && "$exe" --update-from "$releases/KivoAssistant-$version.zip" \
    "$releases/release-$version.json" 2>"$logs/update-from-$version.log")
  work=$(dirname "$plan")
  updater_pid=$(events "$running" update json | tail -n 1 | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["updater_pid"])' 2>/dev/null)
  [[ -n $plan && -n $updater_pid ]] || return 1
  wait_gone "$updater_pid"
}

echo "=== The life of one installation (sandbox: build/demo)"
for v in 1.0.0 2.0.0 2.1.0 3.0.0; do
  release "$v" "$([[ $v == 2.1.0 ]] && printf ',"probe_exit":3')" || { echo "packing $v failed: see $logs/pack-$v.log"; exit 1; }
done
printf '     releases 1.0.0, 2.0.0, 2.1.0 (its probe fails) and 3.0.0 packed with kivo pack-release\n'

# 1. First-time setup.
t=$(now)
"$kivo" setup --json "$releases/KivoAssistant-1.0.0.zip" "$releases/release-1.0.0.json" "$installation" \
  >"$logs/setup.json" 2>"$logs/setup.log"
code=$?
state=$(json "$logs/setup.json" 'd["state"]')
sleep 0.5
if [[ $code == 0 && $state == installed && -n $(events 1.0.0 ack) ]]; then
  report "setup of 1.0.0 (kivo setup)" ok "$t" "installed; 1.0.0 runs and acknowledged (pid $(events 1.0.0 ack | tail -n 1))"
else
  report "setup of 1.0.0 (kivo setup)" FAIL "$t" "exit $code, state '$state' (see build/demo/logs/setup.*)"
fi
mkdir -p "$installation/data"
printf 'my own notes\n' >"$installation/data/notes.txt"

# 2. The running program prepares its update to 2.0.0 through the C interface.
t=$(now)
update_by_program 2.0.0
state=$(json "$work/status.json" 'd["state"]')
sleep 0.5
if [[ $state == installed && -n $(events 1.0.0 close) && -n $(events 2.0.0 ack) &&
      $(cat "$installation/data/notes.txt" 2>/dev/null) == "my own notes" ]]; then
  report "update to 2.0.0 (by the running 1.0.0)" ok "$t" "installed; 1.0.0 closed, 2.0.0 acknowledged, notes kept"
else
  report "update to 2.0.0 (by the running 1.0.0)" FAIL "$t" "state '$state' (see $work/status.json)"
fi

# 3. The new version fails its probe: nothing is swapped and 2.0.0 is started again.
t=$(now)
opened=$(events 2.0.0 open | wc -l)
update_by_program 2.1.0
state=$(json "$work/status.json" 'd["state"]')
phase=$(json "$work/status.json" 'd.get("phase")')
message=$(json "$work/status.json" 'd.get("message")')
for ((i = 0; i < 100 && $(events 2.0.0 open | wc -l) <= opened; i++)); do sleep 0.1; done
if [[ $state == failed && $phase == probe && $(events 2.0.0 open | wc -l) -gt $opened &&
      $(json "$installation/_internal/demo-app.json" 'd["version"]') == 2.0.0 ]]; then
  report "update to 2.1.0 (probe fails)" ok "$t" "failed at the probe (\"$message\"); 2.0.0 kept and started again"
else
  report "update to 2.1.0 (probe fails)" FAIL "$t" "state '$state', phase '$phase' (see $work/status.json)"
fi

# 4. An update killed in the middle of its swap, then the installer's recovery.
t=$(now)
running=2.0.0
plan=$(cd "$installation" && "$exe" --update-from "$releases/KivoAssistant-3.0.0.zip" \
  "$releases/release-3.0.0.json" --prepare-only 2>"$logs/update-from-3.0.0.log")
work=$(dirname "$plan")
digest=$(sha256sum "$plan" | cut -d' ' -f1)
# The updater is started as the program would start it, and killed as soon as the journal shows
# the swap under way.
killed_at=$(python3 - "$work" "$plan" "$digest" "$logs/updater-3.0.0.log" <<'EOF'
import json, os, signal, subprocess, sys, time
work, plan, digest, log = sys.argv[1:5]
with open(log, "wb") as out:
    updater = subprocess.Popen([os.path.join(work, "kivo-updater.exe"), plan, digest], cwd=work,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=out)
deadline = time.monotonic() + 240
while time.monotonic() < deadline and updater.poll() is None:
    try:
        record = json.load(open(os.path.join(work, "recovery.json"), encoding="utf-8"))["record"]
    except Exception:
        record = None
    if record and record.get("state") in ("replacing", "starting", "startup"):
        updater.send_signal(signal.SIGKILL)
        updater.wait()
        print(record["state"] + (" with a move pending" if record.get("pending") is not None else ""))
        break
    time.sleep(0.001)
EOF
)
"$kivo" transactions "$installation" >"$logs/transactions.txt" 2>&1
transactions_code=$?
report_kill="killed at journal state '$killed_at'; kivo transactions exit $transactions_code"
# The recovery refuses while a child of the killed updater still holds the install lock, or while
# a new program it started still runs; an installer retries.
for ((i = 0; i < 40; i++)); do
  "$kivo" setup --recover "$installation" >"$logs/recover.txt" 2>&1
  recover_code=$?
  ((recover_code == 0)) && break
  # A program the killed updater had started blocks the recovery until the user closes it.
  close_programs
  sleep 0.5
done
"$kivo" transactions "$installation" >"$logs/transactions-after.txt" 2>&1
after_code=$?
version=$(json "$installation/_internal/demo-app.json" 'd["version"]')
if [[ -n $killed_at && $transactions_code == 1 && $recover_code == 0 && $after_code == 0 &&
      ($version == 2.0.0 || $version == 3.0.0) && $(cat "$installation/data/notes.txt" 2>/dev/null) == "my own notes" ]]; then
  report "update to 3.0.0 killed in its swap" ok "$t" "$report_kill; recovered to $version, notes kept"
else
  report "update to 3.0.0 killed in its swap" FAIL "$t" "$report_kill; recovery exit $recover_code, version '$version'"
fi
echo "     kivo transactions before the recovery:"
sed 's/^/       /' "$logs/transactions.txt"
echo "     kivo setup --recover:"
sed 's/^/       /' "$logs/recover.txt"

# 5. The overview of the installation.
t=$(now)
"$kivo" info "$installation" >"$logs/info.txt" 2>&1
code=$?
if [[ $code == 0 ]]; then
  report "kivo info" ok "$t" "read every record"
else
  report "kivo info" FAIL "$t" "exit $code"
fi
sed 's/^/       /' "$logs/info.txt"

# 6. The uninstall keeps the user's own file. The user closes the program first.
close_programs
t=$(now)
"$kivo" uninstall "$installation" --yes >"$logs/uninstall.txt" 2>&1
code=$?
if [[ $code == 0 && ! -e $exe && $(cat "$installation/data/notes.txt" 2>/dev/null) == "my own notes" ]]; then
  report "kivo uninstall --yes" ok "$t" "program removed; data/notes.txt stays"
else
  report "kivo uninstall --yes" FAIL "$t" "exit $code (see build/demo/logs/uninstall.txt)"
fi
sed 's/^/       /' "$logs/uninstall.txt"

echo
echo "=== Summary"
for i in "${!names[@]}"; do
  printf '  %-40s %-9s %s\n' "${names[$i]}" "${times[$i]}" "${outcomes[$i]%%:*}"
done
if ((failed)); then
  echo "Some steps did not end as expected; logs are in build/demo/logs."
  exit 1
fi
echo "Every step ended as expected. Logs: build/demo/logs; the sandboxed profile: build/demo/profile."
