"""korvel.save replaces a file whole or not at all: a save that fails, by an
error, a full disk or a kill, leaves the checkpoint it would replace."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import korvel
from korvel import MLP


def checkpoint(tmp_path, value):
    """MLP(2, [3, 1]) of every weight `value`, saved to w.npz."""
    model = MLP(2, [3, 1])
    korvel.set_weights(model, np.full(13, value, dtype=np.float32))
    path = tmp_path / "w.npz"
    korvel.save(model, path)
    return model, path


def loaded(path):
    model = MLP(2, [3, 1])
    korvel.load(model, path)
    return korvel.weights(model).tolist()


def test_a_write_that_fails_midway_leaves_the_old_file(tmp_path, monkeypatch):
    model, path = checkpoint(tmp_path, 1.5)
    korvel.set_weights(model, np.full(13, -2.0, dtype=np.float32))

    def full_disk(file, **arrays):
        file.write(b"PK\x03\x04 half an archive")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "savez", full_disk)
    with pytest.raises(OSError, match="No space left"):
        korvel.save(model, path)
    assert loaded(path) == [1.5] * 13
    assert sorted(os.listdir(tmp_path)) == ["w.npz"]  # no temporary file left behind


@pytest.mark.skipif(os.name != "posix" or not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="mounts a small file system, which takes root on a POSIX system")
def test_a_full_file_system_leaves_the_old_file(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs could be mounted here: {mounted.stderr.decode(errors='replace').strip()}")
    try:
        _, path = checkpoint(disk, 0.25)
        big = MLP(784, [128, 10])  # 101,770 parameters: 398 KiB, more than the disk has
        with pytest.raises(ValueError, match="holds the weights of MLP"):
            korvel.load(big, path)
        with pytest.raises(OSError):
            korvel.save(big, path)
        assert loaded(path) == [0.25] * 13
        assert sorted(os.listdir(disk)) == ["w.npz"]
    finally:
        subprocess.run(["umount", str(disk)], check=True)


SAVING_FOREVER = """
import numpy as np, korvel, sys
model = korvel.MLP(2, [3, 1])
values = [np.full(13, 1.5, dtype=np.float32), np.full(13, -2.0, dtype=np.float32)]
print("saving", flush=True)
i = 0
while True:
    korvel.set_weights(model, values[i % 2])
    korvel.save(model, sys.argv[1])
    i += 1
"""


@pytest.mark.slow
@pytest.mark.skipif(os.name != "posix", reason="kills the child with SIGKILL")
def test_a_save_killed_at_any_moment_leaves_one_whole_checkpoint(tmp_path):
    _, path = checkpoint(tmp_path, 1.5)
    rng = random.Random(7)
    for _ in range(15):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SAVING_FOREVER), str(path)],
                                 stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"saving\n"
        time.sleep(rng.uniform(0.0, 0.05))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        assert loaded(path) in ([1.5] * 13, [-2.0] * 13)
    assert [name for name in os.listdir(tmp_path) if name != "w.npz" and not name.endswith(".tmp")] == []


@pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")
def test_the_replaced_file_keeps_its_permissions(tmp_path):
    model, path = checkpoint(tmp_path, 1.5)
    os.chmod(path, 0o640)
    korvel.save(model, path)
    assert os.stat(path).st_mode & 0o777 == 0o640
    umask = os.umask(0o022)
    try:
        korvel.save(model, tmp_path / "new.npz")
    finally:
        os.umask(umask)
    assert os.stat(tmp_path / "new.npz").st_mode & 0o777 == 0o644


@pytest.mark.skipif(os.name != "posix", reason="symbolic links")
def test_a_link_is_saved_through(tmp_path):
    model, path = checkpoint(tmp_path, 1.5)
    link = tmp_path / "latest.npz"
    link.symlink_to(path)
    korvel.set_weights(model, np.full(13, 3.0, dtype=np.float32))
    korvel.save(model, link)
    assert link.is_symlink() and loaded(path) == [3.0] * 13


@pytest.mark.parametrize("path", [1, 0, b"w.npz", None], ids=["fd 1", "fd 0", "bytes", "None"])
@pytest.mark.parametrize("function", ["save", "load"])
def test_a_path_is_a_str_or_a_path_like(function, path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=f"{function} takes the path as a str or an os.PathLike"):
        getattr(korvel, function)(MLP(2, [3, 1]), path)
    assert os.listdir(tmp_path) == []
