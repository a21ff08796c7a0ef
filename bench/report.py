"""docs/BENCHMARKS.md, as bench/run writes it and prints it: a header that
says where and on what the figures were taken, the table of every figure
against its target, then one section for each measure that has one, in
the order they ran, then what was found and changed along the way.

A row of the table is (figure, measured, ratio, target, verdict): what is
compared with what, the two medians (or sizes) it divides, their ratio,
or None where there is none to give, the target it is held to, and met,
**missed**, reported or skipped. A section is a list of lines, from its
"## " title to the blank line that closes it.
"""

import datetime
import os
import platform

from common import DOCS


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // (1 << 20)
    return (f"{model}, {os.cpu_count()} cores, {mem} GiB, Linux {platform.release()}, "
            f"{platform.freedesktop_os_release().get('PRETTY_NAME', '')}")


def write(rows, sections, fs):
    """Writes docs/BENCHMARKS.md from the table's rows and the sections, the
    inputs having been on the file system `fs`, and prints it."""
    os.makedirs(DOCS, exist_ok=True)
    lines = [
        "# keytrim benchmarks",
        "",
        f"Made by bench/run, in the source tree, on {datetime.date.today().isoformat()}, on {machine()}.",
        f"The inputs were on {fs}; each time is the median of many runs of the whole",
        "process, after a warm-up, with a fresh copy of the input made before each",
        "run and not timed. Each ratio is taken within one hyperfine run.",
        "",
        "| figure | measured | ratio | target | |",
        "|---|---|---|---|---|",
    ]
    for what, measured, ratio, target, ok in rows:
        shown = "—" if ratio is None else f"{ratio:.2f}"
        lines.append(f"| {what} | {measured} | {shown} | {target} | {ok} |")
    lines.append("")
    for section in sections:
        lines += section
    lines += [
        "## Where the time went, and what was changed",
        "",
        "Measured with `perf stat -e task-clock,page-faults`, `strace -c -w` and",
        "Google Benchmark before each change:",
        "",
        "- Start-up: loading and relocating the shared libstdc++ made a run about",
        "  1.2 times `/bin/true`. The release binary links the C++ runtime in",
        "  (`-static-libstdc++ -static-libgcc`); libc stays shared, so the tests'",
        "  preloaded fault injection still works.",
        "- The core: removing whitespace byte by byte ran at about 0.7 GB/s on a",
        "  64 MiB request. Words of eight bytes with no byte below 0x21 (most of a",
        "  base64 value) were then copied whole, at about 1.9 GB/s with the marker",
        "  search. With SSE2 the search looks only where a marker's first and last",
        "  bytes both stand, and each run between two whitespace bytes is copied",
        "  sixteen bytes at a time: 4 to 7 GB/s, and a 64 MiB run 10 % faster.",
        "- 64 MiB: the file was once read whole into memory and cleaned into a",
        "  second buffer, a peak of twice the file. It is now read, cleaned into a",
        "  second chunk and written back a chunk of 256 KiB at a time, with holes",
        "  found by `SEEK_DATA` and `SEEK_HOLE` and not read: a peak of about 2 MiB at",
        "  any size. One chunked pass surveys the file before the record is",
        "  stored, and the journal's tail is copied by the kernel.",
        "- `cp` copies inside the kernel (`copy_file_range`) and never touches user",
        "  memory, so at large sizes it is a floor that no program reading the file",
        "  can reach; the remaining gap is the read and the fresh memory.",
        "- The lock and the undo record: a run now also looks for a record left by",
        "  a stopped run (an attribute and a journal's name), and stores and",
        "  removes one of its own. The record's flush takes the place of the data",
        "  flush before the cut, so a run still flushes twice. A 64 MiB value's",
        "  record is a journal as large as the value, copied by the kernel.",
        "",
    ]
    with open(os.path.join(DOCS, "BENCHMARKS.md"), "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))
