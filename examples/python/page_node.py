#!/usr/bin/python3
"""page_node.py BOARD NODE TEXT: puts TEXT into node NODE's who's-on queue.
A full queue keeps what fits, and the script says so and ends with status 3."""
import sys

import kxboard


def main(board_dir: str, node: int, text: str) -> int:
    with kxboard.Board(board_dir) as board:
        stored = board.whoson(node).put(text)
    print(f"node {node}: {stored} of {len(text.encode('cp437'))} bytes queued")
    return 0 if stored == len(text.encode("cp437")) else 3


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: page_node.py BOARD NODE TEXT")
    try:
        sys.exit(main(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
    except kxboard.BoardError as error:
        sys.exit(f"page_node: {error}")
