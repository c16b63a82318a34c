#!/usr/bin/python3
"""find_user.py BOARD NAME: a user's record number and security level,
looked up by name in the board's name index, on a board opened for reading."""
import sys

import kxboard


def main(board_dir: str, name: str) -> int:
    with kxboard.Board(board_dir, read_only=True) as board:
        user = board.users.find(name)
    if user is None:
        print(f"{kxboard.shown(name)}: not found")
        return 1
    print(f"{kxboard.shown(user.name)}: record {user.number}, level {user.level}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: find_user.py BOARD NAME")
    try:
        sys.exit(main(*sys.argv[1:]))
    except kxboard.BoardError as error:
        sys.exit(f"find_user: {error}")
