"""A peer process that holds region locks on a board's files with its own
opens, as a node does: open file description locks (F_OFD_SETLK), which
conflict with every lock another open of the file takes.

Run as a script, it reads one command a line from standard input and
answers one line on standard output:

    lock r|w PATH START LENGTH   -> held | busy   (a new open of PATH each time)
    write OFFSET HEX             -> written       (through the last open)
    unlock                       -> free          (closes every open: its locks go)
"""
import fcntl
import os
import struct
import subprocess
import sys

F_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)


def ofd_lock(fd, kind, start, length):
    """True when the lock was taken at once; False when another holds it."""
    lock_type = {"r": fcntl.F_RDLCK, "w": fcntl.F_WRLCK, "u": fcntl.F_UNLCK}[kind]
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for OFD locks).
    request = struct.pack("hhqqi4x", lock_type, os.SEEK_SET, start, length, 0)
    try:
        fcntl.fcntl(fd, F_OFD_SETLK, request)
        return True
    except OSError:
        return False


def serve():
    fds = []
    for line in sys.stdin:
        words = line.split()
        if words[0] == "lock":
            kind, path, start, length = words[1], words[2], int(words[3]), int(words[4])
            fd = os.open(path, os.O_RDONLY if kind == "r" else os.O_RDWR)
            fds.append(fd)
            answer = "held" if ofd_lock(fd, kind, start, length) else "busy"
        elif words[0] == "write":
            os.pwrite(fds[-1], bytes.fromhex(words[2]), int(words[1]))
            answer = "written"
        elif words[0] == "unlock":
            for fd in fds:
                os.close(fd)
            fds = []
            answer = "free"
        else:
            answer = "unknown"
        print(answer, flush=True)


class Peer:
    """The test's side: a peer process and its commands."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def lock(self, kind, path, start, length):
        return self.ask("lock %s %s %d %d" % (kind, path, start, length))

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def locks_at_once(path, start, length, kind="w"):
    """Whether a second process, with its own open, takes the lock at once."""
    peer = Peer()
    try:
        return peer.lock(kind, path, start, length) == "held"
    finally:
        peer.close()


if __name__ == "__main__":
    serve()
