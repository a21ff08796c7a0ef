"""The core alone: how fast keytrim's core locates the value and cleans it,
in bytes per second, with no process, file or flush around it.

build/release/core_bench (bench/core_bench.cpp, Google Benchmark) runs
each request for half a second at least, 1 KiB, 1 MiB and 64 MiB, their
value wrapped at 64 columns with CR LF. The table's row is the 64 MiB
throughput against a floor of 1 GB/s; the section "The core alone" gives
all three.
"""

import json
import subprocess

from common import CORE_BENCH, verdict


def measure(ctx):
    """The table's row and The core alone section."""
    out = subprocess.run([CORE_BENCH, "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], check=True, capture_output=True,
                         text=True).stdout
    core = {int(b["name"].split("/")[1]): b["bytes_per_second"] / 1e9
            for b in json.loads(out)["benchmarks"]}
    rows = [("core throughput at 64 MiB", f"{core[64 << 20]:.2f} GB/s",
             core[64 << 20], "at least 1 GB/s",
             verdict(core[64 << 20], 1.0, at_most=False))]
    return rows, section(core)


def section(core):
    """The core alone section: a row for each request, in GB/s."""
    lines = [
        "## The core alone",
        "",
        "Locating and cleaning, with Google Benchmark (`build/release/core_bench`).",
        "",
        "| request | throughput |",
        "|---|---|",
    ]
    for size, gbps in sorted(core.items()):
        label = f"{size >> 20} MiB" if size >= (1 << 20) else f"{size >> 10} KiB"
        lines.append(f"| {label} | {gbps:.2f} GB/s |")
    return lines + [""]
