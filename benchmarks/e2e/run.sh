#!/usr/bin/env bash
# One command for the end-to-end benchmark: builds what it needs in the default preset, runs it
# and draws the latency picture. Extra arguments pass through (--samples=N, --frames=N,
# --out=DIR, --benchmark_filter=...). The results go to standard output; samples.csv,
# latency.png and e2e-benchmark.log (the log lines of the runners) go to the --out folder,
# build/default/e2e unless given.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/default/e2e
for arg in "$@"; do
  case "$arg" in --out=*) out=${arg#--out=} ;; esac
done

# The picture is drawn with Debian's matplotlib, installed here when it is missing.
if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  echo "e2e: installing python3-matplotlib for the latency picture"
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    python3-matplotlib >/dev/null
fi

cmake --preset default >/dev/null
cmake --build --preset default --target E2E_benchmark Corvane corvane_models
build/default/bin/E2E_benchmark --out="$out" "$@"
/usr/bin/python3 benchmarks/e2e/plot_latency.py "$out/samples.csv" "$out/latency.png"
echo "Latency picture: $out/latency.png"
