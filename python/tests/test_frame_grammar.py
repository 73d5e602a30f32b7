"""Frame.parse against the shared table of frame texts and cansend's verdicts
(tests/data/frame_grammar.tsv, the tool's grammar tests read the same file)."""

import os

import pytest

from conftest import REPOSITORY
from qelva import Frame, frame_text

TABLE = os.path.join(REPOSITORY, "tests", "data", "frame_grammar.tsv")
COLUMNS = ["text", "verdict", "can_id", "len", "dlc", "flags", "data"]


def _rows():
    if not os.path.exists(TABLE):
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"the shared grammar table {TABLE} is absent"))]
    rows = []
    with open(TABLE, encoding="ascii") as table:
        lines = [line.rstrip("\n") for line in table if line.strip() and not line.startswith("#")]
    assert lines[0].split("\t") == COLUMNS
    for line in lines[1:]:
        fields = line.split("\t")
        assert len(fields) == len(COLUMNS), line
        row = dict(zip(COLUMNS, [None if value == "-" else value for value in fields]))
        rows.append(pytest.param(row, id=row["text"][:40]))
    assert len(rows) > 50
    return rows


ROWS = _rows()


@pytest.mark.parametrize("row", ROWS)
def test_the_parser_gives_cansends_verdict(row):
    text = row["text"]
    if row["verdict"] == "refused":
        with pytest.raises(ValueError):
            frame_text.parse_canframe(text)
        return
    parsed = frame_text.parse_canframe(text)
    assert parsed.kind == row["verdict"]
    assert parsed.can_id == int(row["can_id"], 16)
    assert parsed.length == int(row["len"])
    assert parsed.len8_dlc == (None if row["dlc"] is None else int(row["dlc"], 16))
    assert parsed.flags == (None if row["flags"] is None else int(row["flags"], 16))
    if not parsed.can_id & frame_text.CAN_RTR_FLAG:  # a remote frame's bytes, read or not, never go out
        assert parsed.data == bytes.fromhex(row["data"] or "")


def _event_text(text):
    return text[3] != "#" and 0x40000000 <= int(text[:8], 16) <= 0x400000FF


@pytest.mark.parametrize("row", ROWS)
def test_frame_parse_gives_the_frame_of_the_verdict(row):
    text = row["text"]
    if row["verdict"] == "refused":
        with pytest.raises(ValueError):
            Frame.parse(text)
        return
    frame = Frame.parse(text)
    if _event_text(text):  # qelva's extension: event identifiers
        assert frame.is_event and frame.id == int(text[:8], 16)
        assert frame.data == frame_text.parse_canframe(text).data
        return
    can_id = int(row["can_id"], 16)
    three_digits = text[3] == "#"
    # The frame carries what goes on the wire: 3 digits give the low 11 bits.
    wire = can_id & 0xE00007FF if three_digits else can_id
    assert frame.can_id == wire
    assert frame.fd == (row["verdict"] == "fd")
    data = bytes.fromhex(row["data"] or "")
    if frame.fd:
        flags = int(row["flags"], 16)
        assert (frame.brs, frame.esi) == (bool(flags & 1), bool(flags & 2))
        assert frame.data[: len(data)] == data and not any(frame.data[len(data):])  # padded to its code
    elif frame.remote:
        assert frame.data == b"" and frame.dlc == int(row["dlc"] or row["len"], 16)
    else:
        assert frame.data == data and frame.dlc == int(row["dlc"] or row["len"], 16)
    if not frame.error and not (three_digits and can_id > 0x7FF):
        assert Frame.parse(str(frame)) == frame  # the text written reads back as the same frame
