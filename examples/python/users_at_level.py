#!/usr/bin/python3
"""users_at_level.py BOARD LEVEL: the users at security level LEVEL as CSV
(number, name, level), from a board opened for reading only: the script
needs no write access and leaves the board exactly as it was."""
import csv
import sys

import kxboard


def main(board_dir: str, level: int) -> int:
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["number", "name", "level"])
    with kxboard.Board(board_dir, read_only=True) as board:
        out.writerows([u.number, kxboard.shown(u.name), u.level] for u in board.users if u.level == level)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: users_at_level.py BOARD LEVEL")
    try:
        sys.exit(main(sys.argv[1], int(sys.argv[2])))
    except kxboard.BoardError as error:
        sys.exit(f"users_at_level: {error}")
