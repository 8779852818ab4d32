"""The shared installer nginx_save_data and its nginx reload, with the
`service` stand-in on PATH and the files checked on disk."""
import os
import re
import signal
import ssl
import stat
import subprocess
import sys
import time

import pytest

from support import waits

PLAIN_RELOAD = [["nginx-debug", "status"], ["nginx", "reload"]]
DEBUG_RELOAD = [["nginx-debug", "status"], ["nginx-debug", "reload"]]
SAVE_FAILED = "An error occurred while processing data in nginx_save_data: "


def updated(path):
    return f"File {path} has been updated"


def leftovers(*dirs):
    return [os.path.join(d, n) for d in dirs for n in os.listdir(d) if n.endswith(".tmp")]


@pytest.fixture
def service(fake_service):
    """The `service` stand-in with nginx-debug not running (status 3)."""
    fake_service.set_exit(3, "nginx-debug status")
    return fake_service


@pytest.mark.parametrize("kind", ["dyn_db", "cc", "anything else"])
@pytest.mark.parametrize(
    "installed, content, replaced",
    [
        (None, "127.0.0.1\n10.0.0.0/8\n", True),  # new file
        ("same\n", "same\n", False),  # unchanged: no copy, no reload
        (None, "", False),  # empty content and no file: both digests are of empty content
        ("old\n", "", True),  # emptied
        ("old\n", "new é\n", True),  # UTF-8 text
    ],
)
def test_single_file(core, log, service, drain_events, tmp_path, kind, installed, content, replaced):
    target = tmp_path / "wl.db"
    if installed is not None:
        target.write_text(installed)
    assert core.nginx_save_data(kind, None, str(target), content, log) is None
    if replaced:
        assert target.read_bytes() == content.encode()
        assert log.records == [("info", updated(target)), ("info", 'Command "service nginx reload" completed successfully')]
        assert service.calls() == PLAIN_RELOAD
        assert [(e[2], e[3]) for e in drain_events()] == [("info", "os"), ("info", "dyn")]
    else:
        assert target.exists() == (installed is not None)
        assert log.records == [] and service.calls() == []
    assert leftovers(tmp_path) == []


def test_by_name_and_argument_count(core, log, service, tmp_path):
    target = tmp_path / "settings.db"
    core.nginx_save_data(t="dyn_db", fdir=str(tmp_path), fname=str(target), data='{"a": 1}', log=log)
    assert target.read_text() == '{"a": 1}'
    with pytest.raises(TypeError):
        core.nginx_save_data("dyn_db", str(tmp_path), str(target), "x")
    assert target.read_text() == '{"a": 1}'


def test_replacement_is_a_rename_of_a_complete_file(core, log, service, tmp_path):
    target = tmp_path / "bl.db"
    target.write_text("old\n")
    inode = target.stat().st_ino
    reader = open(target)  # a reader that opened the old file keeps reading it whole
    core.nginx_save_data("dyn_db", None, str(target), "new\n", log)
    assert reader.read() == "old\n" and target.read_text() == "new\n"
    assert target.stat().st_ino != inode
    reader.close()


def test_replacement_reaches_the_disk_with_its_directory(service, tmp_path):
    """The staged content is synced before the rename, and the directory
    after it: a power loss cannot bring the old file back once the update
    was logged. Seen from the system calls of a process of its own."""
    target, trace = tmp_path / "wl.db", tmp_path / "trace"
    script = ("import logging, sys, orv_core\n"
              "orv_core.nginx_save_data('dyn_db', None, sys.argv[1], 'new', logging.getLogger('t'))\n")
    subprocess.run(["strace", "-f", "-qq", "--seccomp-bpf", "-o", str(trace),
                    "-e", "trace=openat,fsync,rename,renameat,renameat2",
                    sys.executable, "-c", script, str(target)], check=True, timeout=60)
    assert target.read_text() == "new"
    calls = [" ".join(line.split()[1:]) for line in trace.read_text().splitlines()]  # without the pid
    [renamed] = [i for i, c in enumerate(calls) if re.match(rf'rename(at2?)?\(.*"{target}.tmp", .*"{target}"', c)]
    fds = {c.rsplit("= ", 1)[1]: i for i, c in enumerate(calls)
           if c.startswith("openat(") and f'"{tmp_path}"' in c and "O_DIRECTORY" in c and i > renamed}
    assert any(f"fsync({fd}) = 0" in c for fd, i in fds.items() for c in calls[i:]), calls[renamed:]
    staged = [i for i, c in enumerate(calls) if c.startswith("openat(") and f'"{target}.tmp"' in c]
    assert any(c.startswith("fsync(") for c in calls[staged[0]:renamed])


