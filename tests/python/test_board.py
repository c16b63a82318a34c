"""The module on a sample board: start-up and its errors, the user base,
the queues, the counters, text through code page 437, help and the stub."""
import ast
import errno
import os
import struct

import pytest

import kxboard
from conftest import RECORD, WHOSON_RECORD

RING, PUT, TAKE = 61, 1089, 1091


def test_users_are_listed_as_users_dat_holds_them(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        assert board.name == "Sample Board"
        listed = [(u.number, u.name, u.level) for u in board.users]
        assert len(board.users) == 32
    assert listed == board_dir.users_dat()


def test_a_dos_path_a_relative_path_and_a_path_object_open_the_same_board(board_dir, monkeypatch):
    dos = "C:" + board_dir.dir.replace("/", "\\")
    monkeypatch.chdir(board_dir.top)
    import pathlib
    for given in (dos, "bbs", pathlib.Path(board_dir.dir)):
        with kxboard.Board(given) as board:
            assert board.users[3].name == "Modem Mole"
            assert board.system_dir.upper() == dos.upper()


def test_users_by_number_and_by_name(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        user = board.users[10]
        assert (user.number, user.name, user.level) == (10, "Stop Bit", 10)
        assert len(user.flags) == 10 and user.counter == 0
        for n in (0, -33, 33):
            with pytest.raises(IndexError):
                board.users[n]
        assert board.users[-1].number == 32 and board.users[-32] == board.users[1]
        assert board.users.find("stop BIT") == user
        assert board.users.find(b"Stop Bit") == user
        assert board.users.find("Nobody Here") is None
        with pytest.raises(ValueError):
            board.users.find("Stop\0Bit")


def test_set_level_changes_the_level_and_prepares_the_record(board_dir):
    path = board_dir.file("USERS.DAT")
    with open(path, "r+b") as f:  # undefined flag bits and a tail that the preparation clears
        f.seek(RECORD + 458)
        f.write(b"\xff" * 10 + b"\x55" * 556)
    before = open(path, "rb").read()
    with kxboard.Board(board_dir.dir) as board:
        assert board.users.set_level(2, 77) == 20
        assert board.users[2].level == 77
        with pytest.raises(IndexError):
            board.users.set_level(33, 1)
        with pytest.raises(ValueError):
            board.users.set_level(2, 40000)
    after = open(path, "rb").read()
    assert after[:RECORD] == before[:RECORD] and after[2 * RECORD:] == before[2 * RECORD:]
    record = after[RECORD:2 * RECORD]
    assert struct.unpack_from("<h", record, 408)[0] == 77
    assert record[458:468] == b"\xff\x03" + bytes(8)
    assert record[468:] == bytes(556)
    assert record[:408] == before[RECORD:RECORD + 408] and record[410:458] == before[RECORD + 410:RECORD + 458]


def test_queues_put_take_and_tell_whether_they_hold_data(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        assert board.nodes == 3
        queue = board.whoson(2)
        assert not queue.has_data and queue.take() == b""
        assert queue.put("Café ½\r\nline two\n") == 17
        assert queue.put(b"\x80\xff") == 2
        assert queue.has_data
        assert queue.take() == "Café ½\r\nline two\n".encode("cp437") + b"\x80\xff"
        assert not queue.has_data
        assert queue.put("x" * 1100) == 1023  # the ring holds 1023 unread bytes
        assert queue.take() == b"x" * 1023
        with pytest.raises(ValueError):
            queue.put("a\0b")
        with pytest.raises(UnicodeEncodeError):
            queue.put("snowman \u2603")
        with pytest.raises(ValueError):
            board.whoson(0)
        with pytest.raises(kxboard.BoardError):
            board.whoson(9).put("beyond the file")
    data = open(board_dir.file("WHOSON.DAT"), "rb").read()
    record = data[WHOSON_RECORD:2 * WHOSON_RECORD]
    put, take = struct.unpack_from("<HH", record, PUT)
    assert put == take == (17 + 2 + 1023) % 1024


def test_counts_rise_by_one_and_unknown_names_or_conferences_are_refused(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        assert board.message_count("Modem Mole", 2) == 0
        board.count_message("modem mole", 2, sender="Night Owl")
        board.count_message("Modem Mole", 2)
        assert board.message_count("Modem Mole", 2) == 2
        assert board.message_count("Modem Mole", 1) == 0
        assert board.users[1].counter == 1
        with pytest.raises(KeyError):
            board.count_message("Nobody Here", 1)
        with pytest.raises(KeyError):
            board.count_message("Modem Mole", 1, sender="Nobody Here")
        with pytest.raises(KeyError):
            board.message_count("Nobody Here", 1)
        for conference in (0, 3):
            with pytest.raises(ValueError):
                board.count_message("Modem Mole", conference)
        assert board.message_count("Modem Mole", 2) == 2
    spm = open(board_dir.file("USERS.SPM"), "rb").read()
    assert struct.unpack_from("<h", spm, 5 * 13 + 8)[0] == 2  # user 3, conference 2 of 2: record 6


@pytest.mark.parametrize("what", ["missing directory", "no board there", "missing read-only"])
def test_a_missing_board_raises_board_error_and_the_interpreter_goes_on(board_dir, what):
    empty = os.path.join(board_dir.top, "empty")
    os.mkdir(empty)
    given = {"missing directory": os.path.join(board_dir.top, "none"), "no board there": empty,
             "missing read-only": os.path.join(board_dir.top, "none")}[what]
    with pytest.raises(kxboard.BoardError) as caught:
        with kxboard.Board(given, read_only=what.endswith("read-only")):
            pytest.fail("entered a board that is not there")
    error = caught.value
    assert isinstance(error, OSError)
    assert error.dos_error == 2 and error.errno == errno.ENOENT
    assert error.reason == "No such file or directory"
    assert error.path.upper().endswith("SYSDAT1.DAT") and error.filename == error.path
    assert str(error).startswith("Unable to open: ")
    assert os.listdir(empty) == []  # start-up created nothing where there is no board
    with kxboard.Board(board_dir.dir) as board:  # and the module goes on
        assert len(board.users) == 32


def test_one_board_at_a_time_and_nothing_open_after_leaving(board_dir):
    def open_board_files():
        found = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink("/proc/self/fd/" + fd)
            except OSError:
                continue
            if target.startswith(board_dir.dir):
                found.append(target)
        return found

    board = kxboard.Board(board_dir.dir)
    with pytest.raises(ValueError):
        board.users
    with board:
        board.whoson(1).put("x")
        assert open_board_files()
        with pytest.raises(kxboard.BoardError) as caught:
            with kxboard.Board(board_dir.dir):
                pass
        assert "open already" in str(caught.value)
        assert len(board.users) == 32  # the first board is still open
    assert open_board_files() == []
    assert not board.is_open
    with pytest.raises(ValueError):
        len(board.users)
    with kxboard.Board(board_dir.dir) as again:
        assert again.users[1].name == "Night Owl"


def test_an_iterator_outliving_its_board_raises(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        users = iter(board.users)
        assert next(users).name == "Night Owl"
    with pytest.raises(ValueError):
        next(users)


def test_every_public_name_has_help_and_is_in_the_stub():
    names = [n for n in dir(kxboard) if not n.startswith("_")]
    stub = ast.parse(open(os.path.join(os.path.dirname(kxboard.__file__), "kxboard.pyi")).read())
    stubbed = {node.name for node in stub.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert set(names) == stubbed
    assert kxboard.__doc__ and "BoardError" in kxboard.__doc__
    for name in names:
        thing = getattr(kxboard, name)
        assert thing.__doc__, name
        if isinstance(thing, type):
            stub_class = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == name)
            members = {n.name for n in stub_class.body if isinstance(n, ast.FunctionDef)}
            members |= {n.target.id for n in stub_class.body if isinstance(n, ast.AnnAssign)}
            for member in vars(thing):
                if member.startswith("_") and member not in ("__len__", "__getitem__", "__iter__", "__next__",
                                                             "__enter__", "__exit__"):
                    continue
                assert getattr(thing, member).__doc__ or member.startswith("__"), name + "." + member
                assert member in members, name + "." + member + " is not in the stub"
