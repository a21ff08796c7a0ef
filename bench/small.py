"""Small requests, where a run costs about what starting a process costs:
keytrim against /bin/true given the same fresh copy of the file (the
floor: a process that does nothing with it), and against the Perl peer,
bench/peer.pl.

Three hyperfine runs, of 1000 timed runs each (200 with --quick) after a
warm-up of 100, each on a fresh copy of its input in the inputs' folder:

- start-up: an already repaired request, which keytrim leaves alone, with
  /bin/true; the figure is keytrim's median over /bin/true's;
- the real request (1.5 KiB, its value wrapped at 64 columns with CR LF)
  with the Perl peer and /bin/true: keytrim's median over each;
- 8 KiB of spaces after the marker, the old design's worst case, alone:
  its median over the real request's from the run before.
"""

from common import HEAD, KEYTRIM, PEER, REAL_SIZE, hyperfine, make, ms, request, verdict


def repaired(text):
    """`text` as keytrim leaves it: its value without whitespace but the
    last byte."""
    at = text.index(b"SPKAC=") + 6
    value = text[at:]
    return text[:at] + bytes(c for c in value[:-1] if c not in b" \t\n\v\f\r") + value[-1:]


def measure(ctx):
    """The table's rows for start-up, the real request and the spaces."""
    real = request(REAL_SIZE)
    src_real = make(ctx.tmp, "real.txt", real)
    src_clean = make(ctx.tmp, "clean.txt", repaired(real))
    src_spaces = make(ctx.tmp, "spaces.txt", HEAD + b" " * 8192 + b"\n")
    work = ctx.work
    rows = []

    # Start-up: nothing to change, against /bin/true.
    t = hyperfine(work, src_clean, {"keytrim": [KEYTRIM, work],
                                    "true": ["/bin/true", work]}, ctx.many, 100)
    startup = t["keytrim"] / t["true"]
    rows.append(("start-up, against /bin/true", f"{ms(t['keytrim'])} / {ms(t['true'])}",
                 startup, "at most 1.1", verdict(startup, 1.1)))

    # A real request, against the Perl peer and against the floor.
    t = hyperfine(work, src_real, {"keytrim": [KEYTRIM, work],
                                   "perl": ["perl", PEER, work],
                                   "true": ["/bin/true", work]}, ctx.many, 100)
    real_ms = t["keytrim"]
    peer = t["keytrim"] / t["perl"]
    floor = t["keytrim"] / t["true"]
    rows.append(("real request (1.5 KiB), against the Perl peer",
                 f"{ms(t['keytrim'])} / {ms(t['perl'])}", peer, "at most 0.6",
                 verdict(peer, 0.6)))
    rows.append(("real request, against the copy and /bin/true",
                 f"{ms(t['keytrim'])} / {ms(t['true'])}", floor, "at most 1.05",
                 verdict(floor, 1.05)))

    # 8 KiB of spaces, the old design's worst case, against the real request.
    t = hyperfine(work, src_spaces, {"keytrim": [KEYTRIM, work]}, ctx.many, 100)
    spaces = t["keytrim"] / real_ms
    rows.append(("8 KiB of spaces, against the 1.5 KiB request",
                 f"{ms(t['keytrim'])} / {ms(real_ms)}", spaces, "at most 1.5",
                 verdict(spaces, 1.5)))
    return rows
