"""The module on the board handle: errors of the standard classes with the
host path, a timeout for locks other processes hold, Ctrl-C during a wait,
the user base as a Sequence, and counters of a read-only board without
USERS.SPM, a full disk as the host's errno, and the name index's changes."""
import collections.abc
import errno
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import kxboard
from conftest import RECORD
from lockpeer import Peer, locks_at_once


@pytest.mark.parametrize("read_only", [False, True])
def test_a_missing_board_is_file_not_found_with_its_host_path_and_nothing_is_made(board_dir, read_only):
    empty = os.path.join(board_dir.top, "Empty Board")
    os.mkdir(empty)
    with pytest.raises(FileNotFoundError) as caught:
        with kxboard.Board(empty, read_only=read_only):
            pytest.fail("entered a board that is not there")
    error = caught.value
    assert isinstance(error, kxboard.BoardNotFoundError) and isinstance(error, kxboard.BoardError)
    assert error.errno == errno.ENOENT and error.status == "not_found"
    assert error.filename == os.path.join(empty, "SYSDAT1.DAT")
    assert str(error) == "Unable to open: %s (No such file or directory)" % error.filename
    assert os.listdir(empty) == []


def test_create_makes_a_board_where_there_is_none(board_dir):
    new = os.path.join(board_dir.top, "new")
    os.makedirs(os.path.join(new, "MWORK"))
    with kxboard.Board(new, create=True) as board:
        assert len(board.users) == 0 and board.users.find("Night Owl") is None
    assert os.path.getsize(os.path.join(new, "SYSDAT1.DAT")) > 0
    assert os.path.getsize(os.path.join(new, "MWORK", "USERS.DAT")) == 0
    with kxboard.Board(new) as board:  # a board now
        assert len(board.users) == 0


def test_a_write_to_a_read_only_board_is_a_permission_error(board_dir):
    with kxboard.Board(board_dir.dir, read_only=True) as board:
        with pytest.raises(PermissionError) as caught:
            board.users.set_level(1, 5)
        assert isinstance(caught.value, kxboard.BoardPermissionError)


def test_a_record_held_past_the_timeout_is_a_timeout_error(board_dir):
    users_dat = board_dir.file("USERS.DAT")
    peer = Peer()
    try:
        assert peer.lock("w", users_dat, RECORD, RECORD) == "held"  # user 2
        with kxboard.Board(board_dir.dir, timeout=0.3) as board:
            assert board.timeout == 0.3
            with pytest.raises(TimeoutError) as caught:
                board.users[2]
            error = caught.value
            assert isinstance(error, kxboard.BoardBusyError) and error.status == "busy"
            assert error.errno == errno.EAGAIN and error.dos_error == 33  # the host's errno; DOS's lock violation
            assert error.filename == users_dat and users_dat in str(error)
            assert board.users[1].name == "Night Owl"  # the board goes on
            # The peer still held the record: the timeout ended the wait.
            assert not locks_at_once(users_dat, RECORD, RECORD)
    finally:
        peer.close()


def test_ctrl_c_during_a_wait_raises_keyboard_interrupt(board_dir):
    users_dat = board_dir.file("USERS.DAT")
    peer = Peer()
    waiting = threading.Event()
    kxboard.set_lock_wait_handlers(started=lambda offset, length: waiting.set())
    sent = []

    def press_ctrl_c():
        waiting.wait()
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    try:
        assert peer.lock("w", users_dat, RECORD, RECORD) == "held"
        with kxboard.Board(board_dir.dir) as board:  # a minute's timeout
            presser = threading.Thread(target=press_ctrl_c)
            presser.start()
            with pytest.raises(KeyboardInterrupt):
                board.users.set_level(2, 99)
            ended = time.monotonic()
            presser.join()
            print("KeyboardInterrupt %.1f ms after the signal" % ((ended - sent[0]) * 1000))
            # The record was never had: the peer still holds it, and nothing was written.
            assert not locks_at_once(users_dat, RECORD, RECORD)
            assert peer.ask("unlock") == "free"
            assert board.users[2].level == 20
    finally:
        peer.close()


