"""The module's entry, status codes and logging functions as Python sees them."""

import datetime
import glob
import os
import shutil
import subprocess
import sys

import pytest

import _C_kelvora as kv


def test_error_code_members_and_texts():
    members = kv.ErrorCode.__members__
    assert len(members) == 38
    assert [m.value for m in members.values()] == list(range(38))
    assert kv.ErrorCode.__doc__.startswith("the error code mostly function return")
    cases = {
        kv.ErrorCode.Ok: "Ok",
        kv.ErrorCode.UnsupportedNeightborFiltertype: " UnsupportedNeighborFilterType",
        kv.ErrorCode.InvalidMatChannel: "InvalidMatChannle",
        kv.ErrorCode.TaskIsCancelled: "TaskIsCancled",
        kv.ErrorCode.InvalidDtype: "nvalidDtype",
        kv.ErrorCode.ConvertNumpyError: "ConvertNumpyError",
        kv.ErrorCode.RuntimeError: "RuntimeError",
        kv.ErrorCode(38): "InvalidErrorCode",
        kv.ErrorCode(2**32 - 1): "InvalidErrorCode",
    }
    for code, text in cases.items():
        assert kv.get_error_msg(code) == text
        assert kv.get_error_msg(err=code) == text


def test_error_code_is_a_scoped_unsigned_enumeration():
    assert kv.ErrorCode(37) == kv.ErrorCode.RuntimeError
    assert int(kv.ErrorCode.InvalidRankFilterRandius) == 8
    assert kv.ErrorCode.Ok != 0
    assert kv.ErrorCode(2**32 - 1).name == "???"
    with pytest.raises(TypeError):
        kv.ErrorCode(-1)
    with pytest.raises(TypeError):
        kv.ErrorCode.Ok < kv.ErrorCode.Unknown
    with pytest.raises(TypeError):
        kv.get_error_msg(0)
    assert not hasattr(kv, "Ok")


def test_native_exception_becomes_runtime_error():
    with pytest.raises(RuntimeError, match=r"^test for runtime error!$"):
        kv.test_throw_exception()
    assert kv.get_error_msg(kv.ErrorCode.Ok) == "Ok"  # still usable


def test_fallback_string_accepts_text_and_bytes():
    for value in ("text", b"bytes", bytearray(b"array")):
        kv.FallbackString(value)
    with pytest.raises(TypeError):
        kv.FallbackString(3)


@pytest.fixture
def restore_logger():
    yield
    assert kv.set_logger(True, False, "")


def test_set_logger_outputs(tmp_path, restore_logger):
    assert kv.set_logger(True, False, "") is True
    assert kv.set_logger(output_2_terminal=False, output_2_file=False, log_file="") is True
    kv.flush_logger()

    missing = tmp_path / "no" / "such" / "dir" / "run.log"
    assert kv.set_logger(False, True, str(missing)) is False
    assert not (tmp_path / "no").exists()

    assert kv.set_logger(False, True, str(tmp_path / "run.log"), max_keep_days=2) is True
    today = datetime.date.today()
    daily = tmp_path / "run_{:04d}-{:02d}-{:02d}.log".format(today.year, today.month, today.day)
    assert daily.exists()

    blocker = tmp_path / "plain_file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError):
        kv.set_logger(False, True, str(blocker / "run.log"))
    with pytest.raises(TypeError):
        kv.set_logger(True, False, 3)
    with pytest.raises(TypeError):
        kv.set_logger(True, False, "", 1.5)


def _other_interpreters():
    """Interpreters on this machine of another version than the running one, newest first."""
    candidates = set(glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3")))
    for name in ("python3", "python3.8", "python3.11", "python3.12"):
        found = shutil.which(name)
        if found:
            candidates.add(found)
    found = {}
    for exe in candidates:
        try:
            out = subprocess.run(
                [exe, "-c", "import sys; print('%d %d' % sys.version_info[:2])"],
                capture_output=True, text=True, timeout=30, check=True,
            ).stdout.split()
        except (OSError, subprocess.SubprocessError):
            continue
        version = tuple(int(v) for v in out)
        if version[0] == 3 and version != tuple(sys.version_info[:2]):
            found.setdefault(version, exe)
    return [found[v] for v in sorted(found, reverse=True)]


def test_import_under_another_interpreter_is_refused(tmp_path):
    # A plain .so suffix lets any CPython try to load the file.
    shutil.copy(kv.__file__, tmp_path / "_C_kelvora.so")
    compiled = "{}.{}".format(*sys.version_info[:2])
    expected = (
        "ImportError: Python version mismatch: module was compiled for Python {}, "
        "but the interpreter version is incompatible: ".format(compiled)
    )
    for other in _other_interpreters():
        result = subprocess.run(
            [other, "-c", "import _C_kelvora"],
            cwd=str(tmp_path), capture_output=True, text=True, timeout=60,
        )
        assert result.returncode != 0
        if "undefined symbol" in result.stderr:
            continue  # an older interpreter lacks symbols the module needs: it never loads
        assert expected in result.stderr
        return
    pytest.skip("no interpreter of another version can load the module here")
