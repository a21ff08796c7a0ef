"""Kernel copy and chunked copy: keytrim as built in build/release, which
copies a journal's tail inside the kernel, against the same sources built
in build/bench-chunked with the kernel's copy turned off (bench/builds.py),
which copy it in chunks through a buffer of their own, on the 64 MiB
request.

As root, and where a loop device can be had, an image file of 1 GiB in
the folder under build/ is made into btrfs (xfs if btrfs cannot be made),
on which a kernel copy can share blocks, and loop-mounted. The request is
written there once, and the two builds are timed in one hyperfine run of
20 runs (4 with --quick, at least 3) after a warm-up of 3, on a fresh copy
each time. The table's row is the kernel copy's median over the
chunked copy's, reported and held to no target; elsewhere the row says
why it was skipped. The section "Kernel copy and chunked copy" explains
why the kernel copies the journal's bytes all the same.
"""

import contextlib
import os
import shutil
import subprocess

from common import KEYTRIM, have, hyperfine, ms, write_request
from builds import COPY_OPTION, KEYTRIM_CHUNKED

# A journal holds its tail from this offset on, past its own header and
# the record's.
JOURNAL_TAIL_AT = 72


@contextlib.contextmanager
def loop_fs(where, size=1 << 30):
    """An image file of `size` bytes below `where`, made with mkfs.btrfs, or
    mkfs.xfs if btrfs cannot be had, and loop-mounted: yields its mount point
    and file system type, or None and why there is none. Unmounts and
    detaches it afterwards."""
    losetup = shutil.which("losetup") or shutil.which("losetup", path="/usr/sbin:/sbin")
    if os.geteuid() != 0:
        yield None, "loop-mounting an image needs root"
        return
    if not os.path.exists("/dev/loop-control") or not losetup:
        yield None, "no loop device here (/dev/loop-control and losetup)"
        return
    why = []
    for fstype, package in (("btrfs", "btrfs-progs"), ("xfs", "xfsprogs")):
        mkfs = have(f"mkfs.{fstype}", package)
        if not mkfs:
            why.append(f"no mkfs.{fstype}")
            continue
        image = os.path.join(where, f"{fstype}.img")
        mnt = os.path.join(where, fstype)
        with open(image, "wb") as f:
            f.truncate(size)
        steps = [([mkfs, "-q", "-f", image], None),
                 ([losetup, "--find", "--show", image], None),
                 (["mount", "-t", fstype], mnt)]
        dev = None
        for args, target in steps:
            if target:
                os.mkdir(target)
                args = args + [dev, target]
            done = subprocess.run(args, capture_output=True, text=True)
            if done.returncode:
                lines = (done.stderr or done.stdout).strip().splitlines() or ["failed"]
                why.append(f"{os.path.basename(args[0])}: {lines[0].strip()}")
                break
            dev = dev or (done.stdout.strip() if args[0] == losetup else None)
        else:
            try:
                yield mnt, fstype
            finally:
                if subprocess.run(["umount", mnt]).returncode:
                    subprocess.run(["umount", "-l", mnt])
                subprocess.run([losetup, "-d", dev])
                os.rmdir(mnt)
                os.unlink(image)
            return
        if dev:
            subprocess.run([losetup, "-d", dev])
        if os.path.isdir(mnt):
            os.rmdir(mnt)
        os.unlink(image)
    yield None, "; ".join(why)


def measure(ctx):
    """The table's row and the Kernel copy and chunked copy section."""
    # The kernel's copy against the chunked copy, at 64 MiB on a file
    # system whose copy in the kernel can share blocks, in one run.
    with loop_fs(ctx.disk) as (mnt, what):
        if mnt:
            src = write_request(os.path.join(mnt, "grow.txt"), 64 << 20)
            at = os.path.join(mnt, "work.txt")
            t = hyperfine(at, src, {"kernel copy": [KEYTRIM, at],
                                    "chunked copy": [KEYTRIM_CHUNKED, at]},
                          max(3, ctx.few * 2 // 3), 3)
            copies = (what, t, ctx.chunked_note)
            ratio = t["kernel copy"] / t["chunked copy"]
            rows = [(f"64 MiB on {what} (loop image), kernel copy against chunked copy",
                     f"{ms(t['kernel copy'])} / {ms(t['chunked copy'])}", ratio,
                     "reported", "reported")]
        else:
            copies = (None, None, what)
            rows = [("64 MiB on a loop-mounted btrfs image, kernel copy against "
                     "chunked copy", f"not measured: {what}", None, "reported",
                     "skipped")]
    return rows, section(copies)


def section(copies):
    """The Kernel copy and chunked copy section: the two medians and their
    ratio, or why they were not taken."""
    lines = [
        "## Kernel copy and chunked copy",
        "",
    ]
    fs_copy, t, note = copies
    if t:
        lines += [
            f"The 64 MiB request on {fs_copy}, made in an image file in build/ and",
            "loop-mounted. keytrim as built in build/release, with the kernel's copy,",
            f"and the same sources built with `-D{COPY_OPTION}=OFF` and the same chunk",
            "size in build/bench-chunked, which copy in chunks through a buffer of",
            "their own, are timed in one hyperfine run. Both flush to the image, and",
            "through it to the disk under build/.",
            "",
            "| kernel copy | chunked copy | kernel / chunked |",
            "|---|---|---|",
            f"| {ms(t['kernel copy'])} | {ms(t['chunked copy'])} | "
            f"{t['kernel copy'] / t['chunked copy']:.2f} |",
            "",
            "btrfs and xfs share blocks between two files (a clone) only where both",
            "offsets lie on block edges. A journal's tail begins at offset",
            f"{JOURNAL_TAIL_AT}, past its own header and the record's, so the kernel never",
            "clones it: it copies the bytes, at about the chunked copy's cost, and",
            "the journal's flush writes them all.",
            "",
        ]
        if note:
            lines += [note, ""]
    else:
        lines += [f"Not measured: {note}.", ""]
    return lines
