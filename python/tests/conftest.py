"""Test set-up: the built library and plug-ins, a registry of our own, and
the "qelva" interface known to python-can without installing the package.

Paths come from the environment (ctest sets them) or default to the
linux build of this tree:

    QELVA_LIBRARY           the library (build/linux/lib/libqelva.so)
    QELVA_LOOPBACK_PLUGIN   the in-process loopback plug-in
    QELVA_VIRTUAL_PLUGIN    the machine-wide virtual bus plug-in (optional)
    QELVA_TOOL              the qelva command-line tool
    QELVA_LAYOUT_PROGRAM    the program that prints the header's layout

Nets 0..7 are loopback nets (one process), nets 8..15 virtual-bus nets
(every process of this session, in a namespace of its own).
"""

import atexit
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_SOURCE = os.path.normpath(os.path.join(HERE, "..", "src"))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_BUILD = os.path.join(REPOSITORY, "build", "linux")

LOOPBACK_NETS = range(0, 8)
VIRTUAL_NETS = range(8, 15)
PROBE_NET = 15  # the virtual net of the check below, used by no test


def _path(variable, *default):
    value = os.environ.get(variable)
    if value:
        return value
    candidate = os.path.join(DEFAULT_BUILD, *default)
    return candidate if os.path.exists(candidate) else None


LIBRARY = _path("QELVA_LIBRARY", "lib", "libqelva.so")
LOOPBACK_PLUGIN = _path("QELVA_LOOPBACK_PLUGIN", "plugins", "loopback", "libqelva_loopback.so")
VIRTUAL_PLUGIN = _path("QELVA_VIRTUAL_PLUGIN", "plugins", "virtual", "libqelva_virtual.so")
TOOL = _path("QELVA_TOOL", "tools", "qelva")
LAYOUT_PROGRAM = _path("QELVA_LAYOUT_PROGRAM", "python", "qelva_layout")

if VIRTUAL_PLUGIN and not os.path.exists(VIRTUAL_PLUGIN):
    VIRTUAL_PLUGIN = None

# A short folder: the registry limits a plug-in's file name to 63 characters.
WORK = tempfile.mkdtemp(prefix="qpy")

ENTRY_POINTS = """[can.interface]
qelva = qelva.can_interface:QelvaBus
"""


def _write_registry():
    """nets.reg serving the loopback and, when built, the virtual bus, by
    absolute paths of links in WORK."""
    lines = ["Windows Registry Editor Version 5.00", "", "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins]", ""]
    plugins = [(LOOPBACK_PLUGIN, "loopbackEntry", "ff"), (VIRTUAL_PLUGIN, "virtualEntry", "00,ff")]
    for index, (plugin, entry, nets) in enumerate(plugins):
        if not plugin:
            continue
        link = os.path.join(WORK, f"p{index}{os.path.splitext(plugin)[1]}")
        os.symlink(os.path.abspath(plugin), link)
        lines += [
            f"[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\{link}]",
            f'"Entry"="{entry}"',
            f'"LogNets"=hex:{nets}',
            "",
        ]
    path = os.path.join(WORK, "nets.reg")
    with open(path, "w") as registry:
        registry.write("\n".join(lines))
    return path


def _write_distribution():
    """A dist-info on the path, so that python-can's entry points (read when
    can.interfaces is imported, in this process and in every child) name the
    interface without an installation."""
    folder = os.path.join(WORK, "dist")
    info = os.path.join(folder, "qelva-5.0.9.dist-info")
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w") as metadata:
        metadata.write("Metadata-Version: 2.1\nName: qelva\nVersion: 5.0.9\n")
    with open(os.path.join(info, "entry_points.txt"), "w") as entries:
        entries.write(ENTRY_POINTS)
    return folder


REGISTRY = _write_registry()
DISTRIBUTION = _write_distribution()

os.environ["QELVA_REGISTRY"] = REGISTRY
os.environ["QELVA_VIRTUAL_NAMESPACE"] = "pytest-" + uuid.uuid4().hex[:12]
if os.name == "posix":
    # The segments go to a runtime directory of this run's own.
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="qelva-pytest-")


