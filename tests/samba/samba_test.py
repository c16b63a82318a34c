#!/usr/bin/python3
"""The board on a file server: Debian's smbd on 127.0.0.1 at a free high
port, with a private smb.conf and private state, lock, cache, pid, log and
passdb directories under --work, serves a sample board; an SMB2 client
(impacket) takes byte-range locks on its files while the tool and the
toolkit's operations take theirs on the server's side.

Every wait is bounded; smbd is stopped by its process id. When Samba or
impacket is missing, or smbd does not start, the test says why and fails;
run by a user other than root, or without a loopback interface, it says
why and is skipped.
"""
import argparse
import atexit
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

try:
    from impacket.smbconnection import SMBConnection
    from impacket import smb3structs as smb2
except ImportError as error:
    print(f"FAIL: impacket is missing ({error}); install python3-impacket", file=sys.stderr)
    sys.exit(1)

STATUS_SUCCESS = 0
STATUS_LOCK_NOT_GRANTED = 0xC0000055
STATUS_SHARING_VIOLATION = 0xC0000043
STATUS_FILE_LOCK_CONFLICT = 0xC0000054
MARKER = 1 << 32  # the byte a deny-write open of the toolkit holds
USER_SIZE = 1024
SCAN_BLOCK = 128  # records the level change reads under one lock
LEVEL_AT = 408
COUNTER_AT = 410  # four bytes the level change leaves alone
SHARE = "board"
SERVER_LIFETIME = 110  # seconds; the test's own limit is 120

SMB_CONF = """[global]
  netbios name = KXTEST
  workgroup = WORKGROUP
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = {port}
  disable netbios = yes
  state directory = {work}/state
  lock directory = {work}/lock
  cache directory = {work}/cache
  pid directory = {work}/pid
  private dir = {work}/private
  ncalrpc dir = {work}/state/ncalrpc
  log file = {work}/log/log.%m
  passdb backend = tdbsam:{work}/private/passdb.tdb
  map to guest = Bad User
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  server min protocol = SMB2_10
  smb2 leases = no
[{share}]
  path = {board}
  read only = no
  guest ok = yes
  force user = {user}
  posix locking = yes
  strict locking = yes
  oplocks = no
  level2 oplocks = no
  kernel oplocks = no
  case sensitive = no
  preserve case = yes
  short preserve case = yes
"""

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def fatal(why):
    print("FAIL: " + why, file=sys.stderr, flush=True)
    sys.exit(1)


SKIPPED = 77  # the status ctest takes for a skip (SKIP_RETURN_CODE)


def skip(why):
    print("SKIP: " + why, flush=True)
    sys.exit(SKIPPED)


def skip_where_it_cannot_run():
    """What this machine lacks that the test cannot make itself: a skip, with the reason."""
    if os.geteuid() != 0:
        skip("the file server is tested as root only: smbd run by another user refuses the share's opens "
             "(NT_STATUS_ACCESS_DENIED)")
    try:
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen()
            with socket.create_connection(server.getsockname(), timeout=5):
                pass
    except OSError as error:
        skip(f"no working loopback interface to serve on (127.0.0.1: {error.strerror or error})")


