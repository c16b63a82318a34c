"""The module beside other processes: each peer has its own open of the
board's files and takes open file description locks, as a node does. The
tests wait for events (a peer's answer, the toolkit's notice that a lock
wait began), never for a time."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

import kxboard
from conftest import RECORD, WHOSON_RECORD
from lockpeer import Peer, locks_at_once

RING, PUT = 61, 1089
# A sanitizer build's interpreter has the sanitizers' runtimes preloaded.
SANITIZER_ENV = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def in_thread(work):
    """Runs work in a thread; returns (thread, result dict, event set when
    the toolkit tells of a lock wait or when work has ended)."""
    event, result = threading.Event(), {}
    waits = []

    def started(offset, length):
        waits.append((offset, length))
        event.set()

    kxboard.set_lock_wait_handlers(started=started)

    def run():
        try:
            result["value"] = work()
        except BaseException as error:  # noqa: B902 - handed to the test
            result["error"] = error
        finally:
            result["done"] = True
            event.set()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result, event, waits


def test_a_put_waits_for_a_peers_lock_on_the_nodes_record(board_dir):
    whoson = board_dir.file("WHOSON.DAT")
    peer = Peer()
    try:
        assert peer.lock("w", whoson, WHOSON_RECORD, WHOSON_RECORD) == "held"
        with kxboard.Board(board_dir.dir) as board:
            queue = board.whoson(2)
            thread, result, event, waits = in_thread(lambda: queue.put("late"))
            # Only a put that released the GIL while it waits lets this
            # thread run before the peer lets go.
            event.wait()
            assert "done" not in result, "the put did not wait for the peer's lock"
            assert waits == [(WHOSON_RECORD, WHOSON_RECORD)]
            # The node puts its 'P' and lets go; the put lands after it.
            assert peer.ask("write %d 50" % (WHOSON_RECORD + RING)) == "written"
            assert peer.ask("write %d 0100" % (WHOSON_RECORD + PUT)) == "written"
            assert peer.ask("unlock") == "free"
            thread.join()
            assert result == {"value": 4, "done": True}
    finally:
        peer.close()
    record = open(whoson, "rb").read()[WHOSON_RECORD:2 * WHOSON_RECORD]
    assert record[RING:RING + 5] == b"Plate"
    assert record[PUT] == 5


COUNTER = r"""
import sys, kxboard
with kxboard.Board(sys.argv[1]) as board:
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(500):
        board.count_message("Modem Mole", 2, sender="Night Owl")