@pytest.mark.parametrize(
    "data, error",
    [
        (None, "write() argument must be str, not NoneType"),
        (b"bytes", "write() argument must be str, not bytes"),
        ("\ud800", "surrogates not allowed"),
    ],
)
def test_content_that_is_not_text(core, log, service, tmp_path, data, error):
    target = tmp_path / "erl.db"
    target.write_text("kept")
    core.nginx_save_data("dyn_db", None, str(target), data, log)
    [(level, msg)] = log.records
    assert level == "error" and msg.startswith(SAVE_FAILED) and error in msg
    assert target.read_text() == "kept" and leftovers(tmp_path) == [] and service.calls() == []


def test_failure_leaves_the_installed_file(core, log, service, tmp_path):
    # The staging file cannot be created: the directory does not exist.
    missing = tmp_path / "nodir" / "cc.db"
    core.nginx_save_data("cc", None, str(missing), "x", log)
    assert log.records == [
        ("error", SAVE_FAILED + f"[Errno 2] No such file or directory: '{missing}.tmp'")
    ]
    # The target cannot be read (a directory): staged, then discarded.
    log.records.clear()
    target = tmp_path / "openapi.db"
    target.mkdir()
    core.nginx_save_data("dyn_db", None, str(target), "x", log)
    [(level, msg)] = log.records
    assert level == "error" and msg.startswith(SAVE_FAILED) and "Is a directory" in msg
    assert target.is_dir() and leftovers(tmp_path) == [] and service.calls() == []


def test_stale_staging_file_is_replaced(core, log, service, tmp_path):
    target = tmp_path / "wl.db"
    (tmp_path / "wl.db.tmp").write_text("stale leftover of an earlier run")
    core.nginx_save_data("dyn_db", None, str(target), "fresh", log)
    assert target.read_text() == "fresh" and leftovers(tmp_path) == []


# ---- the nginx reload step -------------------------------------------------


def test_reload_of_the_debug_build(core, log, fake_service, tmp_path):
    fake_service.set_exit(0, "nginx-debug status")
    core.nginx_save_data("dyn_db", None, str(tmp_path / "wl.db"), "x", log)
    assert fake_service.calls() == DEBUG_RELOAD
    assert log.messages()[-1] == 'Command "service nginx-debug reload" completed successfully'


def test_reload_that_fails_is_an_error(core, log, service, drain_events, tmp_path):
    service.set_exit(1, "nginx reload")
    core.nginx_save_data("dyn_db", None, str(tmp_path / "wl.db"), "x", log)
    assert log.records[-1] == (
        "error",
        "An error occurred while executing command \"service nginx reload\": "
        "Command '['service', 'nginx', 'reload']' returned non-zero exit status 1.",
    )
    assert not any("completed successfully" in m for m in log.messages())
    assert drain_events()[-1][2:4] == ["error", "dyn"]
    # The file is installed all the same; the same content later does not reload again.
    service.set_exit(0, "nginx reload")
    core.nginx_save_data("dyn_db", None, str(tmp_path / "wl.db"), "x", log)
    assert len(service.calls()) == 2


