"""Memory at 1 GiB: keytrim's peak resident set on a request of 1 GiB,
against the file's size and a cap of 16 MiB, and the same on a sparse
request of 1 GiB, a few bytes and then a hole, whose hole it must neither
read nor fill.

The wrapped request is written once in the inputs' folder and copied
afresh before each run; the sparse one is made afresh before each run,
since a copy would fill its hole. Each is run under GNU time twice (once
with --quick), which gives the largest resident set and the fastest run's
time; a run that fails, or leaves a file of another size than the
repaired one's, stops the runs and is reported as missed. Each gives a row
of the table, the peak over 1024 MiB, and a row of the At 1 GiB section.
bench/cgroup-sparse, run by hand, repairs the same sparse request inside a
memory cgroup of 256 MiB.
"""

import os
import shutil

from common import HEAD, KEYTRIM, MEMORY_CAP, large_run, under, write_request

# The largest requests, whose memory alone is measured: one of GIANT bytes
# wrapped as the others, and one of SPARSE_HEAD then a hole up to GIANT.
GIANT = 1 << 30
SPARSE_HEAD = b"CN=x\nSPKAC=a b"


def repaired_size(size):
    """The size of request(size) once repaired: less its value's CR LF but
    the last LF."""
    n = size - 2 - len(HEAD)
    return size - (2 * (n // 66) + max(0, n % 66 - 64) + 1)


def measure(ctx):
    """The table's rows and the At 1 GiB section."""
    work, large_runs = ctx.work, ctx.large_runs
    rows = []
    # Memory at 1 GiB: a wrapped request, copied afresh from one made
    # once, and a sparse one, made afresh each time since a copy would
    # fill its hole. A few runs each: a run takes seconds.
    giant_src = write_request(os.path.join(ctx.tmp, "giant.txt"), GIANT)
    giant = [("1 GiB", "wrapped at 64 columns", *large_run(
        [KEYTRIM, work], lambda: shutil.copyfile(giant_src, work), work,
        repaired_size(GIANT), large_runs))]
    os.unlink(giant_src)

    def sparse():
        with open(work, "wb") as f:
            f.write(SPARSE_HEAD)
        os.truncate(work, GIANT)

    head = SPARSE_HEAD.decode().replace("\n", "\\n")
    giant.append(("1 GiB sparse", f"`{head}` then a hole",
                  *large_run([KEYTRIM, work], sparse, work, GIANT - 1, large_runs)))
    os.unlink(work)
    for label, _, kib, _, failure in giant:
        memory = kib / 1024
        rows.append((f"peak memory at {label}, against the file",
                     f"{memory:.1f} MiB / 1024 MiB" + (f", {failure}" if failure else ""),
                     memory / 1024, f"under {MEMORY_CAP} MiB",
                     "**missed**" if failure else under(memory, MEMORY_CAP)))
    return rows, section(giant, large_runs)


def section(giant, runs):
    """The At 1 GiB section: a row for each request."""
    lines = [
        "## At 1 GiB",
        "",
        "The peak memory is the largest resident set, with GNU time, over "
        f"{runs} run{'s' if runs > 1 else ''};",
        "the time is the fastest run's, its fresh input made before it and not timed.",
        "",
        "| request | made of | keytrim memory | memory / size | time | |",
        "|---|---|---|---|---|---|",
    ]
    for label, made, kib, seconds, failure in giant:
        lines.append(f"| {label} | {made} | {kib / 1024:.1f} MiB | {kib / (1 << 20):.3f} | "
                     f"{seconds:.2f} s | {failure or 'repaired'} |")
    return lines + [""]
