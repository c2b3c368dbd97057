#!/usr/bin/env bash
# The main job: set up, build, and run a Corvane session as a host would.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

bin=build/default/bin
if [ -x "$bin/corvane-host" ]; then
  exec "$bin/corvane-host" --runner "$bin/Corvane" "$@"
fi
# Without the host simulator, show the runner's command line.
"$bin/Corvane" || true