def test_host_without_service_command(core, log, drain_events, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    core.nginx_save_data("dyn_db", None, str(tmp_path / "wl.db"), "x", log)
    no_service = "[Errno 2] No such file or directory: 'service'"
    assert log.records == [
        ("info", updated(tmp_path / "wl.db")),
        ("error", f"An error occurred while processing nginx-debug service status: {no_service}"),
        ("error", f'An error occurred while executing command "service nginx reload": {no_service}'),
    ]
    assert [e[3] for e in drain_events()] == ["os", "dyn", "dyn"]


def test_reload_whose_exit_status_is_lost_is_an_error(core, log, service, tmp_path):
    """With SIGCHLD ignored the children are reaped unseen and waiting for
    them fails: an unknown outcome is never reported as a success."""
    old = signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    try:
        core.nginx_save_data("dyn_db", None, str(tmp_path / "wl.db"), "x", log)
    finally:
        signal.signal(signal.SIGCHLD, old)
    lost = "[Errno 10] No child processes: 'service'"
    assert log.records == [
        ("info", updated(tmp_path / "wl.db")),
        ("error", f"An error occurred while processing nginx-debug service status: {lost}"),
        ("error", f'An error occurred while executing command "service nginx reload": {lost}'),
    ]


def ended(pid, wait=10.0):
    """True once the process `pid` has ended (gone, or a zombie whose parent
    is not this process), waiting at most `wait` seconds."""
    deadline = waits.deadline(wait)
    while True:
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z" or time.monotonic() > deadline:
            return state == "Z"
        time.sleep(0.02)


def test_reload_that_hangs_is_ended_at_the_time_limit(core, log, service, set_setting, tmp_path):
    service.set_hang("nginx reload")
    # A limit the status query before the reload keeps within on this build.
    limit = round(waits.seconds(2))
    set_setting(command_timeout=limit)
    core.nginx_save_data("dyn_db", None, str(tmp_path / "wl.db"), "x", log)
    assert log.records == [
        ("info", updated(tmp_path / "wl.db")),
        ("error", 'An error occurred while executing command "service nginx reload": '
                  f"Command '['service', 'nginx', 'reload']' timed out after {limit} seconds"),
    ]
    [(command, its_child)] = service.hung()
    assert not os.path.exists(f"/proc/{command}")  # killed and reaped: no zombie stays
    assert ended(its_child)  # killed with the command's process group


# ---- dhparam records ---------------------------------------------------------


def test_dhparam_record(core, log, service, tmp_path):
    dh_dir = tmp_path / "dhparam"
    dh_dir.mkdir()
    record = {"name": "dh", "dhparam": "-----BEGIN DH PARAMETERS-----\n", "other": 1}
    core.nginx_save_data("dhparam", str(dh_dir), "ignored", record, log)
    target = dh_dir / "dh.pem"
    assert target.read_text() == record["dhparam"]
    assert log.messages()[0] == updated(target)
    assert service.calls() == PLAIN_RELOAD and leftovers(dh_dir) == []


@pytest.mark.parametrize(
    "record, error",
    [
        ({"name": "dh"}, "'dhparam'"),
        ({"dhparam": "x"}, "'name'"),
        (["dh", "x"], "list indices must be integers or slices, not str"),
        ({"name": "dh", "dhparam": None}, "record member 'dhparam' must be str, not NoneType"),
        ({"name": 5, "dhparam": "x"}, "record member 'name' must be str, not int"),
    ],
)
def test_dhparam_record_errors(core, log, service, tmp_path, record, error):
    dh_dir = tmp_path / "dhparam"
    dh_dir.mkdir()
    core.nginx_save_data("dhparam", str(dh_dir), None, record, log)
    assert log.records == [("error", SAVE_FAILED + error)]
    assert os.listdir(dh_dir) == [] and service.calls() == []


@pytest.mark.parametrize("kind", ["dhparam", "certificate"])
@pytest.mark.parametrize("name", ["", ".", "..", "/etc/x", "../x", "a/b", "a\0b",
                                  "x\n", "a\rb", "\x1b[31mx", "x\x7f", "x\x85y", "x\x9f",
                                  "x\u2028y", "x\u2029"])
def test_record_names_that_are_not_plain_file_names_are_refused(core, log, service, tmp_path, kind, name):
    top = tmp_path / "ssl"
    inner = top / "a" / "b"
    inner.mkdir(parents=True)
    fdir = str(inner) if kind == "dhparam" else [str(inner), str(inner)]
    record = {"name": name, "dhparam": "x", "certificate": "c", "certificate_key": "k"}
    core.nginx_save_data(kind, fdir, name, record, log)
    [(level, msg)] = log.records
    assert level == "error" and msg.startswith(SAVE_FAILED + "the record's name is not a plain file name: ")
    assert "'k'" not in msg
    assert msg.isprintable()  # one log line, shown as the name's repr
    assert [p for p in top.rglob("*") if p.is_file()] == []
    assert service.calls() == []


# ---- certificate pairs -------------------------------------------------------

CRT = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
KEY = "-----BEGIN PRIVATE KEY-----\nsecret-key-material\n-----END PRIVATE KEY-----\n"


@pytest.fixture
def ssl_dirs(tmp_path):
    crt_dir, key_dir = tmp_path / "certs", tmp_path / "private"
    crt_dir.mkdir()
    key_dir.mkdir(mode=0o700)
    return crt_dir, key_dir


def install_pair(core, log, ssl_dirs, crt=CRT, key=KEY, name="site"):
    record = {"name": name, "certificate": crt, "certificate_key": key}
    core.nginx_save_data("certificate", [str(ssl_dirs[0]), str(ssl_dirs[1])], name, record, log)
    return ssl_dirs[0] / f"{name}.crt", ssl_dirs[1] / f"{name}.key"


def assert_no_key_in(log, key=KEY):
    for m in log.messages():
        assert "secret-key-material" not in m and key not in m


def test_certificate_pair_first_installation(core, log, service, drain_events, ssl_dirs):
    crt, key = install_pair(core, log, ssl_dirs)
    assert crt.read_text() == CRT and key.read_text() == KEY
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert log.messages()[:2] == [updated(crt), updated(key)]
    assert service.calls() == PLAIN_RELOAD  # one reload for the pair
    assert leftovers(*ssl_dirs) == []
    assert_no_key_in(log)
    assert all(KEY not in str(e) for e in drain_events())


def test_certificate_pair_unchanged(core, log, service, ssl_dirs):
    install_pair(core, log, ssl_dirs)
    log.records.clear()
    before = service.calls()
    install_pair(core, log, ssl_dirs)
    assert log.records == [] and service.calls() == before
    assert leftovers(*ssl_dirs) == []  # no staged copy of the key stays behind


@pytest.mark.parametrize(
    "new_crt, new_key",
    [
        (CRT, KEY.replace("secret", "other")),  # only the key changed
        (KEY, CRT),  # certificate and key exchanged: compared in order, so changed
    ],
)
def test_certificate_pair_changed(core, log, service, ssl_dirs, new_crt, new_key):
    install_pair(core, log, ssl_dirs)
    log.records.clear()
    crt, key = install_pair(core, log, ssl_dirs, new_crt, new_key)
    assert crt.read_text() == new_crt and key.read_text() == new_key
    assert log.messages() == [updated(crt), updated(key), 'Command "service nginx reload" completed successfully']
    assert len(service.calls()) == 4


def test_certificate_pair_one_target_deleted(core, log, service, ssl_dirs):
    crt, key = install_pair(core, log, ssl_dirs)
    crt.unlink()
    log.records.clear()
    install_pair(core, log, ssl_dirs)
    assert crt.read_text() == CRT and log.messages()[:2] == [updated(crt), updated(key)]


def test_empty_certificate_pair_installs_nothing(core, log, service, ssl_dirs):
    install_pair(core, log, ssl_dirs, "", "")
    assert log.records == [] and service.calls() == []
    assert os.listdir(ssl_dirs[0]) == [] and os.listdir(ssl_dirs[1]) == []


def test_stale_key_staging_file_does_not_widen_the_key(core, log, service, ssl_dirs):
    stale = ssl_dirs[1] / "site.key.tmp"
    stale.write_text("stale")
    stale.chmod(0o644)
    _, key = install_pair(core, log, ssl_dirs)
    assert stat.S_IMODE(key.stat().st_mode) == 0o600 and not stale.exists()


@pytest.mark.parametrize(
    "record, fdir_count, error",
    [
        ({"name": "site", "certificate": CRT}, 2, "'certificate_key'"),
        ({"name": "site", "certificate_key": KEY}, 2, "'certificate'"),
        ({"name": "site", "certificate": None, "certificate_key": KEY}, 2,
         "record member 'certificate' must be str, not NoneType"),
        ({"name": "site", "certificate": CRT, "certificate_key": KEY}, 1, "list index out of range"),
    ],
)
def test_certificate_record_errors(core, log, service, ssl_dirs, record, fdir_count, error):
    fdir = [str(ssl_dirs[0]), str(ssl_dirs[1])][:fdir_count]
    core.nginx_save_data("certificate", fdir, "site", record, log)
    assert log.records == [("error", SAVE_FAILED + error)]
    assert os.listdir(ssl_dirs[0]) == [] and os.listdir(ssl_dirs[1]) == []
    assert service.calls() == []


def test_certificate_pair_failure_keeps_both_files(core, log, service, ssl_dirs):
    crt, key = install_pair(core, log, ssl_dirs)
    key.unlink()
    key.mkdir()  # the key target cannot be read: nothing of the pair is replaced
    log.records.clear()
    install_pair(core, log, ssl_dirs, CRT.replace("MIIB", "MIIC"), KEY.replace("secret", "other"))
    [(level, msg)] = log.records
    assert level == "error" and msg.startswith(SAVE_FAILED) and "Is a directory" in msg
    assert crt.read_text() == CRT
    assert leftovers(*ssl_dirs) == []
    assert_no_key_in(log)


@pytest.fixture
def immutable():
    """Marks files immutable (chattr +i): even root can then neither rename
    over them nor link them. Undone at the end of the test."""
    marked = set()

    def mark(path, on=True):
        got = subprocess.run(["chattr", "+i" if on else "-i", str(path)], capture_output=True, text=True)
        if got.returncode != 0:
            pytest.skip(f"no immutable attribute on this file system: {got.stderr.strip()}")
        (marked.add if on else marked.discard)(path)

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)])


