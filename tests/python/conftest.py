import os
import shutil
import struct
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

RECORD = 1024  # a USERS.DAT record
WHOSON_RECORD = 4096


class SampleBoard:
    """A sample board in a short directory under /tmp (DOS paths stop at 80
    characters): 32 users, USERS.IDX, three nodes' queues, two conferences."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="kxpy", dir="/tmp")
        self.dir = os.path.join(self.top, "bbs")
        subprocess.run([os.environ["KX_SAMPLE_BOARD"], "--full", self.dir, self.top], check=True,
                       stdout=subprocess.DEVNULL)

    def file(self, name):
        return os.path.join(self.dir, "MWORK", name)

    def users_dat(self):
        """(number, name, level) of every record, as USERS.DAT holds them."""
        with open(self.file("USERS.DAT"), "rb") as f:
            data = f.read()
        out = []
        for i in range(len(data) // RECORD):
            record = data[i * RECORD:(i + 1) * RECORD]
            name = record[:408].split(b"\0", 1)[0].decode("cp437")
            out.append((i + 1, name, struct.unpack_from("<h", record, 408)[0]))
        return out

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)


@pytest.fixture
def board_dir():
    board = SampleBoard()
    yield board
    board.remove()


@pytest.fixture(autouse=True)
def no_wait_handlers():
    yield
    import kxboard
    kxboard.set_lock_wait_handlers(None, None)
