"""Each command's time on a board among 100,000 other entries, against the
same command on the same kind of board among 10.

    dirsize_bench.py --sample-board PATH --grd10 PATH --kx-board PATH
                     [--runs N] [--users N] [--entries N] [--cpu N]

Board kinds: complete with upper-case names (--full); a new board, its name
index and its other companion files missing; complete with every file and
directory beneath the board (MWORK too) in lower case. Each kind is made
three times: with 10 other entries in MWORK and in the board's parent (the
run directory, where KX_GRD10.CFG is), with --entries (100,000) in MWORK,
and with --entries in the parent. Commands, each a whole process: kx_grd10
(a real run on a fresh copy of the user base, its log and journal removed
before it), kx_grd10 --dry-run, kx_board check, and a Python process that
opens the board with kxboard.Board and reads one user (run in the board's
directory, since Python itself lists the directory it starts in to import
from it). Every round runs
every command once on every board, in an order turned by one each round;
the figures are medians over the rounds, ratios of the crowded board's
median to the 10-entry board's, the spread the lowest and highest ratio of
a round. The boards are made in short directories under /tmp and removed
afterwards.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KINDS = [
    ("complete, upper-case names", "upper"),
    ("a companion file missing (a new board)", "new"),
    ("files and MWORK in lower case", "lower"),
]
CROWDS = [("10", "few"), ("MWORK", "mwork"), ("parent", "parent")]
COMMANDS = ["kx_grd10", "kx_grd10 --dry-run", "kx_board check", "Python Board()"]
PYTHON_ONE_USER = ("import sys, kxboard\n"
                   "with kxboard.Board(sys.argv[1], read_only=True) as b:\n"
                   "    b.users[1].name\n")


def fill(directory, count, prefix):
    """count empty files of 8.3 names, none a board's own name."""
    for i in range(count):
        with open(os.path.join(directory, "%s%06d.TMP" % (prefix, i)), "wb"):
            pass


def lower_everything(directory):
    """Every name beneath directory in lower case, deepest first."""
    for root, dirs, files in os.walk(directory, topdown=False):
        for name in dirs + files:
            if name != name.lower():
                os.rename(os.path.join(root, name), os.path.join(root, name.lower()))


class Board:
    def __init__(self, sample_board, users, kind, crowd, entries):
        self.top = tempfile.mkdtemp(prefix="kxd", dir="/tmp")
        self.board = os.path.join(self.top, "bbs")
        full = [] if kind == "new" else ["--full"]
        subprocess.run([sample_board] + full + ["--users", str(users), self.board, self.top], check=True,
                       stdout=subprocess.DEVNULL)
        mwork = os.path.join(self.board, "MWORK")
        self.users = os.path.join(mwork, "USERS.DAT")
        if kind == "lower":
            lower_everything(self.board)
            mwork = os.path.join(self.board, "mwork")
            self.users = os.path.join(mwork, "users.dat")
        self.master = os.path.join(self.top, "users.master")
        shutil.copyfile(self.users, self.master)
        fill(mwork, entries if crowd == "mwork" else 10, "M")
        fill(self.top, entries if crowd == "parent" else 10, "P")

    def reset(self):
        """A fresh user base, no log and no journal."""
        shutil.copyfile(self.master, self.users)
        for name in os.listdir(self.top):
            if name.upper().startswith("KX_GRD10.") and name.upper() != "KX_GRD10.CFG":
                os.unlink(os.path.join(self.top, name))

    def remove(self):
        shutil.rmtree(self.top)


def timed(argv, cwd, devnull):
    """argv as a whole process in cwd, its output thrown away: the seconds
    from the spawn to its end, and its exit status."""
    os.chdir(cwd)
    started = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter() - started
    return took, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sample-board", required=True)
    parser.add_argument("--grd10", required=True)
    parser.add_argument("--kx-board", required=True)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--cpu", type=int, help="the CPU to run on (default: any)")
    parser.add_argument("--kinds", default=",".join(k for _, k in KINDS), help="upper,new,lower: the kinds measured")
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    kinds = [(title, k) for title, k in KINDS if k in args.kinds.split(",")]
    here = os.getcwd()
    devnull = os.open(os.devnull, os.O_RDWR)
    boards = {}
    try:
        for _, kind in kinds:
            for _, crowd in CROWDS:
                boards[kind, crowd] = Board(args.sample_board, args.users, kind, crowd, args.entries)
        os.sync()

        def argv_of(command, board):
            if command == "kx_grd10":
                return [args.grd10]
            if command == "kx_grd10 --dry-run":
                return [args.grd10, "--dry-run"]
            if command == "kx_board check":
                return [args.kx_board, "check", board.board]
            return [sys.executable, "-c", PYTHON_ONE_USER, board.board]

        jobs = [(kind, crowd, command) for _, kind in kinds for _, crowd in CROWDS for command in COMMANDS]
        seconds = {job: [] for job in jobs}
        statuses = {}
        for run in range(args.runs + 1):  # the first round untimed
            turn = run % len(jobs)
            for job in jobs[turn:] + jobs[:turn]:
                kind, crowd, command = job
                board = boards[kind, crowd]
                board.reset()
                cwd = board.board if command == "Python Board()" else board.top
                took, status = timed(argv_of(command, board), cwd, devnull)
                if statuses.setdefault(job, status) != status:
                    sys.exit("%s on %s/%s exited %d, before %d" % (command, kind, crowd, status, statuses[job]))
                if run > 0:
                    seconds[job].append(took)
    finally:
        os.chdir(here)
        for board in boards.values():
            board.remove()

    print("%d users, %d other entries against 10, medians of %d interleaved rounds (spread in brackets)"
          % (args.users, args.entries, args.runs))
    print("%-40s %-20s %9s %22s %22s" % ("board", "command", "10, ms", "in MWORK / 10", "in parent / 10"))
    for title, kind in kinds:
        for command in COMMANDS:
            few = seconds[kind, "few", command]
            cells = []
            for crowd in ("mwork", "parent"):
                crowded = seconds[kind, crowd, command]
                ratios = [c / f for c, f in zip(crowded, few)]
                cells.append("%.2f (%.2f-%.2f)" % (statistics.median(crowded) / statistics.median(few), min(ratios),
                                                   max(ratios)))
            status = statuses[kind, "few", command]
            print("%-40s %-20s %9.2f %22s %22s%s" % (title, command, statistics.median(few) * 1e3, cells[0], cells[1],
                                                     "" if status == 0 else "  (exit %d)" % status))
    print("target: each ratio at most 1.10")


if __name__ == "__main__":
    main()
