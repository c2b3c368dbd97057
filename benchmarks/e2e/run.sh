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

# Everything it uses, the picture's matplotlib (Debian's, for /usr/bin/python3) included.
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target E2E_benchmark Corvane corvane_models
build/default/bin/E2E_benchmark --out="$out" "$@"
/usr/bin/python3 benchmarks/e2e/plot_latency.py "$out/samples.csv" "$out/latency.png"
echo "Latency picture: $out/latency.png"
