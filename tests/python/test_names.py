"""Users' names through code page 437, every byte of it, and what a User
equals."""
import pytest

import kxboard
from conftest import RECORD


def write_names(board_dir, names):
    """Writes each {number: field bytes} name into USERS.DAT, the rest of the
    field zero (a field of 408 bytes has no NUL at all)."""
    with open(board_dir.file("USERS.DAT"), "r+b") as f:
        for number, field in names.items():
            assert len(field) <= 408
            f.seek((number - 1) * RECORD)
            f.write(field.ljust(408, b"\0"))


EVERY_BYTE_BUT_NUL = bytes(range(1, 256))
NAME_CASES = [  # (field, the name the module must give)
    (EVERY_BYTE_BUT_NUL, EVERY_BYTE_BUT_NUL.decode("cp437")),
    (b"Ab\0\xdb\xb2 after the NUL", "Ab"),
    (b"", ""),
    (b"Plain Ascii", "Plain Ascii"),
    (b"\x80\x81\x82\xa0\xff Latin", "\xc7\xfc\xe9\xe1\xa0 Latin"),  # all below U+0100
    (b"\xc9\xcd\xbb \xe0\xe1 \x9e", "\u2554\u2550\u2557 \u03b1\xdf \u20a7"),
    (b"W" * 408, "W" * 408),  # the whole field, no NUL
    (bytes(range(0x80, 0x100)) * 3 + b"End" + b"\x01" * 21, None),  # the whole field, every upper byte
]


def test_names_decode_every_byte_as_code_page_437_through_every_way_to_a_user(board_dir):
    names = {n: field for n, (field, _) in enumerate(NAME_CASES, start=1)}
    levels = [level for _, _, level in board_dir.users_dat()]
    write_names(board_dir, names)
    with kxboard.Board(board_dir.dir) as board:
        ways = {"iteration": list(board.users)[:len(names)], "reversed": list(reversed(board.users))[::-1][:len(names)],
                "slice": board.users[1:len(names) + 1], "index": [board.users[n] for n in names]}
        for way, users in ways.items():
            for user, (field, expected) in zip(users, NAME_CASES):
                if expected is None:
                    expected = field.decode("cp437")
                assert user.name == expected, (way, user.number)
                assert hash(user.name) == hash(expected) and user.name.encode("cp437") == field.split(b"\0")[0]
        # Byte by byte: each one of the upper half and of the lower, as the codec has it.
        got = board.users[1].name
        assert len(got) == 255
        assert [hex(b) for b, c in zip(EVERY_BYTE_BUT_NUL, got) if c != bytes([b]).decode("cp437")] == []
        whole = board.users[7]
        assert (len(whole.name), whole.level) == (408, levels[6])  # the field ends where the level begins
        assert repr(whole).startswith("User(number=7, name='WWW") and repr(board.users[6]) == (
            "User(number=6, name='\u2554\u2550\u2557 \u03b1\xdf \u20a7', level=%d)" % levels[5])


def test_a_user_equals_only_a_user_read_from_the_same_record(board_dir):
    with kxboard.Board(board_dir.dir) as board:
        first, again, other = board.users[1], next(iter(board.users)), board.users[2]
        assert first == again and not first != again
        assert first != other and not first == other
        for stranger in (1, "Night Owl", None, (1, "Night Owl", 10)):
            assert first != stranger and not first == stranger
        assert first not in [1, "Night Owl"] and [1, first].index(again) == 1
        with pytest.raises(TypeError):
            hash(first)
        board.users.set_level(1, 99)
        assert board.users[1] != first and first not in board.users
