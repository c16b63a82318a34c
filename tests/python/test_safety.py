"""The Python module under the command-line tools' rules: a board's files
opened beneath its directories, no link followed and no special file
taken, and, run as root, no board of another account's."""
import os
import pathlib
import stat

import pytest

import kxboard


def tree(top):
    """Every path under top with its owner, mode and size."""
    found = []
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            found.append((os.path.relpath(path, top), st.st_uid, stat.S_IMODE(st.st_mode), st.st_size))
    return sorted(found)


@pytest.mark.parametrize("read_only", [False, True])
def test_root_refuses_a_board_of_another_account_and_creates_nothing(board_dir, read_only):
    if os.geteuid() != 0:
        pytest.skip("needs root to hand the board to another account")
    os.chmod(board_dir.top, 0o755)
    for root, dirs, files in os.walk(board_dir.dir):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), 65534, 65534)
    os.lchown(board_dir.dir, 65534, 65534)
    assert not os.path.exists(board_dir.file("USERS.SPM"))  # a companion file a start-up makes
    before = tree(board_dir.top)
    with pytest.raises(kxboard.BoardError) as caught:
        with kxboard.Board(board_dir.dir, read_only=read_only):
            pass
    assert "belongs to nobody (uid 65534)" in str(caught.value)
    assert "sudo -u nobody" in str(caught.value)
    assert tree(board_dir.top) == before
    assert os.geteuid() == 0  # the importing process keeps its identity


@pytest.mark.parametrize("plant", ["symlink", "fifo"])
@pytest.mark.parametrize("read_only", [False, True])
def test_a_link_or_a_fifo_among_the_board_files_is_refused(board_dir, plant, read_only):
    # Outside the board, in its scratch directory: pytest's own would stay in /tmp.
    secret = pathlib.Path(board_dir.top) / "SECRET.DAT"
    secret.write_bytes(b"Secret Name".ljust(1024, b"\0"))
    os.remove(board_dir.file("USERS.DAT"))
    if plant == "symlink":
        os.symlink(secret, board_dir.file("USERS.DAT"))
    else:
        os.mkfifo(board_dir.file("USERS.DAT"))
    with pytest.raises(kxboard.BoardError) as caught:
        with kxboard.Board(board_dir.dir, read_only=read_only) as board:
            board.users[1].name  # never reached on a refused start-up
    assert "USERS.DAT" in str(caught.value)
    assert secret.read_bytes() == b"Secret Name".ljust(1024, b"\0")


def test_a_path_with_a_nul_is_refused(board_dir):
    with pytest.raises(ValueError):
        kxboard.Board(board_dir.dir + "\0/elsewhere")
