#!/usr/bin/python3
"""raise_level.py BOARD: gives the users at security level 10 whose names
start with A level 20, beside live nodes. Each user is judged again under
the lock on its record (set_level's `when`): a user a node changed since
the listing is left as the node wrote it. (A change of many users with a
report and an undo journal is kx_grd10's work.)"""
import sys

import kxboard


def wanted(user: kxboard.User) -> bool:
    return user.level == 10 and user.name.startswith("A")


def main(board_dir: str) -> int:
    with kxboard.Board(board_dir) as board:
        for user in filter(wanted, board.users):
            if board.users.set_level(user.number, 20, when=wanted) is not None:
                print(f"user {user.number}: level 10 to 20")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: raise_level.py BOARD")
    try:
        sys.exit(main(sys.argv[1]))
    except kxboard.BoardError as error:
        sys.exit(f"raise_level: {error}")
