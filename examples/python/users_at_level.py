#!/usr/bin/python3
"""users_at_level.py [--board DIR] LEVEL: the users at security level LEVEL,
as CSV (number, name, level), read from a board this script may only read.

The board is DIR, or $KXBOARD_BOARD: its system directory, a host path or a
DOS path."""
import argparse
import csv
import os
import sys

import kxboard


def shown(text):
    """A name as the command-line tools show it: control characters (C0,
    DEL and C1) as \\xNN, so that none reaches the terminal."""
    return "".join("\\x%02X" % ord(c) if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--board", default=os.environ.get("KXBOARD_BOARD"), help="the board's system directory")
    parser.add_argument("level", type=int)
    args = parser.parse_args()
    if not args.board:
        parser.error("no board: give --board or set KXBOARD_BOARD")
    try:
        with kxboard.Board(args.board, read_only=True) as board:
            out = csv.writer(sys.stdout, lineterminator="\n")
            out.writerow(["number", "name", "level"])
            for user in board.users:
                if user.level == args.level:
                    out.writerow([user.number, shown(user.name), user.level])
    except kxboard.BoardError as error:
        print("users_at_level: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
