"""The ctypes declarations against what the C compiler makes of the header."""

import ctypes
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import LAYOUT_PROGRAM, REPOSITORY, WORK
from qelva import lib, virtual

HEADER_FOLDER = os.path.join(REPOSITORY, "lib", "qelva", "include")
VIRTUAL_HEADER_FOLDER = os.path.join(REPOSITORY, "plugins", "virtual", "include")
EXPORTS = os.path.join(REPOSITORY, "lib", "qelva", "handles", "exports.txt")


def _layout_program():
    """The layout program built by CMake, or one compiled here from its source."""
    if LAYOUT_PROGRAM and os.path.exists(LAYOUT_PROGRAM):
        return LAYOUT_PROGRAM
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no layout program built and no C compiler to build one")
    source = os.path.join(REPOSITORY, "python", "layout", "qelva_layout.c")
    output = os.path.join(WORK, "qelva_layout")
    command = [compiler, "-std=c99", "-I", HEADER_FOLDER, source, "-o", output]
    if os.path.exists(os.path.join(VIRTUAL_HEADER_FOLDER, "qelva_virtual.h")):
        command[2:2] = ["-DQELVA_LAYOUT_VIRTUAL", "-I", VIRTUAL_HEADER_FOLDER]
    command += ["-L", os.path.dirname(os.environ["QELVA_LIBRARY"]), "-lqelva"]
    subprocess.run(command, check=True)
    return output


@pytest.fixture(scope="module")
def layout():
    """{kind: {name: values}} of every line the program printed."""
    environment = dict(os.environ)
    library_folder = os.path.dirname(os.environ["QELVA_LIBRARY"])
    environment["LD_LIBRARY_PATH"] = library_folder + os.pathsep + environment.get("LD_LIBRARY_PATH", "")
    text = subprocess.run(
        [_layout_program()], check=True, capture_output=True, text=True, env=environment
    ).stdout
    facts = {}
    for line in text.splitlines():
        kind, name, *values = line.split()
        facts.setdefault(kind, {})[name] = [int(v, 0) if v[0].isdigit() else v for v in values]
    return facts




def test_pointer_width_is_this_interpreters(layout):
    assert layout["pointer"] == {str(ctypes.sizeof(ctypes.c_void_p)): []}


@pytest.mark.parametrize("record", lib.RECORDS, ids=lambda r: r.__name__)
def test_record_size_and_every_field(layout, record):
    assert layout["size"][record.__name__] == [ctypes.sizeof(record)]
    c_fields = {name.split(".", 1)[1]: value for name, value in layout["offset"].items() if name.startswith(record.__name__ + ".")}
    python_fields = {
        name: [getattr(record, name).offset, getattr(record, name).size] for name, _ in [f[:2] for f in record._fields_]
    }
    assert python_fields == c_fields


def test_virtual_bus_records_when_the_header_is_there(layout):
    if "QelvaVirtualStats" not in layout["size"]:
        # Until the plug-in's header is in the tree, the sizes its contract fixes.
        assert ctypes.sizeof(virtual.QelvaVirtualInject) == 16
        assert ctypes.sizeof(virtual.QelvaVirtualStats) == 64
        assert virtual.QelvaVirtualStats.clockUs.offset == 48
        return
    for record in virtual.RECORDS:
        assert layout["size"][record.__name__] == [ctypes.sizeof(record)]
        for name, _ in record._fields_:
            field = getattr(record, name)
            assert layout["offset"][f"{record.__name__}.{name}"] == [field.offset, field.size]
    for name in virtual.CONSTANT_NAMES:
        assert layout["constant"][name] == [getattr(virtual, name)], name


def test_every_constant_of_the_header(layout):
    catalogue = {name for name, _, _ in lib.RESULT_CATALOGUE}
    ours = {name: getattr(lib, name) for name in lib.CONSTANT_NAMES if name not in catalogue}
    theirs = {name: value[0] for name, value in layout["constant"].items() if not name.startswith("QELVA_VIRTUAL_")}
    assert ours == theirs


def test_every_define_of_the_header_is_declared():
    # A constant added to the header without its Python twin fails here.
    with open(os.path.join(HEADER_FOLDER, "qelva.h")) as header:
        defined = set(re.findall(r"^#define ([A-Z][A-Z0-9_]+) +\(?[0-9]", header.read(), re.M))
    assert defined == set(lib.CONSTANT_NAMES) - {name for name, _, _ in lib.RESULT_CATALOGUE}


