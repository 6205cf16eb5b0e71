#!/usr/bin/env bash
# Installs what is missing, builds the tools and shows them at work on a sample program tree in
# a sandbox under build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target kivo
kivo=build/linux/tools/kivo
sandbox=build/demo
rm -rf "$sandbox"
mkdir -p "$sandbox/program/_internal" "$sandbox/program/data"
printf 'program bytes\n' > "$sandbox/program/栗栗助手.exe"
printf 'library bytes\n' > "$sandbox/program/_internal/core.dll"
printf '{"theme": "dark"}\n' > "$sandbox/program/data/settings.json"

echo "--- digest of the program file"
"$kivo" digest "$sandbox/program/栗栗助手.exe"
echo "--- fingerprint of the whole tree"
"$kivo" fingerprint "$sandbox/program"
echo "--- a changed user file changes the fingerprint"
printf '{"theme": "light"}\n' > "$sandbox/program/data/settings.json"
"$kivo" fingerprint "$sandbox/program"
echo "--- canonical JSON of a record"
printf '{"stamp": 133790000000000001, "state": "starting", "time": 1765000000.0, "名": "栗栗助手"}' | "$kivo" canonical
echo
echo "--- a path that does not exist"
"$kivo" fingerprint "$sandbox/missing"
