"""The Python module's user loop against a pure-Python reader, u.name against
bytes.decode("cp437"), and the loop's peak memory by the size of the user base.

    python_bench.py --sample-board PATH [--users N] [--runs N] [--memory N,N] [--cpu N]

The floor reads USERS.DAT as the module does: blocks of 64 records, each
under a shared open-file-description lock (F_OFD_SETLK, F_RDLCK) on exactly
its bytes, taken without waiting, the block read with one pread and the lock
let go; each record's name, level and counter come from struct's iter_unpack,
the name cut at its NUL and decoded with the cp437 codec. Rounds alternate
the module and the floor, pinned to the idlest allowed CPU; the figures are
medians, the spread the lowest and highest ratio of a round. The boards are
made in short directories under /tmp and removed afterwards.
"""
import argparse
import fcntl
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import kxboard

RECORD = 1024
BLOCK = 64
FIELDS = struct.Struct("<408sh38xi572x")  # name, security level, user counter; the record's 1024 bytes
assert FIELDS.size == RECORD
LOCK = "hhqqi4x"  # struct flock on Linux: l_type, l_whence, l_start, l_len, l_pid (0 for OFD locks)


def module_loop(board_dir):
    """Every user's number, name, level and counter through the module; the
    seconds the loop took."""
    with kxboard.Board(board_dir, read_only=True) as board:
        started = time.perf_counter()
        for u in board.users:
            number = u.number
            name = u.name
            level = u.level
            counter = u.counter
        took = time.perf_counter() - started
    del number, name, level, counter
    return took


def floor_loop(board_dir):
    """The same four fields by struct.unpack under the same locks."""
    fd = os.open(os.path.join(board_dir, "MWORK", "USERS.DAT"), os.O_RDONLY)
    try:
        started = time.perf_counter()
        records = os.fstat(fd).st_size // RECORD
        pread, lock, setlk = os.pread, fcntl.fcntl, fcntl.F_OFD_SETLK
        for first in range(0, records, BLOCK):
            count = min(BLOCK, records - first)
            offset, length = first * RECORD, count * RECORD
            lock(fd, setlk, struct.pack(LOCK, fcntl.F_RDLCK, os.SEEK_SET, offset, length, 0))
            data = pread(fd, length, offset)
            lock(fd, setlk, struct.pack(LOCK, fcntl.F_UNLCK, os.SEEK_SET, offset, length, 0))
            number = first
            for field, level, counter in FIELDS.iter_unpack(data):
                number += 1
                name = field.split(b"\0", 1)[0].decode("cp437")
        took = time.perf_counter() - started
    finally:
        os.close(fd)
    del name, level, counter
    return took


def name_rounds(board_dir, runs):
    """(u.name, bytes.decode) seconds per round over every user: the users
    and their names' bytes are read once, beforehand."""
    with kxboard.Board(board_dir, read_only=True) as board:
        users = list(board.users)
    with open(os.path.join(board_dir, "MWORK", "USERS.DAT"), "rb") as f:
        data = f.read()
    fields = [field.split(b"\0", 1)[0] for field, _, _ in FIELDS.iter_unpack(data)]
    del data
    assert [u.name for u in users] == [b.decode("cp437") for b in fields]

    def names():
        started = time.perf_counter()
        for u in users:
            u.name
        return time.perf_counter() - started

    def decodes():
        started = time.perf_counter()
        for b in fields:
            b.decode("cp437")
        return time.perf_counter() - started

    return [(names(), decodes()) for _ in range(runs)], len(users)


def widen_names(board_dir):
    """Puts "\u2554\u2550 " before each name and an accent in it, as
    bytes of code page 437, so that the names are no longer ASCII (nor of
    Latin-1 alone)."""
    with open(os.path.join(board_dir, "MWORK", "USERS.DAT"), "r+b") as f:
        data = bytearray(f.read())
        for offset in range(0, len(data), RECORD):
            name = bytes(data[offset:offset + 408]).split(b"\0", 1)[0]
            wide = (b"\xc9\xcd " + name.replace(b"e", b"\x82", 1))[:407]
            data[offset:offset + 408] = wide.ljust(408, b"\0")
        f.seek(0)
        f.write(data)


def idlest_cpu():
    """The allowed CPU that was idle longest over half a second."""
    def idle():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    parts = line.split()
                    out[int(parts[0][3:])] = int(parts[4]) + int(parts[5])
        return out
    before = idle()
    time.sleep(0.5)
    after = idle()
    allowed = os.sched_getaffinity(0)
    return max(allowed, key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))