def test_result_catalogue_in_order(layout):
    assert list(layout["result"]) == [name for name, _, _ in lib.RESULT_CATALOGUE]
    assert {name: value[0] for name, value in layout["result"].items()} == {
        name: code for name, code, _ in lib.RESULT_CATALOGUE
    }


def test_catalogue_texts_are_the_librarys():
    from qelva import error_name, error_text

    for name, code, text in lib.RESULT_CATALOGUE[:-1]:
        assert (error_name(code), error_text(code)) == (name, text)


def test_thirty_two_functions_with_their_argument_counts(layout):
    with open(EXPORTS) as exports:
        rows = [line.split() for line in exports if line[:1].isalpha()]
    # exports.txt gives the argument bytes of the 32-bit build: 4 per argument.
    assert [(name, int(size) // 4) for name, size in rows] == [(name, len(args)) for name, _, args in lib.FUNCTIONS]
    assert list(layout["function"]) == [name for name, _, _ in lib.FUNCTIONS]
    library = lib.load()
    for name, restype, argtypes in lib.FUNCTIONS:
        function = getattr(library, name)
        assert function.restype is restype and tuple(function.argtypes) == argtypes


def test_library_lookup_order(monkeypatch, tmp_path):
    monkeypatch.setenv("QELVA_LIBRARY", "/nonexistent/libqelva.so")
    candidates = lib.library_candidates()
    assert candidates[0] == "/nonexistent/libqelva.so"
    assert candidates[-1] == lib.LIBRARY_FILE
    monkeypatch.setattr(lib, "_loaded", None)
    with pytest.raises(OSError, match="/nonexistent/libqelva.so"):
        lib.load()


@pytest.mark.skipif(os.name != "posix" or not lib.LIBRARY_FILE.endswith(".so"), reason="the soname is ELF's")
@pytest.mark.parametrize("present", [("libqelva.so.5",), ("libqelva.so",), ("libqelva.so.5", "libqelva.so")])
def test_the_system_loader_finds_the_soname_first(tmp_path, child_environment, present):
    # A runtime package installs only libqelva.so.5; a development setup may have only the link.
    real = os.path.realpath(os.environ["QELVA_LIBRARY"])
    for name in present:
        os.symlink(real, tmp_path / name)
    environment = dict(child_environment, LD_LIBRARY_PATH=str(tmp_path))
    environment.pop("QELVA_LIBRARY")
    program = "from qelva import lib; print(lib.load()._name); print(lib.library_candidates()[-2:])"
    done = subprocess.run([sys.executable, "-c", program], env=environment, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    loaded, candidates = done.stdout.splitlines()
    assert loaded == present[0]
    assert candidates == "['libqelva.so.5', 'libqelva.so']"


COMMAND_SOURCE = os.path.join(REPOSITORY, "lib", "qelva", "device", "control_commands.cpp")

# What the caller's memory holds for each form of the library's command table:
# (input, output) bytes from the row's lengths, or fixed for the special forms.
_CALLER_BYTES = {
    "none": lambda i, o: (0, 0),
    "in": lambda i, o: (i, 0),
    "out": lambda i, o: (0, o),
    "inOut": lambda i, o: (i, o),
    "maskFirst": lambda i, o: (4, 0),  # the library builds the 8-byte record from one 32-bit value
    "maskSecond": lambda i, o: (4, 0),
    "splitHalves": lambda i, o: (4, 0),
    "outOrNone": lambda i, o: (0, o),
    "deviceHandle": lambda i, o: (0, 4),  # the device handle stored as a 32-bit value
    "infoRecord": lambda i, o: (i, o),
}


def test_the_command_table_is_the_librarys():
    with open(COMMAND_SOURCE) as source:
        rows = re.findall(r"\{(0x[0-9A-Fa-f]+|\d+), (?:0x[0-9A-Fa-f]+|0), Form::(\w+), (\d+), (\d+),", source.read())
    assert len(rows) > 50
    library = {int(number, 0): _CALLER_BYTES[form](int(i), int(o)) for number, form, i, o in rows}
    assert lib.COMMAND_TABLE == library
    nulls = {int(number, 0) for number, form, _, _ in rows if form == "outOrNone"}
    assert lib.COMMANDS_NULL_ALLOWED == nulls