# ---------------------------------------------------------------- the server

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, work, board):
        smbd = shutil.which("smbd") or ("/usr/sbin/smbd" if os.path.exists("/usr/sbin/smbd") else None)
        if not smbd:
            fatal("smbd is not installed (Debian package samba)")
        for name in ("state", "lock", "cache", "pid", "log", "private"):
            os.makedirs(os.path.join(work, name), exist_ok=True)
        self.port = free_port()
        self.conf = os.path.join(work, "smb.conf")
        with open(self.conf, "w") as f:
            f.write(SMB_CONF.format(port=self.port, work=work, board=board, share=SHARE,
                                    user=pwd_name(os.getuid())))
        self.log_path = os.path.join(work, "log", "smbd.out")
        self.log = open(self.log_path, "w")
        # A session of its own, so that whatever smbd forks can be found again;
        # under timeout, so that a server this script leaves behind (it was
        # killed itself) ends all the same.
        self.process = subprocess.Popen(
            ["timeout", "--kill-after=5", str(SERVER_LIFETIME), smbd, "--foreground", "--no-process-group",
             "--debug-stdout", "-d1", "-s", self.conf],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def wait_ready(self, seconds=20):
        """True once smbd listens; False when it exited (its port may have been taken meanwhile)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)  # polls the port, each poll bounded by the deadline
        self.fail_start(f"smbd did not listen on 127.0.0.1:{self.port} within {seconds} s")

    def fail_start(self, why):
        self.stop()
        with open(self.log_path) as f:
            tail = f.read()[-3000:]
        fatal(f"Samba cannot start: {why}\n--- smbd's output ---\n{tail}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        # Children smbd forked for the connections, left in its session.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except OSError:
            pass
        self.log.close()


def pwd_name(uid):
    import pwd
    return pwd.getpwuid(uid).pw_name


# ---------------------------------------------------------------- the client

class Client:
    """An SMB2 node: one session, one tree, files opened by share path."""

    def __init__(self, port):
        self.conn = SMBConnection("KXTEST", "127.0.0.1", sess_port=port, preferredDialect=smb2.SMB2_DIALECT_21,
                                  timeout=20)
        self.conn.login("guest", "")
        self.smb = self.conn.getSMBServer()
        self.tree = self.conn.connectTree(SHARE)

    def open(self, name, write=True, share_write=True):
        """The file's id, or the status that refused the open. The name is
        asked for in upper case, as a DOS node asks (the board is in bbs/)."""
        access = smb2.FILE_READ_DATA | (smb2.FILE_WRITE_DATA if write else 0)
        share = smb2.FILE_SHARE_READ | (smb2.FILE_SHARE_WRITE if share_write else 0)
        try:
            return self.smb.create(self.tree, name.replace("/", "\\").upper(), access, share,
                                   smb2.FILE_NON_DIRECTORY_FILE, smb2.FILE_OPEN, 0)
        except Exception as error:  # impacket's SessionError carries the status
            return status_of(error)

    def close(self, fid):
        self.smb.close(self.tree, fid)

    def lock(self, fid, offset, length, flags):
        # impacket's own lock() cannot pack its elements under Python 3: the request is built here.
        packet = self.smb.SMB_PACKET()
        packet["Command"] = smb2.SMB2_LOCK
        packet["TreeID"] = self.tree
        request = smb2.SMB2Lock()
        request["FileID"] = fid
        request["LockCount"] = 1
        request["LockSequence"] = 0
        element = smb2.SMB2_LOCK_ELEMENT()
        element["Offset"] = offset
        element["Length"] = length
        element["Flags"] = flags
        request["Locks"] = element.getData()
        packet["Data"] = request
        return self.smb.recvSMB(self.smb.sendSMB(packet))["Status"]

    def try_lock(self, fid, offset, length, exclusive=True):
        """Whether the lock was granted; a granted one is released again."""
        kind = smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK if exclusive else smb2.SMB2_LOCKFLAG_SHARED_LOCK
        status = self.lock(fid, offset, length, kind | smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)
        if status == STATUS_SUCCESS:
            self.unlock(fid, offset, length)
            return True
        if status != STATUS_LOCK_NOT_GRANTED:
            check(False, f"an SMB lock of {offset}+{length} is refused as not granted (status {status:#x})")
        return False

    def hold(self, fid, offset, length):
        return self.lock(fid, offset, length, smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)

    def unlock(self, fid, offset, length):
        return self.lock(fid, offset, length, smb2.SMB2_LOCKFLAG_UNLOCK)

    def read(self, fid, offset, length):
        return self.smb.read(self.tree, fid, offset, length)

    def read_status(self, fid, offset, length):
        try:
            self.smb.read(self.tree, fid, offset, length)
            return STATUS_SUCCESS
        except Exception as error:
            return status_of(error)

    def write(self, fid, data, offset):
        try:
            return self.smb.write(self.tree, fid, data, offset, len(data))
        except Exception as error:
            return -status_of(error)


def status_of(error):
    get = getattr(error, "get_error_code", None)
    return get() if get else -1


# ---------------------------------------------------------------- the board's side

class Helper:
    """samba_lock_helper running one operation, its locks held until go()."""

    def __init__(self, helper, cwd, *args):
        # In a session of its own: without a terminal, the level change draws nothing.
        self.process = subprocess.Popen([helper, *args], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.buffer = b""
        self.args = args
        self.done = None

    def line(self, seconds=30):
        deadline = time.monotonic() + seconds
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                data = os.read(self.process.stdout.fileno(), 4096)
                if not data:
                    return None
                self.buffer += data
        text, self.buffer = self.buffer.split(b"\n", 1)
        words = text.decode().split()
        if words and words[0] == "DONE":
            self.done = words[1:]
        return words

    def go(self):
        self.process.stdin.write(b"\n")
        self.process.stdin.flush()

    def finish(self, seconds=60):
        """Lets every later lock go at once; the DONE words and the exit status."""
        while True:
            words = self.line(seconds)
            if words is None:
                break
            if words[0] == "LOCK":
                self.go()
        self.process.stdin.close()
        try:
            status = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
            status = None
        err = self.process.stderr.read().decode()
        if err:
            print(f"  ({' '.join(self.args)}: {err.strip()})")
        return self.done, status


def share_name(board, os_path):
    return os.path.relpath(os_path, board)


# ---------------------------------------------------------------- the cases

def level_change_waits_for_a_node(args, board, client):
    """An SMB lock on a matching user's record holds the tool off; the record
    is changed and reported once it is released, with the node's write-back kept."""
    fid = client.open("bbs/MWORK/USERS.DAT")
    if not check(not isinstance(fid, int), f"the node opens USERS.DAT over SMB (status {fid:#x})" if isinstance(fid, int) else "the node opens USERS.DAT over SMB"):
        return
    check(client.hold(fid, 0, USER_SIZE) == STATUS_SUCCESS, "the node locks record 1 (Night Owl, level 10)")
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(board)
            os.environ["TERM"] = "xterm"
            os.execv(args.tool, [args.tool])
        finally:
            os._exit(127)
    screen = b""
    waiting = re.compile(rb"Waiting: record 1 of \S*USERS\.DAT is locked by another process")
    deadline = time.monotonic() + 30
    while not waiting.search(plain(screen)) and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        screen += data
    if check(waiting.search(plain(screen)) is not None, "the tool waits for record 1 while the node holds it"):
        record = bytearray(client.read(fid, 0, USER_SIZE))
        record[COUNTER_AT:COUNTER_AT + 4] = (0x4B584B58).to_bytes(4, "little")
        check(client.write(fid, bytes(record), 0) == USER_SIZE, "the node writes its record back under its lock")
    client.unlock(fid, 0, USER_SIZE)
    status = wait_child(pid, master, 90)
    check(status == 0, f"the tool completes once the node lets go (status {status})")
    with open(os.path.join(board, "bbs", "MWORK", "USERS.DAT"), "rb") as f:
        first = f.read(USER_SIZE)
    check(int.from_bytes(first[LEVEL_AT:LEVEL_AT + 2], "little") == 20, "record 1 has the new level")
    check(first[COUNTER_AT:COUNTER_AT + 4] == (0x4B584B58).to_bytes(4, "little"), "the node's write-back is kept")
    with open(os.path.join(board, "KX_GRD10.LOG"), "rb") as f:
        check(b"Night Owl" in f.read(), "the change of record 1 is reported in KX_GRD10.LOG")
    client.close(fid)


def plain(screen):
    """The screen's text, each cursor movement a space."""
    return re.sub(rb" +", b" ", re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b" ", screen))