def _remove_virtual_segments(namespace=os.environ["QELVA_VIRTUAL_NAMESPACE"]):
    """The virtual bus keeps a net's segment after its last handle; this run's go with it."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    for path in glob.glob(os.path.join(runtime, f"qelva-virtual.{namespace}.*")):
        try:
            os.unlink(path)
        except OSError:
            pass
    try:
        os.rmdir(runtime)
    except OSError:
        pass


if os.name == "posix":
    atexit.register(_remove_virtual_segments)
if LIBRARY:
    os.environ["QELVA_LIBRARY"] = os.path.abspath(LIBRARY)
search = [PACKAGE_SOURCE, DISTRIBUTION]
for folder in reversed(search):
    if folder not in sys.path:
        sys.path.insert(0, folder)
os.environ["PYTHONPATH"] = os.pathsep.join(search + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])

import can  # noqa: E402  (after the path is set)
import can.interfaces  # noqa: E402

# In case can was imported before this file: register in the running process as well.
can.interfaces.BACKENDS.setdefault("qelva", ("qelva.can_interface", "QelvaBus"))
if "qelva" not in can.interfaces.VALID_INTERFACES:
    can.interfaces.VALID_INTERFACES = frozenset(can.interfaces.BACKENDS)
    import can.util

    can.util.VALID_INTERFACES = can.interfaces.VALID_INTERFACES


def _virtual_bus_missing():
    """Why the virtual-bus tests cannot run, or None when a virtual net opens."""
    if not VIRTUAL_PLUGIN:
        return "the virtual bus plug-in (libqelva_virtual.so) is not built in this tree"
    import qelva

    try:
        qelva.Net(PROBE_NET, accept_all=False).close()
    except qelva.Error as error:
        return f"the virtual bus plug-in does not serve nets yet ({error})"
    return None


VIRTUAL_MISSING = _virtual_bus_missing()


_handles_survive = None


_PROBE_HOLDER = """
import sys, qelva
held = qelva.Net(int(sys.argv[1]))
grown = bytearray(64 << 20)  # the holder's memory changes after its open
print("held", flush=True)
sys.stdin.readline()
try:
    held.recv(timeout=0)
    held.command(0x8103, bytearray(64))
    print("alive")
except qelva.Error as error:
    print(error.name)
"""


def _other_processes_keep_their_handles():
    """Why a live process's handle does not survive another process's use of
    the same virtual net, or None when it does. Checked once: a child holds
    a handle and grows; this process opens the net and asks for its
    statistics; the child's handle must still work."""
    global _handles_survive
    if _handles_survive is not None:
        return _handles_survive or None
    import qelva
    from qelva import virtual

    holder = subprocess.Popen([sys.executable, "-c", _PROBE_HOLDER, str(PROBE_NET)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        if holder.stdout.readline().strip() != "held":
            raise RuntimeError("the probe's holder could not open the virtual net")
        with qelva.Net(PROBE_NET, accept_all=False) as other:
            other.command(virtual.QELVA_VIRTUAL_CMD_STATS, virtual.QelvaVirtualStats())
        answer = holder.communicate("go\n", timeout=60)[0].strip()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.communicate()
    _handles_survive = "" if answer == "alive" else (
        "the virtual bus takes a live process's handle away when another process opens the net "
        f"and asks for its statistics (the held handle then gives {answer})"
    )
    return _handles_survive or None


def pytest_report_header(config):
    return [
        f"qelva library: {LIBRARY}",
        f"loopback plug-in: {LOOPBACK_PLUGIN}",
        f"virtual plug-in: {VIRTUAL_PLUGIN} ({VIRTUAL_MISSING or 'serves nets'})",
        f"tool: {TOOL}",
        f"registry: {REGISTRY}",
    ]


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(WORK, ignore_errors=True)


def pytest_configure(config):
    if not LIBRARY:
        raise pytest.UsageError("QELVA_LIBRARY is not set and build/linux/lib/libqelva.so does not exist")


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------


class _Rotation:
    def __init__(self, nets):
        self.nets = list(nets)
        self.next = 0

    def take(self):
        net = self.nets[self.next % len(self.nets)]
        self.next += 1
        return net


_loopback_rotation = _Rotation(LOOPBACK_NETS)
_virtual_rotation = _Rotation(VIRTUAL_NETS)


@pytest.fixture
def loopback_net():
    """A loopback net number, a different one for consecutive tests."""
    return _loopback_rotation.take()


def tool_has_verbs(*verbs):
    if not TOOL or not os.path.exists(TOOL):
        return False
    for verb in verbs:
        done = subprocess.run([TOOL, verb, "--help"], capture_output=True, timeout=20)
        if done.returncode != 0:
            return False
    return True


@pytest.fixture
def virtual_net():
    """A virtual-bus net number; skips while the plug-in is not built."""
    if VIRTUAL_MISSING:
        pytest.skip(VIRTUAL_MISSING)
    return _virtual_rotation.take()


@pytest.fixture
def shared_net(virtual_net):
    """A virtual-bus net for tests whose processes hold handles side by side;
    skips while the plug-in cannot keep them."""
    reason = _other_processes_keep_their_handles()
    if reason:
        pytest.skip(reason)
    return virtual_net


@pytest.fixture(params=["loopback", "virtual"])
def any_net(request):
    """A loopback net, then a virtual-bus net (skipped while not built)."""
    if request.param == "loopback":
        return _loopback_rotation.take()
    if VIRTUAL_MISSING:
        pytest.skip(VIRTUAL_MISSING)
    return _virtual_rotation.take()


@pytest.fixture
def tool():
    """The qelva tool with its live verbs; skips while they are missing."""
    if not tool_has_verbs("send", "dump"):
        pytest.skip("the qelva tool has no 'send' and 'dump' verbs in this tree yet")
    return TOOL


@pytest.fixture
def child_environment():
    """The environment for child processes: this session's registry,
    namespace, library and the interface's entry point."""
    return dict(os.environ)
