"""On the disk: the real 1.5 KiB request repaired on the repository's own
file system (ext4 so far), where keytrim's two flushes reach the disk,
the undo record's before the first write and the repaired file's before
the record is removed.

One hyperfine run of 200 runs (40 with --quick) after a warm-up of 20,
each on a fresh copy in a folder under build/, times keytrim, the Perl
peer and /bin/true, which flush nothing, and two copies that flush: cp
then sync(1) of the copy, through sh -c, and dd conv=fsync, one process,
the harder floor. The table's row is keytrim's median over cp and sync's;
the section "On the disk" gives keytrim's over each of the others too.
"""

import os

from common import KEYTRIM, PEER, REAL_SIZE, fs_type, hyperfine, make, ms, request, verdict


def measure(ctx):
    """The table's row and the On the disk section."""
    disk = ctx.disk
    # The flushes to a real disk, which the peer and the floor leave out:
    # against a copy that is flushed too, as cp and sync(1) do it, and as
    # one process does it (dd conv=fsync), which is the harder floor.
    disk_real = make(disk, "real.txt", request(REAL_SIZE))
    disk_work = os.path.join(disk, "work.txt")
    disk_copy = os.path.join(disk, "copy.txt")
    t = hyperfine(disk_work, disk_real, {
        "keytrim": [KEYTRIM, disk_work],
        "perl": ["perl", PEER, disk_work],
        "true": ["/bin/true", disk_work],
        "cp+sync": ["sh", "-c", f"'cp {disk_work} {disk_copy} && sync {disk_copy}'"],
        "dd": ["dd", f"if={disk_work}", f"of={disk_copy}", "conv=fsync", "status=none"]},
        ctx.some, 20)
    on_disk = (fs_type(disk), t)
    synced = t["keytrim"] / t["cp+sync"]
    rows = [(f"real request on the disk ({on_disk[0]}), against a copy and its sync",
             f"{ms(t['keytrim'])} / {ms(t['cp+sync'])}", synced, "at most 1.3",
             verdict(synced, 1.3))]
    return rows, section(on_disk)


def section(on_disk):
    """The On the disk section: the five medians and keytrim's over each."""
    fs_disk, t = on_disk
    return [
        "## On the disk",
        "",
        f"The same 1.5 KiB request on the repository's file system ({fs_disk}), where",
        "keytrim's two flushes reach the disk: the undo record's, before the first",
        "write, and the repaired file's, before the record is removed. The Perl",
        "peer and the floor flush nothing, so they lose nothing they wrote only if",
        "the machine stays up. The flushed copies are the fair reference: `cp` then",
        "`sync` of the copy (through `sh -c`), and `dd conv=fsync`, one process.",
        "",
        "| keytrim | Perl peer | copy and /bin/true | cp and sync | dd conv=fsync | "
        "keytrim / peer | keytrim / floor | keytrim / cp and sync | keytrim / dd |",
        "|---|---|---|---|---|---|---|---|---|",
        f"| {ms(t['keytrim'])} | {ms(t['perl'])} | {ms(t['true'])} | {ms(t['cp+sync'])} | "
        f"{ms(t['dd'])} | {t['keytrim'] / t['perl']:.2f} | {t['keytrim'] / t['true']:.2f} | "
        f"{t['keytrim'] / t['cp+sync']:.2f} | {t['keytrim'] / t['dd']:.2f} |",
        "",
    ]
