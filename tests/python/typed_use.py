"""Every typed name of the module in use, for mypy --strict (not run)."""
import errno
from typing import List, Optional, Sequence

import kxboard


def survey(path: str) -> List[str]:
    lines: List[str] = []
    try:
        with kxboard.Board(path, read_only=True, timeout=0.5) as board:
            users: Sequence[kxboard.User] = board.users
            first: kxboard.User = board.users[1]
            some: List[kxboard.User] = board.users[1:3]
            last: Optional[kxboard.User] = board.users.find(b"Last Caller")
            lines += [u.name for u in reversed(board.users)] + [str(first in users), str(len(some))]
            lines.append(str(board.users.index(first) + board.users.count(first)))
            lines.append("%s %d %d %.1f" % (board.name, board.conferences, board.nodes, board.timeout))
            if last is not None:
                lines.append("%d %s %d %d %r" % (last.number, last.name, last.level, last.counter, last.flags))
            queue: kxboard.WhosOn = board.whoson(1)
            lines.append("%d %r" % (queue.node, queue.has_data))
            count: int = board.message_count("Night Owl", 1)
            lines.append(str(count))
        with kxboard.Board(path, create=False, node_dir=path) as writable:
            had: int = writable.users.set_level(1, 20)
            maybe: Optional[int] = writable.users.set_level(1, 30, when=lambda u: u.level == 20)
            stored: int = writable.whoson(1).put("hello")
            taken: bytes = writable.whoson(1).take()
            writable.count_message("Modem Mole", 1, sender="Night Owl")
            lines.append("%d %r %d %r" % (had, maybe, stored, taken))
            added: bool = writable.users.index_add("New Caller", 5)
            renamed: int = writable.users.index_rename(b"New Caller", "Renamed Caller", alias=False)
            removed: int = writable.users.index_remove("Renamed Caller")
            alias: bool = writable.users.index_add("The Owl", 1, alias=True)
            lines.append("%r %d %d %r" % (added, renamed, removed, alias))
    except kxboard.BoardBusyError as error:
        lines.append("busy: " + str(error.filename))
    except (kxboard.BoardNotFoundError, kxboard.BoardPermissionError) as error:
        lines.append("%s %s %d" % (error.status, error.path, error.dos_error))
    except kxboard.BoardError as error:
        lines.append("%s %s" % (error.message, error.reason) if error.errno != errno.ENOSPC else "disk full")
    kxboard.set_lock_wait_handlers(started=lambda offset, length: None, ended=None)
    return lines
