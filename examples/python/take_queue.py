#!/usr/bin/python3
"""take_queue.py BOARD NODE: takes every unread byte of node NODE's who's-on
queue, as the node itself would, and prints them."""
import sys

import kxboard


def main(board_dir: str, node: int) -> int:
    with kxboard.Board(board_dir) as board:
        taken = board.whoson(node).take()
    print(f'node {node}: "{kxboard.shown(taken.decode("cp437"))}"')
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: take_queue.py BOARD NODE")
    try:
        sys.exit(main(sys.argv[1], int(sys.argv[2])))
    except kxboard.BoardError as error:
        sys.exit(f"take_queue: {error}")
