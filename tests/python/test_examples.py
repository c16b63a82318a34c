"""The examples of examples/python/, each run as a script on a sample board,
and mypy --strict on them and on a script that uses every typed name."""
import os
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import RECORD, WHOSON_RECORD
from lockpeer import Peer

EXAMPLES = os.environ.get("KX_PYTHON_EXAMPLES",
                          os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))


def run(name, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args], capture_output=True, text=True)


def test_find_user_finds_by_name_and_says_not_found(board_dir):
    done = run("find_user.py", board_dir.dir, "modem mole")
    assert (done.returncode, done.stdout) == (0, "Modem Mole: record 3, level 10\n"), done.stderr
    done = run("find_user.py", board_dir.dir, "Nobody Here")
    assert (done.returncode, done.stdout) == (1, "Nobody Here: not found\n"), done.stderr


def test_users_at_level_lists_them_as_csv(board_dir):
    done = run("users_at_level.py", board_dir.dir, "10")
    assert done.returncode == 0, done.stderr
    expected = ["number,name,level"] + ["%d,%s,%d" % user for user in board_dir.users_dat() if user[2] == 10]
    assert done.stdout.splitlines() == expected
    assert len(expected) == 1 + 13  # the heading and the 13 users at level 10


def test_page_node_and_take_queue_pass_text_through_a_nodes_queue(board_dir):
    done = run("page_node.py", board_dir.dir, "2", "System going down")
    assert (done.returncode, done.stdout) == (0, "node 2: 17 of 17 bytes queued\n"), done.stderr
    record = open(board_dir.file("WHOSON.DAT"), "rb").read()[WHOSON_RECORD:2 * WHOSON_RECORD]
    assert record[61:61 + 17] == b"System going down" and struct.unpack_from("<HH", record, 1089) == (17, 0)
    done = run("page_node.py", board_dir.dir, "2", "x" * 1010)  # 1023 unread bytes fit
    assert (done.returncode, done.stdout) == (3, "node 2: 1006 of 1010 bytes queued\n"), done.stderr
    done = run("take_queue.py", board_dir.dir, "2")
    assert done.returncode == 0, done.stderr
    assert done.stdout == 'node 2: "System going down%s"\n' % ("x" * 1006)
    assert run("take_queue.py", board_dir.dir, "2").stdout == 'node 2: ""\n'


def test_count_message_counts_one(board_dir):
    for count in (1, 2):
        done = run("count_message.py", board_dir.dir, "night owl", "Modem Mole", "2")
        assert done.returncode == 0, done.stderr
        assert done.stdout == "Modem Mole: %d messages in conference 2\n" % count
    spm = open(board_dir.file("USERS.SPM"), "rb").read()
    assert struct.unpack_from("<h", spm, 5 * 13 + 8)[0] == 2
    done = run("count_message.py", board_dir.dir, "Night Owl", "Nobody Here", "1")
    assert done.returncode == 1 and "no user" in done.stderr


def test_raise_level_raises_the_a_names_at_10_and_leaves_a_nodes_change(board_dir):
    users_dat = board_dir.file("USERS.DAT")
    before = board_dir.users_dat()
    done = run("raise_level.py", board_dir.dir)
    assert (done.returncode, done.stdout) == (0, "user 12: level 10 to 20\n"), done.stderr  # Ansi Artist
    after = board_dir.users_dat()
    assert after[11] == (12, "Ansi Artist", 20) and after[:11] + after[12:] == before[:11] + before[12:]
    assert run("raise_level.py", board_dir.dir).stdout == ""  # nothing left at 10


def test_set_level_when_judges_the_record_as_a_node_left_it(board_dir):
    """A node holds Ansi Artist's record and sets level 50 before it lets go:
    the change, waiting for the lock, is judged on the 50 and writes nothing."""
    import threading

    import kxboard
    users_dat = board_dir.file("USERS.DAT")
    peer = Peer()
    waiting = threading.Event()
    kxboard.set_lock_wait_handlers(started=lambda offset, length: waiting.set())
    try:
        assert peer.lock("w", users_dat, 11 * RECORD, RECORD) == "held"
        with kxboard.Board(board_dir.dir) as board:
            result = {}
            thread = threading.Thread(target=lambda: result.update(
                had=board.users.set_level(12, 20, when=lambda u: u.level == 10 and u.name.startswith("A"))))
            thread.start()
            waiting.wait()
            assert peer.ask("write %d 3200" % (11 * RECORD + 408)) == "written" and peer.ask("unlock") == "free"
            thread.join()
            assert result == {"had": None}
            assert board.users[12].level == 50
            assert board.users.set_level(12, 20, when=lambda u: u.level == 50) == 50
    finally:
        peer.close()


def test_a_missing_board_is_told_and_ends_with_status_1(board_dir):
    none = os.path.join(board_dir.top, "none")
    done = run("users_at_level.py", none, "10")
    assert done.returncode == 1
    assert done.stderr.startswith("users_at_level: Unable to open: " + none + "/SYSDAT1.DAT")
    assert not os.path.exists(none)


def test_mypy_strict_passes_on_the_examples_and_a_typed_script():
    if shutil.which("mypy") is None and subprocess.run([sys.executable, "-c", "import mypy"]).returncode != 0:
        pytest.fail("mypy is missing (python3-mypy)")
    scripts = sorted(os.path.join(EXAMPLES, n) for n in os.listdir(EXAMPLES) if n.endswith(".py"))
    scripts.append(os.path.join(os.path.dirname(__file__), "typed_use.py"))
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}  # the stub is found as installed (PEP 561)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                           *scripts], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr


def test_names_reach_the_terminal_escaped(board_dir):
    # A name that would clear the screen, set the window's title and return
    # the cursor, given the level the listing asks for.
    import kxboard
    evil = "Evil\x1b[2J\x1b]0;pwned\x07\rX"
    with open(board_dir.file("USERS.DAT"), "r+b") as f:
        f.write(evil.encode("cp437").ljust(408, b"\0"))
        f.seek(408)
        f.write(struct.pack("<h", 77))
    done = run("users_at_level.py", board_dir.dir, "77")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1] == "1,Evil\\x1B[2J\\x1B]0;pwned\\x07\\x0DX,77"
    assert all(c >= " " for c in done.stdout.replace("\n", ""))
