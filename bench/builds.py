"""The two builds that bench/run times: build/release, keytrim as it ships,
with the core's benchmark, and build/bench-chunked, the same sources with
the kernel's copy turned off, which copy a journal's tail through a buffer
of their own, in chunks. The chunked build takes over the release build's
chunk size from its CMake cache, so that the two differ in the copy alone.
"""

import filecmp
import os
import subprocess
import sys

from common import BUILD, KEYTRIM, ROOT

# The same sources built to copy through a buffer of their own, in chunks,
# in place of the kernel's copy, timed against the release build.
CHUNKED_BUILD = os.path.join(ROOT, "build", "bench-chunked")
KEYTRIM_CHUNKED = os.path.join(CHUNKED_BUILD, "keytrim")
COPY_OPTION = "KEYTRIM_KERNEL_COPY"
# The release build's settings that the chunked build takes over.
SHARED_SETTINGS = ["KEYTRIM_CHUNK_SIZE"]


def build():
    """Configures and builds build/release with the core's benchmark, only
    what is out of date."""
    subprocess.run(["cmake", "--preset", "release", "-DKEYTRIM_BENCH=ON"], cwd=ROOT,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "-j", str(os.cpu_count()),
                    "--target", "keytrim", "core_bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def build_chunked():
    """Builds keytrim with the chunked copy beside the release build, and
    says how the two builds differ, from their CMake caches. Every other
    setting the two have in common is set to the release build's, the
    chunk size first: a build left with another one would time that."""
    same = [f"-D{name}={cache_entry(BUILD, name)[1]}" for name in SHARED_SETTINGS
            if cache_entry(BUILD, name)]
    for args in (["cmake", "-S", ROOT, "-B", CHUNKED_BUILD, "-DCMAKE_BUILD_TYPE=Release",
                  "-DKEYTRIM_TESTS=OFF", f"-D{COPY_OPTION}=OFF"] + same,
                 ["cmake", "--build", CHUNKED_BUILD, "-j", str(os.cpu_count()),
                  "--target", "keytrim"]):
        done = subprocess.run(args, cwd=ROOT, capture_output=True, text=True)
        if done.returncode:
            sys.stderr.write(done.stdout + done.stderr)
            sys.exit(f"bench/run: {' '.join(args)} failed")
    kind, _ = cache_entry(CHUNKED_BUILD, COPY_OPTION) or ("", "")
    if kind == "UNINITIALIZED":
        same = filecmp.cmp(KEYTRIM, KEYTRIM_CHUNKED, shallow=False)
        return (f"These sources have no `{COPY_OPTION}` option, so the two are the same "
                f"program built twice{', byte for byte' if same else ''}, and the ratio "
                "shows only the noise.")
    _, value = cache_entry(BUILD, COPY_OPTION) or ("", "ON")
    if value.upper() in ("OFF", "0", "NO", "FALSE", "N", "IGNORE", "") or \
            value.upper().endswith("NOTFOUND"):
        return (f"build/release has `{COPY_OPTION}={value}` in its cache, so both copy in "
                "chunks, and the ratio shows only the noise.")
    return ""


def cache_entry(build_dir, name):
    """The type and value of `name` in a build's CMake cache, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.partition(":")[0] == name:
                return key.partition(":")[2], value
    return None