def make_board(sample_board, users):
    top = tempfile.mkdtemp(prefix="kxpb", dir="/tmp")
    board_dir = os.path.join(top, "bbs")
    subprocess.run([sample_board, "--users", str(users), board_dir, top], check=True, stdout=subprocess.DEVNULL)
    return top, board_dir


def summary(ratios):
    return "%.2f (%.2f-%.2f)" % (statistics.median(ratios), min(ratios), max(ratios))


def memory_child(board_dir, which):
    """Runs one loop and prints the process's peak resident set in KiB."""
    (module_loop if which == "module" else floor_loop)(board_dir)
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


def peak_kib(board_dir, which, cpu):
    """The peak of a fresh process running one loop. A process exec'd by
    this one starts its ru_maxrss at this one's size at the fork, so a small
    shell forks it instead, and taskset pins it."""
    command = ["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__), "--memory-child", board_dir, which]
    out = subprocess.run(["/bin/sh", "-c", '"$@" & wait $!', "sh"] + command, check=True, stdout=subprocess.PIPE,
                         text=True)
    return int(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sample-board", help="the sample board maker (kxboard-sample-board)")
    parser.add_argument("--users", type=int, default=262143)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--memory", default="1000,2097151", help="user counts for the peak memory, or ''")
    parser.add_argument("--cpu", type=int, help="the CPU to pin to (default: the idlest allowed)")
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    if not args.sample_board:
        parser.error("--sample-board is required")
    if args.runs < 11:
        parser.error("--runs takes 11 or more")

    cpu = args.cpu if args.cpu is not None else idlest_cpu()
    os.sched_setaffinity(0, {cpu})
    print("kxboard %s, Python %s, pinned to CPU %d, %d rounds, module and floor interleaved"
          % (kxboard.__version__, sys.version.split()[0], cpu, args.runs))

    top, board_dir = make_board(args.sample_board, args.users)
    try:
        module_loop(board_dir)  # the file in the page cache, the code warm
        floor_loop(board_dir)
        rounds = []
        for i in range(args.runs):
            if i % 2 == 0:
                module, floor = module_loop(board_dir), floor_loop(board_dir)
            else:
                floor, module = floor_loop(board_dir), module_loop(board_dir)
            rounds.append((module, floor))
        per_user = 1e6 / args.users
        print("\nnumber, name, level and counter of every user of %d" % args.users)
        print("  module %.3f us a user, floor (struct.unpack, OFD locks on 64-record blocks) %.3f us a user"
              % (statistics.median(m for m, _ in rounds) * per_user, statistics.median(f for _, f in rounds) * per_user))
        print("  module / floor: %s   (target at most 1.0)" % summary([m / f for m, f in rounds]))

        for kind in ("ASCII names", "names with box drawing and accents"):
            if kind != "ASCII names":
                widen_names(board_dir)
            names, count = name_rounds(board_dir, args.runs)
            per_name = 1e6 / count
            print("\nu.name of %d users against bytes.decode(\"cp437\") of their names' bytes, %s" % (count, kind))
            print("  u.name %.3f us, bytes.decode %.3f us" % (statistics.median(n for n, _ in names) * per_name,
                                                         statistics.median(d for _, d in names) * per_name))
            print("  u.name / decode: %s   (target at most 1.2)" % summary([n / d for n, d in names]))
    finally:
        shutil.rmtree(top, ignore_errors=True)

    sizes = [int(n) for n in args.memory.split(",") if n]
    if sizes:
        print("\npeak resident set of a process running the loop once (ru_maxrss)")
        peaks = {}
        for users in sizes:
            top, board_dir = make_board(args.sample_board, users)
            try:
                peaks[users] = {which: peak_kib(board_dir, which, cpu) for which in ("module", "floor")}
            finally:
                shutil.rmtree(top, ignore_errors=True)
            print("  %9d users: module %7d KiB, floor %7d KiB" % (users, peaks[users]["module"], peaks[users]["floor"]))
        if len(sizes) > 1:
            low, high = peaks[sizes[0]]["module"], peaks[sizes[-1]]["module"]
            print("  module at %d users / at %d: %.3f (%+d KiB)" % (sizes[-1], sizes[0], high / low, high - low))


if __name__ == "__main__":
    main()
