"""The memory guard, reading a memory file the test controls and restarting
through a fake service manager."""
import os

import pytest


@pytest.fixture
def meminfo(core, tmp_path):
    path = tmp_path / "meminfo"
    old = core.settings.meminfo_file
    core.settings.meminfo_file = str(path)

    def set_mb(mb, extra_bytes=0):
        kb = (mb * 1048576 + extra_bytes) // 1024
        path.write_text(f"MemTotal:       99999999 kB\nMemAvailable:   {kb} kB\n")

    yield set_mb
    core.settings.meminfo_file = old


def test_reading(core, log, meminfo):
    meminfo(2048)
    assert core.get_available_memory(log) == 2048
    meminfo(1023, extra_bytes=1048576 - 1024)  # one kB short of 1024 MB
    assert core.get_available_memory(log) == 1023


def test_failed_reading(core, log, tmp_path):
    old = core.settings.meminfo_file
    core.settings.meminfo_file = str(tmp_path / "missing")
    try:
        assert core.get_available_memory(log=log) == -1
    finally:
        core.settings.meminfo_file = old
    (msg,) = log.messages("error")
    assert msg.startswith("An error occurred while receiving available memory information: [Errno 2]")
    assert msg.endswith(" ()")


@pytest.mark.parametrize("minimum, mb, result", [(1024, 1025, 1025), (256, 300, 300), (2048, 2049, 2049)])
def test_enough_memory_answers_at_once(core, log, meminfo, minimum, mb, result):
    meminfo(mb)
    assert core.check_available_memory(minimum, "r1", log) == result
    assert log.records == []


def test_short_of_memory_is_interrupted(core, log, meminfo):
    meminfo(800)
    assert core.check_available_memory(1024, "r1", log) is False
    assert log.records == [("error", "Not enough available memory (800 MB) to process request r1, interrupted")]


def test_waits_then_gives_up(core, log, meminfo, fast_waits):
    meminfo(1024)
    assert core.check_available_memory(min_mem_available=1024, request_id="r2", log=log) is False
    waiting = "Not enough available memory (1024 MB) to process request r2, waiting"
    assert log.records == [("warning", waiting)] * 5 + [
        ("error", "Not enough available memory (1024 MB) to process request r2, interrupted")]


def test_critical_memory_restarts_the_service(core, log, meminfo, fast_waits, monkeypatch, tmp_path):
    calls = tmp_path / "calls"
    service = tmp_path / "service"
    # The command must not inherit the service's descriptors, even inheritable ones.
    read_end, write_end = os.pipe()
    os.set_inheritable(write_end, True)
    service.write_text(f'#!/bin/sh\necho "$@" >> {calls}\n'
                       f'[ -e /proc/$$/fd/{write_end} ] && echo "inherited" >> {calls}\n')
    service.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:/usr/bin:/bin")
    meminfo(400)
    try:
        assert core.check_available_memory(1024, "r4", log) is False
    finally:
        os.close(read_end)
        os.close(write_end)
    assert calls.read_text().splitlines() == ["orv_main restart"] * 5
    fatal = ("error", "Not enough available memory (400 MB) to process request r4")
    line = ("info", "Quelvar AI ML will be restarted")
    assert log.records == [fatal, line] * 5 + [
        ("error", "Not enough available memory (400 MB) to process request r4, interrupted")]


def test_missing_service_manager(core, log, meminfo, fast_waits, monkeypatch, tmp_path):
    meminfo(100)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert core.check_available_memory(1024, "r5", log) is False
    assert log.records[-1] == ("error", "An error occurred in check_available_memory: "
                                        "[Errno 2] No such file or directory: 'service'")
    assert len(log.records) == 3


def test_bad_minimum_is_reported(core, log):
    assert core.check_available_memory("lots", "r6", log) is False
    assert log.messages("error") == [
        "An error occurred in check_available_memory: '>' not supported between instances of 'int' and 'str'"]