@pytest.mark.parametrize(
    "fixed, crt_installed, error",
    [
        # the key's rename fails after the certificate's succeeded: the
        # certificate goes back (or away again, when there was none)
        ("key", True, "'{key}.tmp' -> '{key}'"),
        ("key", False, "'{key}.tmp' -> '{key}'"),
        # the certificate cannot be set aside: nothing is replaced
        ("crt", True, "'{crt}' -> '{crt}.old'"),
    ],
)
def test_certificate_pair_that_cannot_be_replaced_whole(core, log, service, ssl_dirs, immutable, fixed,
                                                        crt_installed, error):
    """A pair one of whose files cannot be replaced stays the old pair (or
    none), with only the error logged, at every retry; once it can be
    replaced, the pair goes in with one reload."""
    crt, key = install_pair(core, log, ssl_dirs)
    if not crt_installed:
        crt.unlink()
    immutable(crt if fixed == "crt" else key)
    log.records.clear()
    calls = len(service.calls())
    new_crt, new_key = CRT.replace("MIIB", "MIIC"), KEY.replace("secret", "other")
    for _attempt in range(2):
        install_pair(core, log, ssl_dirs, new_crt, new_key)
        cause = "[Errno 1] Operation not permitted: " + error.format(crt=crt, key=key)
        assert log.records == [("error", SAVE_FAILED + cause)]
        assert (crt.read_text() if crt_installed else crt.exists()) == (CRT if crt_installed else False)
        assert key.read_text() == KEY
        assert sorted(os.listdir(ssl_dirs[0]) + os.listdir(ssl_dirs[1])) == ["site.crt"] * crt_installed + ["site.key"]
        assert len(service.calls()) == calls  # no reload
        log.records.clear()
    immutable(crt if fixed == "crt" else key, on=False)
    install_pair(core, log, ssl_dirs, new_crt, new_key)
    assert crt.read_text() == new_crt and key.read_text() == new_key
    assert log.messages() == [updated(crt), updated(key), 'Command "service nginx reload" completed successfully']
    assert service.calls()[calls:] == PLAIN_RELOAD
    assert sorted(os.listdir(ssl_dirs[0]) + os.listdir(ssl_dirs[1])) == ["site.crt", "site.key"]
    assert stat.S_IMODE(key.stat().st_mode) == 0o600