def test_the_users_follow_the_sequence_protocol(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        users = board.users
        assert isinstance(users, collections.abc.Sequence)
        every = list(users)
        assert len(every) == len(users) == 32 and [u.number for u in every] == list(range(1, 33))
        assert list(reversed(users)) == every[::-1]
        assert users[::-1] == every[::-1] and users[:] == every
        assert [u.number for u in users[1:4]] == [1, 2, 3]
        assert [u.number for u in users[-2:]] == [31, 32]
        assert [u.number for u in users[30:3:-10]] == [30, 20, 10]
        assert users[40:] == [] and users[0:1] == []
        assert all(user in users for user in every)
        assert users.index(every[4]) == 5 and users[users.index(every[4])] == every[4]
        assert users.count(every[0]) == 1
        assert "Night Owl" not in users and 1 not in users
        board.users.set_level(1, 77)  # the record changed: the old User is no longer in it
        assert every[0] not in users and users.count(every[0]) == 0
        with pytest.raises(ValueError):
            users.index(every[0])


def test_conferences_and_counters_of_a_read_only_board_without_users_spm(board_dir):
    spm = board_dir.file("USERS.SPM")
    if os.path.exists(spm):
        os.remove(spm)
    with kxboard.Board(board_dir.dir, read_only=True) as board:
        assert board.conferences == 2
        assert [board.message_count("Modem Mole", c) for c in (1, 2)] == [0, 0]
        with pytest.raises(ValueError):
            board.message_count("Modem Mole", 3)
    assert not os.path.exists(spm)


def index_entry(index_path, name, number):
    """Writes the entry for name into the name index as the host would: in
    the first free slot of the run from its home slot."""
    slots, size = 65521, 65
    home = 0
    for byte in name.upper().encode("cp437"):
        home = (home * 256 + byte) % slots
    with open(index_path, "r+b") as f:
        slot = home
        while True:
            f.seek(slot * size)
            if f.read(1) in (b"", b"\0"):
                break
            slot = (slot + 1) % slots
        f.seek(slot * size)
        f.write(name.encode("cp437").ljust(61, b"\0") + struct.pack("<Hh", number, 0))


@pytest.mark.parametrize("number", [40000, 65535])
def test_user_numbers_past_16_bits_are_found(board_dir, number):
    with open(board_dir.file("USERS.DAT"), "r+b") as f:  # sparse: the file system stores the last record only
        f.truncate(number * RECORD)
        f.seek((number - 1) * RECORD)
        f.write(b"Far Away\0".ljust(408, b"\0") + struct.pack("<h", 10))
    index_entry(board_dir.file("USERS.IDX"), "Far Away", number)
    with kxboard.Board(board_dir.dir, read_only=True) as board:
        user = board.users.find("far away")
        assert user is not None and (user.number, user.name, user.level) == (number, "Far Away", 10)
        assert len(board.users) == number and board.users[-1] == user and user in board.users


FULL_DISK = ("import json, sys, kxboard\n"
             "calls = {'count_message': lambda b: b.count_message('Modem Mole', 2, sender='Night Owl'),\n"
             "         'set_level': lambda b: b.users.set_level(2, 30),\n"
             "         'page': lambda b: b.whoson(2).put('hello')}\n"
             "with kxboard.Board(sys.argv[1]) as board:\n"
             "    try:\n"
             "        calls[sys.argv[2]](board)\n"
             "        print(json.dumps('no error'))\n"
             "    except OSError as e:\n"
             "        print(json.dumps([type(e).__name__, isinstance(e, kxboard.BoardError), e.errno, e.filename,\n"
             "                          getattr(e, 'status', None), str(e)]))\n"
             "    print(json.dumps(board.users[3].name))  # the board goes on\n")


@pytest.mark.parametrize("call, file, error, status", [
    ("count_message", "USERS.SPM", "ENOSPC", "no_space"),
    ("set_level", "USERS.DAT", "ENOSPC", "no_space"),
    ("page", "WHOSON.DAT", "ENOSPC", "no_space"),
    ("page", "WHOSON.DAT", "EDQUOT", "no_space"),
    ("page", "WHOSON.DAT", "EIO", "io"),
])
def test_a_full_disk_raises_the_hosts_errno_with_the_host_path(board_dir, call, file, error, status):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers' runtime, preloaded first, takes the writes the fault goes into")
    def contents():  # USERS.SPM is made empty at the start-up that first needs it
        return open(board_dir.file(file), "rb").read() if os.path.exists(board_dir.file(file)) else b""
    before = contents()
    # Every write to the file fails, from the first.
    run = subprocess.run([sys.executable, "-c", FULL_DISK, board_dir.dir, call], capture_output=True, text=True,
                         env=dict(os.environ, LD_PRELOAD=os.environ["KX_WRITE_FAULT_LIBRARY"],
                                  KX_WRITE_FAULT="%s:0:%s" % (file, error)))
    lines = run.stdout.splitlines()
    assert len(lines) == 2, run.stdout + run.stderr
    raised, name = json.loads(lines[0]), json.loads(lines[1])
    assert raised != "no error", run.stderr
    kind, board_error, errno_seen, filename, status_seen, text = raised
    assert board_error and kind == "BoardError"
    assert (errno.errorcode.get(errno_seen), status_seen) == (error, status), raised
    assert filename == board_dir.file(file), raised
    assert filename in text and os.strerror(getattr(errno, error)) in text, text
    assert name == "Modem Mole"
    assert contents() == before


def home_offset(name):
    """The byte offset of the name's home slot in a name index."""
    home = 0
    for byte in name.upper().encode("cp437"):
        home = (home * 256 + byte) % 65521
    return home * 65


def test_the_name_index_adds_renames_and_removes_with_one_meaning_a_result(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        users = board.users
        assert users.index_add("New Caller", 5) is True
        assert users.index_add("NEW caller", 5) is False  # there already, for that user
        assert users.find("new caller") == users[5]
        refused = [("New Caller", 6, ValueError), ("Night Owl", 6, ValueError), ("x" * 61, 5, ValueError),
                   ("", 5, ValueError), ("Beyond", 33, IndexError), ("Beyond", 0, IndexError),
                   ("Beyond", 70000, ValueError)]
        for name, number, error in refused:
            with pytest.raises(error):
                users.index_add(name, number)
        assert users.index_rename("new caller", "Renamed Caller") == 5
        assert users.find("New Caller") is None and users.find("renamed caller") == users[5]
        with pytest.raises(KeyError):
            users.index_rename("New Caller", "Anyone")
        with pytest.raises(ValueError):
            users.index_rename("Renamed Caller", "night owl")
        assert users.index_remove(b"Renamed Caller") == 5
        with pytest.raises(KeyError):
            users.index_remove("Renamed Caller")
        assert users.index_add("The Owl", 1, alias=True) is True
        assert users.index_rename("the owl", "Old Owl", alias=True) == 1
        with pytest.raises(KeyError):
            users.index_remove("Night Owl", alias=True)  # a name, no alias
        assert users.find("old owl") == users[1] and users.find("Night Owl") == users[1]
    with open(board_dir.file("ALIAS.IDX"), "rb") as f:
        f.seek(home_offset("Old Owl"))
        assert f.read(65) == b"Old Owl".ljust(61, b"\0") + struct.pack("<Hh", 1, 0)
    with kxboard.Board(board_dir.dir, read_only=True) as board:
        with pytest.raises(PermissionError):
            board.users.index_add("New Caller", 5)
        with pytest.raises(PermissionError):
            board.users.index_remove("Night Owl")


@pytest.mark.parametrize("call", ["index_add", "index_rename", "index_remove", "find"])
def test_a_name_index_slot_held_past_the_timeout_is_a_timeout_error(board_dir, call):
    index = board_dir.file("USERS.IDX")
    before = open(index, "rb").read()
    held = {"index_add": "New Caller", "index_rename": "Day Owl", "index_remove": "Modem Mole",
            "find": "Modem Mole"}[call]
    calls = {"index_add": lambda users: users.index_add("New Caller", 5),
             "index_rename": lambda users: users.index_rename("Night Owl", "Day Owl"),
             "index_remove": lambda users: users.index_remove("Modem Mole"),
             "find": lambda users: users.find("Modem Mole")}
    peer = Peer()
    try:
        assert peer.lock("w", index, home_offset(held), 65) == "held"
        with kxboard.Board(board_dir.dir, timeout=0.3) as board:
            with pytest.raises(TimeoutError) as caught:
                calls[call](board.users)
            assert caught.value.filename == index and caught.value.status == "busy"
            assert open(index, "rb").read() == before
            assert peer.ask("unlock") == "free"
            calls[call](board.users)  # made once the node lets go
    finally:
        peer.close()
    assert (open(index, "rb").read() == before) == (call == "find")


@pytest.mark.parametrize("read_only", [False, True])
def test_an_index_entry_past_the_last_user_finds_nobody(board_dir, read_only):
    index_entry(board_dir.file("USERS.IDX"), "Gone Away", 40000)  # the user base holds 32 users
    with kxboard.Board(board_dir.dir, read_only=read_only) as board:
        assert board.users.find("gone away") is None
        assert board.users.find("Night Owl").number == 1
