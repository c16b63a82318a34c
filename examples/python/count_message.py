#!/usr/bin/python3
"""count_message.py [--board DIR] [--sender NAME] NAME CONFERENCE: counts
one message to user NAME in CONFERENCE, and prints the user's count there.

The board is DIR, or $KXBOARD_BOARD. With --sender, the sender's message
counter rises as well."""
import argparse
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
    parser.add_argument("--sender")
    parser.add_argument("name")
    parser.add_argument("conference", type=int)
    args = parser.parse_args()
    if not args.board:
        parser.error("no board: give --board or set KXBOARD_BOARD")
    try:
        with kxboard.Board(args.board) as board:
            board.count_message(args.name, args.conference, sender=args.sender)
            user = board.users.find(args.name)
            print("%s: %d messages in conference %d" % (shown(user.name), board.message_count(args.name, args.conference),
                                                       args.conference))
    except KeyError as error:
        print("count_message: no user %s" % error, file=sys.stderr)
        return 1
    except ValueError as error:
        print("count_message: %s" % error, file=sys.stderr)
        return 1
    except kxboard.BoardError as error:
        print("count_message: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
