"""Changes through the change engine from Python: board.change,
users.update and board.undo, beside nodes that are processes of their own
with their own opens and open file description locks. The tests wait for
events (a node's line, its end), never for a time."""
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import kxboard
from conftest import RECORD
from lockpeer import Peer

# A node that counts its own writes into bytes 410..413 of each record (a
# part of the record the board keeps for itself, which no change here
# edits): each write reads the record under an exclusive lock on its 1024
# bytes, waited for, adds one and writes it back under the same lock. It
# says "started" after its first write and goes on until it has made at
# least WRITES writes and been told "stop"; then it prints how many writes
# it made to each record.
NODE = textwrap.dedent("""
    import fcntl, json, os, select, struct, sys
    F_OFD_SETLKW = getattr(fcntl, "F_OFD_SETLKW", 38)
    path, writes = sys.argv[1], int(sys.argv[2])
    fd = os.open(path, os.O_RDWR)
    users = os.fstat(fd).st_size // 1024
    def lock(kind, n):
        fcntl.fcntl(fd, F_OFD_SETLKW, struct.pack("hhqqi4x", kind, os.SEEK_SET, n * 1024, 1024, 0))
    done, told, made = 0, False, [0] * users
    while done < writes or not told:
        n = done % users
        lock(fcntl.F_WRLCK, n)
        record = bytearray(os.pread(fd, 1024, n * 1024))
        struct.pack_into("<I", record, 410, struct.unpack_from("<I", record, 410)[0] + 1)
        os.pwrite(fd, bytes(record), n * 1024)
        lock(fcntl.F_UNLCK, n)
        made[n] += 1
        done += 1
        if done == 1:
            print("started", flush=True)
        if not told and select.select([sys.stdin], [], [], 0)[0]:
            told = sys.stdin.readline().strip() == "stop"
    print(json.dumps(made), flush=True)
""")

WRITES = 10000


def records(board_dir):
    with open(board_dir.file("USERS.DAT"), "rb") as f:
        data = f.read()
    return [data[i:i + RECORD] for i in range(0, len(data), RECORD)]


def level(record):
    return struct.unpack_from("<h", record, 408)[0]


