#!/usr/bin/python3
"""Draws the end-to-end benchmark's latency distributions from its samples file.

    /usr/bin/python3 plot_latency.py SAMPLES.csv PICTURE.png

One panel per inference method: how long requests took through the runner with the
representative models (what a host sees), the model's own direct run, and the whole request
with the near-zero-cost models (the latency Corvane adds). Medians and p99s are marked.
Needs Debian's python3-matplotlib.
"""

import csv
import math
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SERIES = [
    # (model column value, legend, colour)
    ("representative", "through Corvane (representative model)", "tab:blue"),
    ("direct", "model run alone (direct, in process)", "tab:gray"),
    ("near-zero", "Corvane alone (near-zero-cost model)", "tab:orange"),
]


def percentile(values, p):
    """Nearest rank, as the benchmark computes it."""
    ordered = sorted(values)
    rank = max(1, math.ceil(p * len(ordered) - 1e-9))
    return ordered[min(rank, len(ordered)) - 1]


def read_samples(path):
    samples = defaultdict(lambda: defaultdict(list))
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["total_ms"]:
                samples[row["method"]][row["model"]].append(float(row["total_ms"]))
    return samples


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    samples = read_samples(sys.argv[1])
    methods = [m for m in samples if "representative" in samples[m]]
    if not methods:
        sys.exit("no requests with a model in " + sys.argv[1])
    columns = 2 if len(methods) > 1 else 1
    rows = math.ceil(len(methods) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(6.4 * columns, 3.6 * rows), squeeze=False)
    for ax, method in zip(axes.flat, methods):
        series = samples[method]
        everything = [v for model, _, _ in SERIES for v in series.get(model, [])]
        top = percentile(everything, 0.995)
        bins = [top * i / 80 for i in range(81)]
        for model, label, colour in SERIES:
            values = series.get(model, [])
            if not values:
                continue
            p50, p99 = percentile(values, 0.5), percentile(values, 0.99)
            # In % of each series' own count: the direct runs are fewer than the requests.
            ax.hist([min(v, top) for v in values], bins=bins, histtype="stepfilled", alpha=0.35,
                    weights=[100.0 / len(values)] * len(values), color=colour,
                    label="%s: p50 %.1f, p99 %.1f ms" % (label, p50, p99))
            ax.axvline(p50, color=colour, linewidth=1.2)
            ax.axvline(p99, color=colour, linewidth=1.2, linestyle="--")
        n = len(series["representative"])
        ax.set_title("%s (%d requests)" % (method, n))
        ax.set_xlabel("ms (last bin: everything beyond)")
        ax.set_ylabel("% of runs")
        ax.legend(fontsize="small", loc="upper right", framealpha=0.9)
    for ax in list(axes.flat)[len(methods):]:
        ax.set_visible(False)
    fig.suptitle("Request latency per inference method (solid line: median, dashed: p99)")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=80)


if __name__ == "__main__":
    main()
