"""The examples of examples/python/, each run as a script on a sample board."""
import os
import struct
import subprocess
import sys

from conftest import WHOSON_RECORD

EXAMPLES = os.environ.get("KX_PYTHON_EXAMPLES",
                          os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))


def run(board_dir, name, *args):
    env = dict(os.environ, KXBOARD_BOARD=board_dir.dir)
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args], env=env, capture_output=True,
                          text=True)


def test_users_at_level_lists_them_as_csv(board_dir):
    done = run(board_dir, "users_at_level.py", "10")
    assert done.returncode == 0, done.stderr
    expected = ["number,name,level"] + ["%d,%s,%d" % user for user in board_dir.users_dat() if user[2] == 10]
    assert done.stdout.splitlines() == expected
    assert len(expected) == 1 + 13  # the heading and the 13 users at level 10


def test_page_all_puts_the_text_into_every_nodes_queue(board_dir):
    done = run(board_dir, "page_all.py", "System going down")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["node %d: 19 of 19 bytes" % n for n in (1, 2, 3)]
    data = open(board_dir.file("WHOSON.DAT"), "rb").read()
    for node in range(3):
        record = data[node * WHOSON_RECORD:(node + 1) * WHOSON_RECORD]
        assert record[61:61 + 19] == b"System going down\r\n"
        assert struct.unpack_from("<HH", record, 1089) == (19, 0)


def test_count_message_counts_one(board_dir):
    for count in (1, 2):
        done = run(board_dir, "count_message.py", "--sender", "night owl", "modem mole", "2")
        assert done.returncode == 0, done.stderr
        assert done.stdout == "Modem Mole: %d messages in conference 2\n" % count
    spm = open(board_dir.file("USERS.SPM"), "rb").read()
    assert struct.unpack_from("<h", spm, 5 * 13 + 8)[0] == 2
    done = run(board_dir, "count_message.py", "Nobody Here", "1")
    assert done.returncode == 1 and "no user" in done.stderr


def test_a_missing_board_is_told_and_ends_with_status_1(board_dir):
    board_dir.dir = os.path.join(board_dir.top, "none")
    done = run(board_dir, "users_at_level.py", "10")
    assert done.returncode == 1
    assert done.stderr.startswith("users_at_level: Unable to open: ") and "DOS error 2" in done.stderr


def test_names_reach_the_terminal_escaped(board_dir):
    # A name that would clear the screen, set the window's title and return
    # the cursor, given the level the listing asks for.
    import kxboard
    evil = "Evil\x1b[2J\x1b]0;pwned\x07\rX"
    with open(board_dir.file("USERS.DAT"), "r+b") as f:
        f.write(evil.encode("cp437").ljust(408, b"\0"))
        f.seek(408)
        f.write(struct.pack("<h", 77))
    done = run(board_dir, "users_at_level.py", "77")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1] == "1,Evil\\x1B[2J\\x1B]0;pwned\\x07\\x0DX,77"
    assert all(c >= " " for c in done.stdout.replace("\n", ""))