def test_a_change_beside_a_node_loses_none_of_its_writes(board_dir):
    """Runs of board.change, each giving every user one level more, beside
    a node that makes at least 10,000 writes to the same records: every
    write of the node is in the records, and so is every run's level."""
    before = records(board_dir)
    node = subprocess.Popen([sys.executable, "-c", NODE, board_dir.file("USERS.DAT"), str(WRITES)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    runs = 0
    try:
        assert node.stdout.readline().strip() == "started"
        with kxboard.Board(board_dir.dir) as board:
            # Runs while the node writes; the node is told to stop after
            # three of them, and the runs go on until it has ended.
            while True:
                done = board.change(edit=lambda r: setattr(r, "level", r.level + 1 if r.level < 32000 else 0))
                assert done.changed == len(before)
                runs += 1
                if runs == 3:
                    node.stdin.write("stop\n")
                    node.stdin.flush()
                if runs >= 3 and node.poll() is not None:
                    break
        made = json.loads(node.stdout.readline())
    finally:
        node.stdin.close()
        node.wait()
    assert node.returncode == 0
    assert sum(made) >= WRITES
    after = records(board_dir)
    for n, (was, now) in enumerate(zip(before, after), start=1):
        assert struct.unpack_from("<I", now, 410)[0] == struct.unpack_from("<I", was, 410)[0] + made[n - 1], n
        assert level(now) == level(was) + runs, n


def test_change_takes_what_where_and_edit_say_and_undo_puts_it_back(board_dir):
    before = open(board_dir.file("USERS.DAT"), "rb").read()
    with kxboard.Board(board_dir.dir) as board:
        def to_30(record):
            record.level = 30
            record.set_flag(4)

        dry = board.change(where=lambda u: 10 <= u.level <= 19, edit=to_30, dry=True)
        assert open(board_dir.file("USERS.DAT"), "rb").read() == before
        taken = [n for n, user in enumerate(records(board_dir), start=1) if 10 <= level(user) <= 19]
        assert [n for n, _, _ in dry.changes] == taken
        assert all(was.level == level(records(board_dir)[n - 1]) and now.level == 30 and now.flags[0] & 0x10
                   for n, was, now in dry.changes)
        assert not os.path.exists(os.path.join(board_dir.dir, "KX_BOARD.UND"))

        done = board.change(where=lambda u: 10 <= u.level <= 19, edit=to_30)
        assert (done.changed, done.count) == (len(taken), 32)
        after = records(board_dir)
        for n, record in enumerate(after, start=1):
            was = before[(n - 1) * RECORD:n * RECORD]
            if n in taken:
                assert level(record) == 30 and record[458] == was[458] | 0x10, n
                assert record[:408] == was[:408] and record[410:458] == was[410:458], n
            else:
                assert record == was, n
        # An edit that changes nothing, and one that declines, take no one.
        assert board.change(edit=lambda r: None).changed == 0
        assert board.change(edit=lambda r: False).changed == 0
        undone = board.undo(dry=True)
        assert "%d of %d records of run 1 would be restored." % (len(taken), len(taken)) in undone.message
        assert open(board_dir.file("USERS.DAT"), "rb").read() != before
        assert board.undo().changed == len(taken)
        assert open(board_dir.file("USERS.DAT"), "rb").read() == before
        with pytest.raises(kxboard.BoardNotFoundError):
            board.undo()


def test_an_exception_from_where_or_edit_is_raised_and_what_was_done_can_be_undone(board_dir):
    before = open(board_dir.file("USERS.DAT"), "rb").read()
    with kxboard.Board(board_dir.dir) as board:
        def where(user):
            if user.number == 5:
                raise KeyError("user 5")
            return True

        with pytest.raises(KeyError):
            board.change(where=where, edit=lambda r: setattr(r, "level", 1))
        after = records(board_dir)
        assert all(level(r) != 1 for r in after[4:]), "no record after the failure is taken"
        board.undo()
        assert open(board_dir.file("USERS.DAT"), "rb").read() == before
        with pytest.raises(TypeError):
            board.change(edit=None)
        with pytest.raises(ValueError):
            board.change(edit=lambda r: setattr(r, "level", 40000))
        assert open(board_dir.file("USERS.DAT"), "rb").read() == before


def test_update_judges_the_record_as_a_node_left_it(board_dir):
    """The lost update: a script decides on a user it read, a node sets
    the user's level meanwhile. users.update judges the record under its
    lock: the node's write is seen and kept, never written over."""
    path = board_dir.file("USERS.DAT")
    with kxboard.Board(board_dir.dir) as board:
        assert board.users[2].level == 20
        node = Peer()
        try:
            assert node.lock("w", path, RECORD, RECORD) == "held"
            assert node.ask("write %d %s" % (RECORD + 408, struct.pack("<h", 50).hex())) == "written"
            node.ask("unlock")
        finally:
            node.close()

        def raise_low(record):
            if record.level >= 50:
                return False
            record.level = 20 + 10

        assert board.users.update(2, raise_low) is None  # the node's 50 stands
        assert board.users[2].level == 50
        level_3 = board.users[3].level
        updated = board.users.update(3, raise_low)
        assert updated.level == 30 and board.users[3].level == 30
        assert board.users.update(3, raise_low) is None  # at 30 it changes nothing more
        with pytest.raises(IndexError):
            board.users.update(33, raise_low)
        level_4 = board.users[4].level
        with pytest.raises(ZeroDivisionError):
            board.users.update(4, lambda r: 1 / 0)
        assert board.users[4].level == level_4
        # Undone, user 3 is as it was; the node's write to user 2 stands.
        board.undo()
        assert (board.users[2].level, board.users[3].level) == (50, level_3)


def test_user_record_fields_edit_the_bytes_they_name(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        name = board.users[7].name

        def edit(record):
            assert record.number == 7 and record.name == name
            record.name = "Renamed"
            record.counter = -2
            record.set_flag(9)
            record.set_flag(0, False)
            with pytest.raises(ValueError):
                record.set_flag(10)
            with pytest.raises(ValueError):
                record.name = "x" * 408
            with pytest.raises(ValueError):
                record.flags = b"\0"

        before = records(board_dir)[6]
        user = board.users.update(7, edit)
        assert (user.name, user.counter) == ("Renamed", -2)
    now = records(board_dir)[6]
    assert now[:8] == b"Renamed\0" and now[8:408] == before[8:408]
    assert struct.unpack_from("<i", now, 448)[0] == -2
    assert now[459] & 0x02 and not now[458] & 0x01
