"""The model-file loader."""
import gzip
import pickle
import warnings

import pytest


def _write(path, data):
    path.write_bytes(data)
    return str(path)


def test_loads_a_model_file(core, log, tmp_path):
    obj = {"uri": [1, 2, 3], "body": {"x": b"\x00"}}
    fname = _write(tmp_path / "m_rf.ml", gzip.compress(pickle.dumps(obj)))
    assert core.load(fname, log) == obj
    assert log.records == []
    # Files of several gzip members decode as one stream.
    data = pickle.dumps("x" * 1000)
    assert core.load(_write(tmp_path / "two", gzip.compress(data[:10]) + gzip.compress(data[10:])), log) == "x" * 1000


def test_missing_file_and_warning_rule(core, log, tmp_path):
    fname = str(tmp_path / "none.ml")
    assert core.load(fname=fname, log=log) is False
    assert log.records == [("error", f"Could not load file {fname}: not found")]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        core.load(fname, log)
        warnings.warn("hidden", UserWarning)
    assert caught == []


@pytest.mark.parametrize("content, error_start", [
    (None, "[Errno 21] Is a directory"),
    (b"", "Ran out of input"),
    (pickle.dumps({"a": 1}), "Not a gzipped file (b'\\x80\\x04')"),
    (gzip.compress(pickle.dumps(list(range(1000))), mtime=0)[:-20], "Compressed file ended before the end-of-stream marker was reached"),
    ("unknown", "No module named 'no_such_module_here'"),
], ids=["directory", "empty", "not-gzip", "truncated", "unknown-class"])
def test_unreadable_files(core, log, tmp_path, content, error_start):
    path = tmp_path / "bad.ml"
    if content is None:
        path.mkdir()
    elif content == "unknown":
        path.write_bytes(gzip.compress(b"cno_such_module_here\nX\n."))  # names a missing class
    else:
        path.write_bytes(content)
    assert core.load(str(path), log) is False
    (kind, msg), = log.records
    assert kind == "error" and msg.startswith(f"An error occurred while loading file {path}: {error_start}")


def test_py2_byte_strings_stay_bytes(core, log, tmp_path):
    fname = _write(tmp_path / "p2", gzip.compress(b"U\x03abcq\x00."))  # SHORT_BINSTRING
    assert core.load(fname, log) == b"abc"
