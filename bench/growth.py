"""Growth: keytrim's time and peak memory as a request grows from 4 KiB to
256 MiB, against the Perl peer and against two plain copies of the file
(cp, which copies inside the kernel, twice: a read and a write of every
byte), and how linear its time stays.

At each size the request, its value wrapped at 64 columns with CR LF so
that nearly every byte is rewritten, is made once in the inputs' folder.
keytrim, the peer and cp are timed in one hyperfine run, on a fresh copy
each time: 200 runs up to 1 MiB, 30 up to 64 MiB and 10 at 256 MiB (a
fifth of each with --quick, at least 3); keytrim's median is divided by
twice cp's in the Growth section, by four times cp's in the table's row
at 64 MiB (the rewrite and its read-back), and by the peer's. Then each of the three runs five times
more (three at 256 MiB) under GNU time, which gives its largest resident
set. The table's rows are those two ratios at 64 MiB, keytrim's peak at
64 MiB against the file and the cap, and the linearity: the 4 MiB and
256 MiB requests timed again side by side in one hyperfine run, each on a
fresh copy of its own, the ratio of their medians divided by 64, the
ratio of their sizes. The Growth section shows every size, and
docs/benchmarks.png plots the three times against the size.
"""

import os
import subprocess

from common import (DOCS, KEYTRIM, MEMORY_CAP, PEER, fs_type, hyperfine, ms, peak_kib, under,
                    verdict, write_request)

GROWTH = [("4 KiB", 4 << 10), ("64 KiB", 64 << 10), ("1 MiB", 1 << 20), ("4 MiB", 4 << 20),
          ("16 MiB", 16 << 20), ("64 MiB", 64 << 20), ("256 MiB", 256 << 20)]
# Linearity is the time at LINEAR[1] against the time at LINEAR[0], per byte.
LINEAR = (4 << 20, 256 << 20)


def memory_runs(size):
    """Runs whose largest resident set is taken, at each size of the growth."""
    return 5 if size <= (64 << 20) else 3


def measure(ctx):
    """The table's rows, the Growth section, and the growth itself, a
    (label, size, medians, peak KiB) for each size, for the plot."""
    tmp, work, copy, few = ctx.tmp, ctx.work, ctx.copy, ctx.few
    rows = []
    growth = []
    sources = {}
    for label, size in GROWTH:
        src = write_request(os.path.join(tmp, f"grow-{size}.txt"), size)
        if size <= (1 << 20):
            runs, warmup = ctx.some, 5
        elif size <= (64 << 20):
            runs, warmup = few, 5
        else:
            runs, warmup = max(3, few // 3), 2
        t = hyperfine(work, src, {"keytrim": [KEYTRIM, work],
                                  "perl": ["perl", PEER, work],
                                  "cp": ["cp", work, copy]}, runs, warmup)
        mem = {name: peak_kib(argv, src, work, memory_runs(size)) for name, argv in
               {"keytrim": [KEYTRIM, work], "perl": ["perl", PEER, work],
                "cp": ["cp", work, copy]}.items()}
        growth.append((label, size, t, mem))
        if size in LINEAR:
            sources[size] = src
        else:
            os.unlink(src)
    label, size, t, mem = next(g for g in growth if g[1] == 64 << 20)
    big_peer = t["keytrim"] / t["perl"]
    # The peer writes the file once and reads nothing back: the read-back's
    # two reads of every byte, which the row below allows for, are beyond
    # what 0.6 of it leaves room for, and the row says so when it misses.
    peer_verdict = verdict(big_peer, 0.6)
    if big_peer > 0.6:
        peer_verdict += ", by the read-back, which the peer does not do"
    rows.append((f"64 MiB ({fs_type(tmp)}), against the Perl peer",
                 f"{ms(t['keytrim'])} / {ms(t['perl'])}", big_peer, "at most 0.6",
                 peer_verdict))
    # Two copies for the rewrite (a read and a write of every byte), two
    # more for its read-back (a read of the file as the file system keeps
    # it, and of the old tail it is compared with, cleaned).
    big = t["keytrim"] / (4 * t["cp"])
    rows.append(("64 MiB, against four copies of the file",
                 f"{ms(t['keytrim'])} / 4 × {ms(t['cp'])}", big, "at most 1.15",
                 verdict(big, 1.15)))

    # Linearity: the larger request against the smaller in one hyperfine
    # run, each on its own fresh copy, per byte.
    small, large = LINEAR
    works = {n: os.path.join(tmp, f"work-{n}.txt") for n in LINEAR}
    names = {n: next(g[0] for g in growth if g[1] == n) for n in LINEAR}
    t = hyperfine(work, None, {names[n]: [KEYTRIM, works[n]] for n in LINEAR},
                  max(3, few // 2), 2,
                  inputs={names[n]: (sources[n], works[n]) for n in LINEAR})
    for n in LINEAR:
        os.unlink(sources[n])
        os.unlink(works[n])
    linear = t[names[large]] / t[names[small]] / (large / small)
    rows.append((f"growth, {names[large]} against {names[small]}, per byte",
                 f"{ms(t[names[large]])} / {ms(t[names[small]])} / {large // small}",
                 linear, "at most 1.1", verdict(linear, 1.1)))
    memory = mem["keytrim"] / 1024
    rows.append(("peak memory at 64 MiB, against the file",
                 f"{memory:.1f} MiB / 64 MiB", memory / 64, f"under {MEMORY_CAP} MiB",
                 under(memory, MEMORY_CAP)))
    return rows, section(growth), growth


def section(growth):
    """The Growth section: a row for each size."""
    lines = [
        "## Growth",
        "",
        "Requests whose value is wrapped at 64 columns with CR LF, so that nearly",
        "every byte is rewritten. Time is the median; memory the largest resident",
        "set over five runs, three at 256 MiB. The linearity in the table above is",
        "timed apart, the 4 MiB and 256 MiB requests in one hyperfine run.",
        "",
        "| size | keytrim | Perl peer | two copies (cp) | keytrim / two copies | "
        "keytrim / peer | keytrim memory | memory / size | peer memory | cp memory |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for label, size, t, mem in growth:
        lines.append(
            f"| {label} | {ms(t['keytrim'])} | {ms(t['perl'])} | {ms(2 * t['cp'])} | "
            f"{t['keytrim'] / (2 * t['cp']):.2f} | {t['keytrim'] / t['perl']:.2f} | "
            f"{mem['keytrim'] / 1024:.1f} MiB | {mem['keytrim'] * 1024 / size:.2f} | "
            f"{mem['perl'] / 1024:.1f} MiB | {mem['cp'] / 1024:.1f} MiB |")
    return lines + [
        "",
        "![time against file size](benchmarks.png)",
        "",
    ]


def plot(growth):
    """docs/benchmarks.png: the three times against the size, on log scales."""
    data = os.path.join(DOCS, "benchmarks.dat")
    with open(data, "w") as f:
        for label, size, t, _ in growth:
            f.write(f"{size} {t['keytrim'] * 1000} {t['perl'] * 1000} {2 * t['cp'] * 1000}\n")
    script = f"""
set terminal pngcairo size 800,500 font ",11"
set output "{os.path.join(DOCS, 'benchmarks.png')}"
set title "keytrim: time against file size (median of runs, tmpfs)"
set xlabel "file size (bytes)"
set ylabel "time (ms)"
set logscale xy
set key top left
set grid
plot "{data}" using 1:2 with linespoints lw 2 title "keytrim", \\
     "{data}" using 1:3 with linespoints lw 2 title "Perl peer", \\
     "{data}" using 1:4 with linespoints lw 2 title "two copies (cp)"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.unlink(data)
