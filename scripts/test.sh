#!/usr/bin/env bash
# Builds and runs every test: the default (RelWithDebInfo) preset, then the sanitizer preset.
#   scripts/test.sh            default and asan presets, then a bounded fuzz run
#   scripts/test.sh default    one preset (default, asan or fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan fuzz)

for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done
