"""What every measure of bench/run shares: where things are, the requests
it times, and how a time, a peak memory and a verdict are taken.

A time is hyperfine's median over many runs of the whole process, after a
warm-up, each on a fresh copy of the input made by --prepare and not
timed; a figure that compares two times is the ratio of two medians from
the same hyperfine run, since these machines are noisy. A peak memory is
GNU time's largest resident set over a few runs, each on a fresh copy.
The requests that request() and write_request() make have their value
wrapped at 64 columns with CR LF, as they come in, so that nearly every
byte of it is rewritten.
"""

import dataclasses
import json
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
KEYTRIM = os.path.join(BUILD, "keytrim")
CORE_BENCH = os.path.join(BUILD, "core_bench")
PEER = os.path.join(ROOT, "bench", "peer.pl")
DOCS = os.path.join(ROOT, "docs")

HEAD = b"CN=Test Request\r\nO=Example CA Users\r\nemailAddress=ca@example.org\r\nSPKAC="
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
# The size of a real request, as a user sends it.
REAL_SIZE = 1536
# Peak memory, in MiB, that a run stays under from 64 MiB up.
MEMORY_CAP = 16


def request(size):
    """A request of `size` bytes, its value wrapped at 64 columns with CR LF."""
    line = (ALPHABET * 2)[:64] + b"\r\n"
    body = (size - len(HEAD)) // len(line) + 1
    text = HEAD + line * body
    return text[:size - 2] + b"\r\n"


def write_request(path, size):
    """Writes request(size) to `path` a few MiB at a time, so that a large
    request is never whole in this process's memory."""
    line = (ALPHABET * 2)[:64] + b"\r\n"
    block = line * ((4 << 20) // len(line))
    left = size - 2
    with open(path, "wb") as f:
        f.write(HEAD[:left])
        left -= min(left, len(HEAD))
        while left > 0:
            f.write(block[:left])
            left -= min(left, len(block))
        f.write(b"\r\n")
    return path


def make(where, name, data):
    """Writes `data` to the file `name` in the folder `where`; its path."""
    path = os.path.join(where, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


@dataclasses.dataclass
class Context:
    """What each measure is given by bench/run."""
    tmp: str            # the inputs' folder, in /dev/shm or --dir
    disk: str           # a folder under build/, on the repository's file system
    many: int           # hyperfine runs of a small request
    some: int           # of a request up to 1 MiB, and on the disk
    few: int            # of 4 MiB to 64 MiB, a part of it beyond
    large_runs: int     # runs at 1 GiB
    chunked_note: str   # what the chunked build's cache says, if it matters

    @property
    def work(self):
        """The input that each run repairs, copied afresh before it."""
        return os.path.join(self.tmp, "work.txt")

    @property
    def copy(self):
        """Where cp copies the input to."""
        return os.path.join(self.tmp, "copy.txt")


def have(tool, package):
    """The path of `tool`, on the PATH or in the system's sbin, installing
    `package` for it where root can; None if there is none."""
    def find():
        return shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/sbin")
    if not find() and os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", package], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return find()


def need(tool, package):
    if not have(tool, package):
        sys.exit(f"bench/run: {tool} is needed: apt-get install {package}")


def hyperfine(work, source, commands, runs, warmup, inputs=None):
    """Median seconds of each command, each run on a fresh copy of `source`
    at `work`; `commands` maps a name to an argument list. `inputs`, if
    given, maps each name to its own (source, work) instead."""
    out = os.path.join(os.path.dirname(work), "hyperfine.json")
    args = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
            "--runs", str(runs), "--export-json", out]
    if inputs:
        for name in commands:
            args += ["--prepare", f"cp {inputs[name][0]} {inputs[name][1]}"]
    else:
        args += ["--prepare", f"cp {source} {work}"]
    for name, argv in commands.items():
        args += ["-n", name, " ".join(argv)]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        results = json.load(f)["results"]
    return {r["command"]: r["median"] for r in results}


def peak_kib(argv, source, work, runs):
    """The largest resident set of `argv` over a few runs, in KiB. GNU time
    reports it for its own small child; a child of this script would count
    the Python interpreter it was forked from."""
    peak = 0
    report = work + ".rss"
    for _ in range(runs):
        shutil.copyfile(source, work)
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, check=True,
                       stdout=subprocess.DEVNULL)
        with open(report) as f:
            peak = max(peak, int(f.read().split()[-1]))
    return peak


def large_run(argv, prepare, work, size, runs):
    """Peak resident set in KiB, fastest time in seconds and what went
    wrong, if anything, of `argv` over `runs` runs, each on an input that
    `prepare` makes afresh at `work`; the repaired file must have `size`
    bytes. A failure stops the runs and is reported, not raised."""
    peak, fastest, failure = 0, None, None
    report = work + ".rss"
    for _ in range(runs):
        prepare()
        status = subprocess.run(["/usr/bin/time", "-f", "%M %e", "-o", report] + argv,
                                stdout=subprocess.DEVNULL).returncode
        with open(report) as f:
            kib, seconds = f.read().split()[-2:]
        peak = max(peak, int(kib))
        fastest = float(seconds) if fastest is None else min(fastest, float(seconds))
        if status:
            failure = f"exit status {status}"
            break
        if os.path.getsize(work) != size:
            failure = f"{os.path.getsize(work)} bytes left, not {size}"
            break
    os.unlink(report)
    return peak, fastest, failure


def fs_type(path):
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], capture_output=True,
                         text=True)
    lines = out.stdout.split()
    return lines[-1] if lines else "an unknown file system"


def ms(seconds):
    return f"{seconds * 1000:.3f} ms"


def verdict(value, limit, at_most=True):
    """A row's last column: whether `value` is at most (or at least) `limit`."""
    ok = value <= limit if at_most else value >= limit
    return "met" if ok else "**missed**"


def under(value, limit):
    """A memory row's last column: whether `value` is strictly under `limit`."""
    return "met" if value < limit else "**missed**"
