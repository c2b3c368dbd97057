#!/usr/bin/env bash
# One command for the end-to-end benchmark: builds what it needs in the default preset and runs
# it. Extra arguments pass through (--samples=N, --frames=N, --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target E2E_benchmark Corvane corvane_models
exec build/default/bin/E2E_benchmark "$@"
