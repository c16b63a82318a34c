#!/usr/bin/python3
"""page_all.py [--board DIR] TEXT: puts TEXT into every node's who's-on
queue, and tells how many bytes each node's queue took.

The board is DIR, or $KXBOARD_BOARD. A node whose queue is full takes only
what fits; a node that holds its record is waited for."""
import argparse
import os
import sys

import kxboard


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--board", default=os.environ.get("KXBOARD_BOARD"), help="the board's system directory")
    parser.add_argument("text")
    args = parser.parse_args()
    if not args.board:
        parser.error("no board: give --board or set KXBOARD_BOARD")
    kxboard.set_lock_wait_handlers(
        started=lambda offset, length: print("waiting for a node's record ...", file=sys.stderr, flush=True))
    text = args.text + "\r\n"
    short = 0
    try:
        with kxboard.Board(args.board) as board:
            for node in range(1, board.nodes + 1):
                stored = board.whoson(node).put(text)
                print("node %d: %d of %d bytes" % (node, stored, len(text)))
                short += stored < len(text)
    except kxboard.BoardError as error:
        print("page_all: %s" % error, file=sys.stderr)
        return 1
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main())
