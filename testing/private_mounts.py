"""Private folders inside testing/nsrun's namespace that never hide the checkout or the build.

Every helper here that mounts first checks that it runs in a namespace of the test's own and
otherwise refuses with one line (require_own_namespace): a test file started by hand outside
testing/nsrun leaves the machine as it was.

A tmpfs over a fixed folder such as /var gives a program its own place to write, but would hide a
checkout, a build folder or a Python module that lies below it (a CI workspace under /var/lib, a
clone under /var/tmp). private_tmpfs binds each such path back in at the same place, so tests pass
wherever the checkout lies.
"""
import os
import socket
import subprocess
import sys
import tempfile


# testing/nsrun records the mount namespace it made here; a helper that makes one itself
# (wpa_ctrl_emulator.private_run) records its own. Inherited by a process in another namespace (a
# shell left behind, a namespace made by other means) the record names a namespace that is not its
# own, so it is refused there too.
NAMESPACE_MARK = "NSRUN_MOUNT_NS"

REFUSAL = "run this test through testing/nsrun or ctest"


def _mount_namespace():
    return os.readlink("/proc/self/ns/mnt")


def in_own_namespace():
    """True inside a mount namespace the test's runner made (testing/nsrun, or a helper that
    recorded its own), with loopback as the only interface and /tmp a fresh tmpfs."""
    if os.environ.get(NAMESPACE_MARK) != _mount_namespace():
        return False
    names = [name for _, name in socket.if_nameindex()]
    with open("/proc/self/mountinfo") as f:
        tmp_is_tmpfs = any(l.split()[4] == "/tmp" and " - tmpfs " in l for l in f)
    return names == ["lo"] and tmp_is_tmpfs


def mark_own_namespace():
    """Records the mount namespace this process has just made for itself (and its children)."""
    os.environ[NAMESPACE_MARK] = _mount_namespace()


class OutsideOwnNamespace(RuntimeError):
    pass


def require_own_namespace(what):
    """Refuses `what` (a mount, bind or other change of a machine folder) outside a namespace of
    the test's own, with one line: under pytest the run ends there; elsewhere it raises."""
    if in_own_namespace():
        return
    line = f"{what}: refused, not in a mount namespace of the test's own; {REFUSAL}"
    if os.environ.get("PYTEST_CURRENT_TEST") and "pytest" in sys.modules:
        import pytest
        pytest.exit(line, returncode=2)
    raise OutsideOwnNamespace(line)


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


def _below(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def _paths_in_use():
    """The checkout, the build, the current directory, the log folder of the programs and every
    module folder in use."""
    testing = os.path.dirname(os.path.realpath(__file__))
    paths = [os.path.dirname(testing), os.getcwd()]
    if os.environ.get("BIN_DIR"):
        # The build whole: its programs link the core libraries in lib/ beside bin/.
        paths.append(os.environ["BIN_DIR"])
        if os.path.isdir(os.path.join(os.environ["BIN_DIR"], "..", "lib")):
            paths.append(os.path.join(os.environ["BIN_DIR"], ".."))
    if os.environ.get("PROGRAM_LOG_DIR"):
        paths.append(os.environ["PROGRAM_LOG_DIR"])
    paths += [p for p in sys.path if p]
    return {os.path.realpath(p) for p in paths if os.path.isdir(p)}


def private_tmpfs(top, keep=(), size=None):
    """Mounts a fresh tmpfs over `top` (in this namespace only) and binds back every path in use
    (and every path of `keep`) that lay below it, at the same place. `size` (mount's size=, such as
    "16m") bounds it, so a test can fill it."""
    require_own_namespace(f"private_tmpfs({top})")
    top = os.path.realpath(top)
    wanted = sorted(p for p in _paths_in_use() | {os.path.realpath(k) for k in keep} if _below(p, top))
    # Outermost paths only: a bind of a folder brings what lies below it along.
    outer = [p for i, p in enumerate(wanted) if not any(_below(p, q) for q in wanted[:i])]
    if top in outer:
        raise RuntimeError(f"{top} itself is in use ({', '.join(outer)}); a tmpfs over it would hide it")
    real = None
    if outer:
        real = tempfile.mkdtemp(prefix="real", dir="/tmp")
        _mount("--rbind", top, real)
    _mount("-t", "tmpfs", "-o", "mode=0755" + (",size=" + size if size else ""), "tmpfs", top)
    for p in outer:
        os.makedirs(p, exist_ok=True)
        _mount("--rbind", real + p[len(top):], p)


def open_to_other_users():
    """Lets another user reach the checkout, the build and the modules in use, in this namespace
    only, so a test can run a program as another user wherever the build lies. A folder above them
    that others may not enter (a home folder of mode 0700) gets a fresh tmpfs, whose folders others
    may enter, with only those paths bound back in; the machine's folders keep their modes."""
    require_own_namespace("open_to_other_users()")
    closed = set()
    for path in _paths_in_use():
        parts = path.strip("/").split("/")
        for i in range(1, len(parts)):
            folder = "/" + "/".join(parts[:i])
            if not os.stat(folder).st_mode & 0o001:
                closed.add(folder)
                break
    for folder in sorted(closed):
        if not any(_below(folder, other) for other in closed if other != folder):
            private_tmpfs(folder)


def bind_file(source, target):
    """Puts the file `source` at `target` (which must exist) in this namespace only."""
    require_own_namespace(f"bind_file({target})")
    _mount("--bind", source, target)


def own_dev_entries(files):
    """Gives each /dev/NAME in `files` (a dict NAME -> source path of this namespace's own, such as
    a bound socket or a plain file) the source's inode, in this namespace only.

    Where every name exists already, each source is bound over its entry and /dev itself is left
    alone. Where one is missing (many containers have no /dev/log), /dev is rebuilt as a tmpfs
    holding every entry of the machine's /dev bound back in (its sub-mounts included), plus the
    sources, so nothing below /dev is hidden."""
    require_own_namespace("own_dev_entries(" + ", ".join("/dev/" + n for n in files) + ")")
    if all(os.path.lexists("/dev/" + name) for name in files):
        for name, source in files.items():
            bind_file(source, os.path.realpath("/dev/" + name))
        return
    real = tempfile.mkdtemp(prefix="realdev", dir="/tmp")
    _mount("--rbind", "/dev", real)
    _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev")
    for name in os.listdir(real):
        if name in files:
            continue
        src, dst = os.path.join(real, name), "/dev/" + name
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
            continue
        if os.path.isdir(src):
            os.mkdir(dst)
        else:
            open(dst, "w").close()
        _mount("--rbind", src, dst)
    for name, source in files.items():
        open("/dev/" + name, "w").close()
        bind_file(source, "/dev/" + name)


class FullDisk:
    """Fills the file system that holds `folder` (a small private_tmpfs of the test's own) to its
    last byte with one filler file, and frees it again: `with FullDisk(folder): ...`, or fill()
    and free() at the moments a scenario chooses."""

    def __init__(self, folder, name=".filler"):
        self.path = os.path.join(folder, name)

    def fill(self):
        with open(self.path, "wb", buffering=0) as f:
            for chunk in (1 << 20, 4096, 1):
                try:
                    while True:
                        f.write(bytes(chunk))
                except OSError:
                    pass
        return self

    def free(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def __enter__(self):
        return self.fill()

    def __exit__(self, *exc):
        self.free()