# ---- with a real nginx ---------------------------------------------------------


def test_real_nginx_takes_installed_files(core, log, fake_service, real_nginx, tmp_path):
    from support.backend import make_self_signed_cert
    from support.nginx import NAME, make_dhparam

    ngx = real_nginx
    pairs = []
    for n in ("a", "b"):
        (tmp_path / n).mkdir()
        crt, key = make_self_signed_cert(str(tmp_path / n))
        pairs.append((open(crt).read(), open(key).read()))
    fdir = [str(ngx.crt_dir), str(ngx.key_dir)]

    def install(crt, key):
        core.nginx_save_data("certificate", fdir, NAME, {"name": NAME, "certificate": crt, "certificate_key": key}, log)

    fake_service.set_exit(3, "nginx-debug status")
    core.nginx_save_data("dhparam", str(ngx.dh_dir), "dh", {"name": "dh", "dhparam": make_dhparam(tmp_path / "dh")}, log)
    install(*pairs[0])
    ngx.start()
    ngx.wait_certificate(pairs[0][0])

    # A new pair: installed, nginx reloaded through `service`, served.
    fake_service.set_run(ngx.reload_argv(), "nginx reload")
    log.records.clear()
    install(*pairs[1])
    assert log.messages() == [updated(ngx.crt), updated(ngx.key),
                              'Command "service nginx reload" completed successfully']
    ngx.wait_certificate(pairs[1][0])

    # A pair nginx rejects (the key does not belong to the certificate): the
    # reload fails and says so; nginx keeps serving what it had.
    log.records.clear()
    install(pairs[0][0], pairs[1][1])
    assert log.records[-1] == (
        "error",
        "An error occurred while executing command \"service nginx reload\": "
        "Command '['service', 'nginx', 'reload']' returned non-zero exit status 1.",
    )
    assert ngx.test_config()[0] != 0
    assert ssl.PEM_cert_to_DER_cert(ngx.served_certificate()) == ssl.PEM_cert_to_DER_cert(pairs[1][0])
    assert leftovers(ngx.crt_dir, ngx.key_dir, ngx.dh_dir) == []
    assert_no_key_in(log, pairs[1][1])
