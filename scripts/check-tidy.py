#!/usr/bin/env python3
"""Runs clang-tidy over the shipped sources, skipping the files already found
clean with exactly the same inputs. Called by scripts/check-tidy.sh.

    check-tidy.py SOURCE_DIR BUILD_DIR JOBS

A file is skipped when the cache of clean results (a directory of empty files,
one per key) holds its key: a hash of clang-tidy's version, every .clang-tidy
file, the file's compile command with the checkout's paths taken out, and the
file's preprocessed text with macros and comments kept (so any change to a
header it includes, a macro or a NOLINT comment makes a new key). A key is
recorded only after clang-tidy exits 0 without a finding, and only if the file
still has that key then. The cache is $XDG_CACHE_HOME/norvane-ulvo-tidy
(~/.cache/norvane-ulvo-tidy when XDG_CACHE_HOME is unset); deleting it is
always safe. Exits 1 on any finding or failure, as clang-tidy does.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

TIDY = "clang-tidy-19"
# The preprocessors of the same release as clang-tidy, so the text hashed is
# the text clang-tidy reads.
CLANG_FOR = {".c": "clang-19"}
CLANG_CXX = "clang++-19"
# The database holds GCC's command lines: clang ignores the warning options
# that only GCC knows (-Wno-restrict).
EXTRA_ARGS = ["-Wno-unknown-warning-option"]
SHIPPED = "(cmd|common|dyx_io|diag|text|cli|gateway|client)/"
# Changes whenever what goes into a key changes.
KEY_FORMAT = "norvane-ulvo-tidy 1"
FINDING = re.compile(rb": (warning|error):")


def cache_dir():
    """The directory of clean results; never fails (made when first written)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "norvane-ulvo-tidy")


def command_of(entry):
    """The compile command of a database entry as a list of arguments."""
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def without_checkout(text, source_dir, build_dir):
    """text (bytes) with the build and source directories (as given and with
    links resolved) replaced by fixed names, so the same file in another
    checkout has the same key."""
    for path, name in ((build_dir, b"<build>"), (source_dir, b"<source>")):
        for form in {os.path.realpath(path), os.path.abspath(path)}:
            text = text.replace(os.fsencode(form), name)
    return text


def preprocess_command(args, source_file):
    """The command that preprocesses source_file as args compiles it, keeping
    macro definitions and comments; output, dependency and compile-only
    options are left out."""
    compiler = CLANG_FOR.get(os.path.splitext(source_file)[1], CLANG_CXX)
    kept = [compiler]
    skip_next = False
    for arg in args[1:]:
        if skip_next:
            skip_next = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip_next = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith("-o"):
            continue
        kept.append(arg)
    return kept + EXTRA_ARGS + ["-E", "-dD", "-CC", "-o", "-"]


def common_key(source_dir):
    """What every file's key shares: clang-tidy's version, the .clang-tidy
    files and this script's way of keying. Raises CalledProcessError when
    clang-tidy does not run."""
    h = hashlib.sha256(KEY_FORMAT.encode())
    h.update(subprocess.run([TIDY, "--version"], check=True, capture_output=True).stdout)
    h.update(" ".join(EXTRA_ARGS).encode())
    for top, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d != ".git" and not d.startswith("build"))
        if ".clang-tidy" in files:
            path = os.path.join(top, ".clang-tidy")
            h.update(os.path.relpath(path, source_dir).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def file_key(common, entry, source_dir, build_dir):
    """The key of one database entry, or None when the file cannot be
    preprocessed (it is then always checked and never recorded)."""
    args = command_of(entry)
    directory = entry["directory"]
    source_file = os.path.join(directory, entry["file"])
    pre = subprocess.run(preprocess_command(args, source_file), cwd=directory,
                         capture_output=True)
    if pre.returncode != 0:
        return None
    h = hashlib.sha256(common.encode())
    for part in [directory, source_file] + args:
        h.update(without_checkout(os.fsencode(part), source_dir, build_dir) + b"\0")
    h.update(without_checkout(pre.stdout, source_dir, build_dir))
    return h.hexdigest()


def record_clean(key):
    """Records key as clean; a failure to write only costs a later rerun."""
    directory = cache_dir()
    try:
        os.makedirs(directory, exist_ok=True)
        fd, temp = tempfile.mkstemp(dir=directory, prefix=".new-")
        os.close(fd)
        os.replace(temp, os.path.join(directory, key))
    except OSError as error:
        print(f"check-tidy: cannot record a clean result in {directory}: {error}",
              file=sys.stderr)


def check(entry, common, source_dir, build_dir):
    """Checks one file: (file, invocation or None when skipped, exit status,
    output, seconds)."""
    started = time.monotonic()
    source_file = os.path.join(entry["directory"], entry["file"])
    key = file_key(common, entry, source_dir, build_dir)
    if key is not None and os.path.exists(os.path.join(cache_dir(), key)):
        return source_file, None, 0, b"", time.monotonic() - started
    invocation = [TIDY] + [f"-extra-arg={a}" for a in EXTRA_ARGS] + [
        f"-p={build_dir}", "-quiet", source_file]
    run = subprocess.run(invocation, capture_output=True)
    output = run.stdout + run.stderr
    # Recorded only when clean and when the file did not change meanwhile.
    if (run.returncode == 0 and key is not None and not FINDING.search(output)
            and file_key(common, entry, source_dir, build_dir) == key):
        record_clean(key)
    return source_file, invocation, run.returncode, output, time.monotonic() - started


def main():
    source_dir, jobs = sys.argv[1], int(sys.argv[3])
    build_dir = os.path.abspath(sys.argv[2])
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        database = json.load(f)
    shipped = re.compile("^" + re.escape(os.path.realpath(source_dir)) + "/" + SHIPPED)
    entries = {}
    for entry in database:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if shipped.match(path):
            entries[path] = entry
    try:
        common = common_key(source_dir)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"check-tidy: cannot run {TIDY}: {error}", file=sys.stderr)
        return 1

    status = 0
    skipped = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        futures = [pool.submit(check, entries[path], common, source_dir, build_dir)
                   for path in sorted(entries)]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            source_file, invocation, returncode, output, seconds = future.result()
            progress = f"[{done:>{len(str(len(futures)))}}/{len(futures)}][{seconds:.1f}s]"
            if invocation is None:
                skipped += 1
                name = os.path.relpath(source_file, source_dir)
                print(f"{progress} unchanged since found clean: {name}")
                continue
            print(f"{progress} {shlex.join(invocation)}", flush=True)
            if output:
                sys.stdout.buffer.write(output)
                sys.stdout.flush()
            if returncode != 0:
                status = 1
    print(f"clang-tidy: {len(entries)} files, {skipped} unchanged since found clean "
          f"(cache {cache_dir()})")
    return status


if __name__ == "__main__":
    sys.exit(main())
