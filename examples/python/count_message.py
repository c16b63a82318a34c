#!/usr/bin/python3
"""count_message.py BOARD FROM TO CONFERENCE: counts one message from user
FROM to user TO in CONFERENCE (TO's message count there, FROM's user
counter), each under its record's lock, and prints TO's count."""
import sys

import kxboard


def main(board_dir: str, sender: str, name: str, conference: int) -> int:
    with kxboard.Board(board_dir) as board:
        board.count_message(name, conference, sender=sender)
        count = board.message_count(name, conference)
    print(f"{kxboard.shown(name)}: {count} messages in conference {conference}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: count_message.py BOARD FROM TO CONFERENCE")
    try:
        sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
    except KeyError as error:
        sys.exit(f"count_message: no user {error}")
    except (kxboard.BoardError, ValueError) as error:
        sys.exit(f"count_message: {error}")