def wait_child(pid, master, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                os.read(master, 4096)
            except OSError:
                pass
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            os.close(master)
            return os.waitstatus_to_exitcode(status)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(master)
    return None


def held_record_lock_excludes_a_node(args, board, client, title, *operation):
    """While the operation holds its record lock, an SMB lock on the record is
    refused and one on the bytes just outside it granted."""
    helper = Helper(args.helper, board, *operation)
    words = helper.line()
    if not check(words is not None and words[0] == "RECORD", f"{title}: the helper names its record"):
        helper.finish()
        return
    name, offset, length = words[1], int(words[2]), int(words[3])
    fid = client.open(os.path.join("bbs", name))
    seen = False
    while not seen:
        words = helper.line()
        if words is None or words[0] != "LOCK":
            break
        if words[1] == "W" and share_name(board, words[2]) == os.path.join("bbs", name) and \
                (int(words[3]), int(words[4])) == (offset, length):
            seen = True
            check(not client.try_lock(fid, offset, length), f"{title}: an SMB lock on the held record is refused")
            check(not client.try_lock(fid, offset + length - 1, 1),
                  f"{title}: an SMB lock on its last byte is refused")
            check(not client.try_lock(fid, offset, length, exclusive=False),
                  f"{title}: a shared SMB lock on it is refused")
            check(client.try_lock(fid, offset + length, 1), f"{title}: an SMB lock on the byte after it is granted")
            # strict locking: Samba tests each read and write of a node against the locks held on the server.
            check(client.read_status(fid, offset, length) == STATUS_FILE_LOCK_CONFLICT,
                  f"{title}: an SMB read of the held record is refused (strict locking)")
            check(client.write(fid, b"N", offset + length - 1) == -STATUS_FILE_LOCK_CONFLICT,
                  f"{title}: an SMB write into the held record is refused (strict locking)")
            beside = offset - 1 if offset > 0 else offset + length
            check(client.read_status(fid, beside, 1) == STATUS_SUCCESS,
                  f"{title}: an SMB read of a byte beside it is served")
            if offset > 0:
                check(client.try_lock(fid, offset - 1, 1), f"{title}: an SMB lock on the byte before it is granted")
        helper.go()
    check(seen, f"{title}: the operation locks {name} {offset}+{length}")
    done, status = helper.finish()
    check(status == 0 and done is not None, f"{title}: the operation completes ({done}, status {status})")
    client.close(fid)


def node_deny_write_does_not_stop_a_local_write(args, board, client):
    """A node's deny-write open over SMB is Samba's own: a local program writes anyway."""
    name = "bbs/MWORK/USERS.DAT"
    fid = client.open(name, write=False, share_write=False)
    check(not isinstance(fid, int), "a node opens USERS.DAT deny-write over SMB")
    other = client.open(name, write=True)
    check(other == STATUS_SHARING_VIOLATION, "another SMB open for writing is refused (the share mode holds in Samba)")
    at = 4 * USER_SIZE + COUNTER_AT
    helper = Helper(args.helper, board, "write", os.path.join(board, name), str(at), "LOCAL")
    done, status = helper.finish()
    check(done == ["written"] and status == 0, f"the toolkit's shared open writes the file meanwhile ({done})")
    with open(os.path.join(board, name), "rb") as f:
        f.seek(at)
        check(f.read(5) == b"LOCAL", "the local write is in the file")
    client.close(fid)


def node_lock_at_the_marker_is_a_deny_write(args, board, client):
    """The one way it crosses the other way: an SMB lock on the byte at 2^32 is
    the toolkit's deny-write marker to a local open for writing."""
    name = "bbs/MWORK/USERS.DAT"
    fid = client.open(name)
    check(client.lock(fid, MARKER, 1, smb2.SMB2_LOCKFLAG_SHARED_LOCK | smb2.SMB2_LOCKFLAG_FAIL_IMMEDIATELY) == 0,
          "a node takes a shared SMB lock on the byte at 2^32")
    helper = Helper(args.helper, board, "write", os.path.join(board, name), str(6 * USER_SIZE + COUNTER_AT), "X")
    done, status = helper.finish()
    check(done == ["refused", "32"], f"a local open for writing is refused as a sharing violation ({done})")
    client.unlock(fid, MARKER, 1)
    helper = Helper(args.helper, board, "write", os.path.join(board, name), str(6 * USER_SIZE + COUNTER_AT), "X")
    done, status = helper.finish()
    check(done == ["written"], f"once the node lets go, the local open writes ({done})")
    client.close(fid)


def toolkit_deny_write_is_one_byte(args, board, client, title, *operation):
    """The toolkit's deny-write open is seen over SMB only as a shared lock on the byte at 2^32."""
    helper = Helper(args.helper, board, *operation)
    source = operation[1]
    seen = False
    while True:
        words = helper.line()
        if words is None or words[0] != "LOCK":
            break
        if not seen and words[1] == "R" and words[2] == source and int(words[3]) == MARKER:
            seen = True
            fid = client.open(share_name(board, source), write=True)
            check(not isinstance(fid, int), f"{title}: an SMB open for writing is granted meanwhile")
            if not isinstance(fid, int):
                check(client.write(fid, b"N", 5 * USER_SIZE + COUNTER_AT) == 1,
                      f"{title}: the node writes the file meanwhile")
                check(not client.try_lock(fid, MARKER, 1), f"{title}: an exclusive SMB lock on the byte at 2^32 is refused")
                check(client.try_lock(fid, MARKER, 1, exclusive=False),
                      f"{title}: a shared SMB lock on the byte at 2^32 is granted")
                check(client.try_lock(fid, MARKER + 1, 1) and client.try_lock(fid, MARKER - 1, 1),
                      f"{title}: SMB locks beside the byte at 2^32 are granted")
                client.close(fid)
        helper.go()
    check(seen, f"{title}: the open holds the byte at 2^32")
    done, status = helper.finish()
    check(status == 0, f"{title}: the operation completes ({done}, status {status})")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tool", "--sample-board", "--helper", "--work"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    skip_where_it_cannot_run()
    for name in ("tool", "sample_board", "helper"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The board's DOS paths must stay within 80 characters, wherever the
    # build tree is: the board lives in a short scratch directory.
    # /tmp itself, not TMPDIR, which may be long.
    board = tempfile.mkdtemp(prefix="kx-samba-", dir="/tmp")
    atexit.register(shutil.rmtree, board, True)
    made = subprocess.run([args.sample_board, os.path.join(board, "bbs"), board], capture_output=True, text=True,
                          timeout=60)
    if made.returncode != 0:
        fatal("kxboard-sample-board: " + made.stderr)

    # smbd's own directories hold its sockets, whose paths the system keeps
    # short (108 bytes): they too live in a short scratch directory.
    server_dir = tempfile.mkdtemp(prefix="kx-smbd-", dir="/tmp")
    atexit.register(shutil.rmtree, server_dir, True)
    for attempt in range(3):
        server = Server(server_dir, board)
        if server.wait_ready():
            break
        if attempt == 2:
            server.fail_start(f"smbd exited with status {server.process.returncode}")
        server.stop()
    try:
        try:
            client = Client(server.port)
        except Exception as error:
            server.fail_start(f"the SMB2 client cannot connect: {error}")

        level_change_waits_for_a_node(args, board, client)
        for title, *operation in (("the level change", "level-change"),
                                  ("a counter change", "count"),
                                  ("a who's-on put", "whoson-put", "2", "HELLO"),
                                  ("a name index claim", "index-claim", "Night Owl", "1")):
            if operation[0] == "level-change":
                # The scan locks exclusively only a block with a record it changes: record 1 is matching again.
                # Zero-filled users (level 0) after the board's own fill the scan's first block and
                # leave a record beside it.
                with open(os.path.join(board, "bbs", "MWORK", "USERS.DAT"), "r+b") as f:
                    f.seek(LEVEL_AT)
                    f.write((10).to_bytes(2, "little"))
                    f.seek(0, os.SEEK_END)
                    if f.tell() < (SCAN_BLOCK + 1) * USER_SIZE:
                        f.truncate((SCAN_BLOCK + 1) * USER_SIZE)
            held_record_lock_excludes_a_node(args, board, client, title, *operation)
        node_deny_write_does_not_stop_a_local_write(args, board, client)
        node_lock_at_the_marker_is_a_deny_write(args, board, client)
        users = os.path.join(board, "bbs", "MWORK", "USERS.DAT")
        toolkit_deny_write_is_one_byte(args, board, client, "a deny-write locked stream", "deny-write", users)
        toolkit_deny_write_is_one_byte(args, board, client, "the file copy", "copy", users,
                                       os.path.join(board, "bbs", "MWORK", "USERS.BAK"))
    finally:
        server.stop()
        if not board.startswith(work):
            shutil.rmtree(board, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
