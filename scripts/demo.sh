#!/usr/bin/env bash
# The first command: sets up the machine, builds, generates the representative models and runs a
# whole host session against the real runner (handshake, init, each model, the vocoder at fp32
# then fp16, release, shutdown), printing every reply, the log lines that came back and a
# per-step table and the vocoder's real-time factor, and writing the vocoder's audio as WAV files
# (noise: the representative models have random weights).
#
#   scripts/demo.sh                     the session on the representative models
#   scripts/demo.sh --frames 32         longer inputs (any corvane-host option passes through)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
echo "== configure and build"
cmake --preset default >/dev/null
cmake --build --preset default --target Corvane corvane-host corvane_models

build=build/default
# The runner loads its models from "tessal" beside its own executable (found through
# /proc/self/exe), so the demo gets a run folder with a copy of the runner, not a link, beside
# the representative models. The runner in bin/ keeps the tiny test models.
run=$build/demo
rm -rf "$run"
mkdir -p "$run"
cp "$build/bin/Corvane" "$run/Corvane"
cp -r "$build/models/representative/tessal" "$run/tessal"

echo "== session"
"$build/bin/corvane-host" --runner "$run/Corvane" --models representative \
  --wav-dir "$run/audio" "$@"
echo
echo "Run folder: $run (runner copy, representative models in tessal/, audio/ with the WAV files)"
echo "The representative models have random weights: the WAV files hold noise, not speech."