print("done", flush=True)
"""


def test_two_processes_counting_500_messages_each_end_at_1000(board_dir):
    counters = [subprocess.Popen([sys.executable, "-c", COUNTER, board_dir.dir], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True) for _ in range(2)]
    for counter in counters:
        assert counter.stdout.readline().strip() == "ready"
    for counter in counters:  # both are started up before either counts
        counter.stdin.write("go\n")
        counter.stdin.flush()
    for counter in counters:
        assert counter.stdout.readline().strip() == "done"
        assert counter.wait() == 0
    with kxboard.Board(board_dir.dir, read_only=True) as board:
        assert board.message_count("Modem Mole", 2) == 1000
        assert board.users[1].counter == 1000


def test_iteration_waits_for_a_record_a_peer_holds_and_holds_nothing_between_users(board_dir):
    users_dat = board_dir.file("USERS.DAT")
    peer = Peer()
    try:
        assert peer.lock("w", users_dat, 4 * RECORD, RECORD) == "held"  # user 5
        with kxboard.Board(board_dir.dir) as board:
            thread, result, event, waits = in_thread(lambda: [(u.number, u.name) for u in board.users])
            event.wait()
            assert "done" not in result, "the iteration read past a record a peer holds"
            assert waits == [(4 * RECORD, RECORD)]
            assert peer.ask("write %d %s" % (4 * RECORD, b"Renamed Sysop\0".hex())) == "written"
            assert peer.ask("unlock") == "free"
            thread.join()
            listed = result["value"]
            assert len(listed) == 32 and listed[4] == (5, "Renamed Sysop")
            # Between two users no lock is held: another process locks the
            # whole user base at once.
            users = iter(board.users)
            next(users)
            assert locks_at_once(users_dat, 0, 32 * RECORD)
            assert [u.number for u in users] == list(range(2, 33))
    finally:
        peer.close()


def raise_in_iteration(board):
    for user in board.users:
        if user.number == 3:
            raise RuntimeError("stop at 3")


def fail_a_locked_write(board):
    board.users.set_level(1, 5)  # read-only: the write under the record's lock fails


def raise_in_a_lock_wait_handler(board):
    raise RuntimeError("raised inside the with block")


@pytest.mark.parametrize("case", ["python exception while iterating", "failed write under a lock",
                                  "lock-wait handler that raises"])
def test_an_exception_inside_a_with_block_leaves_no_lock_behind(board_dir, case):
    users_dat = board_dir.file("USERS.DAT")
    whoson = board_dir.file("WHOSON.DAT")
    caught = []

    def handler(offset, length):
        len(board.users)  # a handler may not call the board: that raises

    with pytest.raises((RuntimeError, kxboard.BoardError)):
        with kxboard.Board(board_dir.dir, read_only=case.startswith("failed")) as board:
            try:
                if case.startswith("python"):
                    raise_in_iteration(board)
                elif case.startswith("failed"):
                    fail_a_locked_write(board)
                else:
                    peer = Peer()
                    assert peer.lock("w", whoson, 0, WHOSON_RECORD) == "held"
                    unraisable = []
                    old_hook = sys.unraisablehook
                    release = threading.Event()

                    def hook(info):
                        unraisable.append(info)
                        release.set()
                    sys.unraisablehook = hook
                    kxboard.set_lock_wait_handlers(started=handler)
                    thread = threading.Thread(target=lambda: caught.append(board.whoson(1).put("after")))
                    thread.start()
                    release.wait()  # the handler raised, the wait goes on
                    peer.ask("unlock")
                    peer.close()
                    thread.join()
                    sys.unraisablehook = old_hook
                    assert caught == [5] and len(unraisable) == 1
                    assert "inside one of its own calls" in str(unraisable[0].exc_value)
                    raise_in_a_lock_wait_handler(board)
            finally:
                # Still inside the block, the board open: nothing is locked.
                assert locks_at_once(users_dat, 0, 32 * RECORD)
                assert locks_at_once(whoson, 0, 3 * WHOSON_RECORD)
    assert locks_at_once(users_dat, 0, 32 * RECORD)


def test_a_read_only_board_is_listed_as_nobody_and_left_unchanged(board_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root, to run the lister as the unprivileged user nobody")
    library_dir = os.environ["KX_LIBRARY_DIR"]
    top = tempfile.mkdtemp(prefix="kxro", dir="/tmp")
    try:
        board = os.path.join(top, "bbs")
        shutil.copytree(board_dir.dir, board)
        for name in ("USERS.SPF", "ALIAS.IDX"):  # missing files are not created
            if os.path.exists(os.path.join(board, "MWORK", name)):
                os.remove(os.path.join(board, "MWORK", name))
        module_dir = os.path.join(top, "module")
        os.mkdir(module_dir)
        for source in (kxboard.__file__, *[os.path.join(library_dir, n) for n in os.listdir(library_dir)
                                           if n.startswith("libkxboard.so")]):
            shutil.copy(source, module_dir)
        subprocess.run(["chmod", "-R", "a-w,a+rX", top], check=True)

        def state():
            out = []
            for dirpath, dirnames, filenames in os.walk(board):
                for name in sorted(dirnames + filenames):
                    path = os.path.join(dirpath, name)
                    st = os.stat(path)
                    content = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else b""
                    out.append((path, st.st_size, st.st_mtime_ns, st.st_mode, content))
            return sorted(out)

        before = state()
        lister = ("import sys, kxboard\n"
                  "with kxboard.Board(sys.argv[1], read_only=True) as board:\n"
                  "    for u in board.users: print(u.number, u.level, u.name, sep='|')\n"
                  "    try: board.users.set_level(1, 99)\n"
                  "    except kxboard.BoardError as e: print('refused', e.dos_error, sep='|')\n")
        peer = Peer()  # a node reading the user base meanwhile
        try:
            assert peer.lock("r", os.path.join(board, "MWORK", "USERS.DAT"), 0, 32 * RECORD) == "held"
            run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/python3", "-c", lister, board],
                                 env=dict({"PYTHONPATH": module_dir, "LD_LIBRARY_PATH": module_dir,
                                           "PYTHONDONTWRITEBYTECODE": "1"}, **SANITIZER_ENV),
                                 capture_output=True, text=True, cwd="/")
        finally:
            peer.close()
        assert run.returncode == 0, run.stderr
        lines = run.stdout.splitlines()
        assert lines[-1].startswith("refused|")
        listed = [tuple(line.split("|")) for line in lines[:-1]]
        assert listed == [(str(n), str(level), name) for n, name, level in board_dir.users_dat()]
        assert state() == before
    finally:
        subprocess.run(["chmod", "-R", "u+w", top], check=True)
        shutil.rmtree(top, ignore_errors=True)
