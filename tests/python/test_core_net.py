"""Message framing and the bind probe, over real loopback sockets."""
import socket
import threading
import time

import pytest

from support.ports import free_port


def _pair():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    cli = socket.create_connection(srv.getsockname())
    conn, _ = srv.accept()
    srv.close()
    return cli, conn


def _send_segments(cli, segments, close=True, pause=0.05):
    def run():
        for s in segments:
            cli.sendall(s)
            time.sleep(pause)
        if close:
            cli.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=run)
    t.start()
    return t


@pytest.mark.parametrize("segments, close, expected", [
    ([], True, b""),                                              # peer closes at once
    ([b'{"a": 1}'], False, b'{"a": 1}'),                          # one message, peer waits
    ([b'{"a": {"b": 1}', b', "c": 2}'], False, b'{"a": {"b": 1}, "c": 2}'),  # split right after an inner "}"
    ([b'{"s": "}', b'x"}'], False, b'{"s": "}x"}'),               # "}" inside a string at a boundary
    ([b'{"s": "\\"}', b'"}'], False, b'{"s": "\\"}"}'),           # escaped quote before the boundary
    ([b'[{"a": 1}', b"]"], True, b'[{"a": 1}]'),                  # arrays are tracked too
    ([b'{"a": 1}\n', b"tail"], True, b'{"a": 1}\ntail'),          # a line end after "}" does not stop
    ([b"garbage}", b"more}"], False, b"garbage}"),                # not JSON-shaped: stops at "}"
    ([b"no brace"], True, b"no brace"),                           # data then close
])
def test_framing(core, segments, close, expected):
    cli, conn = _pair()
    try:
        t = _send_segments(cli, segments, close)
        conn.settimeout(10)
        assert core.qw_socket_receiver(conn) == expected
        t.join()
    finally:
        cli.close()
        conn.close()


def test_framing_large_message_in_many_chunks(core):
    cli, conn = _pair()
    body = b'{"body": "' + b"x" * 200000 + b'"}'
    try:
        t = _send_segments(cli, [body[i:i + 7000] for i in range(0, len(body), 7000)], close=False, pause=0)
        conn.settimeout(10)
        assert core.qw_socket_receiver(sock=conn) == body
        t.join()
    finally:
        cli.close()
        conn.close()


def test_framing_read_errors_reach_the_caller(core):
    cli, conn = _pair()
    try:
        conn.settimeout(0.2)
        with pytest.raises(socket.timeout):
            core.qw_socket_receiver(conn)
    finally:
        cli.close()
        conn.close()


class _FakeSocket:
    def __init__(self, *chunks):
        self.chunks = list(chunks)

    def recv(self, size):
        return self.chunks.pop(0)


def test_framing_takes_what_bytes_concatenation_takes(core):
    assert core.qw_socket_receiver(_FakeSocket(bytearray(b'{"a": '), memoryview(b"1}"))) == b'{"a": 1}'
    with pytest.raises(TypeError, match="can't concat str to bytes"):
        core.qw_socket_receiver(_FakeSocket(b"{", "text}"))


def test_bind_probe(core, log, drain_events):
    assert core.bind_socket("127.0.0.1", 0, log) is True
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    port = busy.getsockname()[1]
    try:
        assert core.bind_socket(host="127.0.0.1", port=port, log=log) is False
        assert log.messages("error") == [
            f"An error occurred while binding the socket to 127.0.0.1:{port}: [Errno 98] Address already in use"]
        assert drain_events()[-1][2:4] == ["error", "network"]
    finally:
        busy.close()
    # The probe leaves nothing behind: the address is free again.
    p = free_port()
    assert core.bind_socket("127.0.0.1", p, log) is True
    s = socket.socket()
    s.bind(("127.0.0.1", p))
    s.close()


@pytest.mark.parametrize("host", ["::1", "no-such-host.invalid"])
def test_bind_probe_unusable_host(core, log, host):
    assert core.bind_socket(host, 5999, log) is False
    (msg,) = log.messages("error")
    assert msg.startswith(f"An error occurred while binding the socket to {host}:5999: [Errno -")


@pytest.mark.parametrize("host, port, error", [
    ("127.0.0.1", 70000, OverflowError), ("127.0.0.1", -1, OverflowError),
    ("127.0.0.1", "80", TypeError), (1, 80, TypeError),
])
def test_bind_probe_bad_arguments_reach_the_caller(core, log, host, port, error):
    with pytest.raises(error):
        core.bind_socket(host, port, log)
    assert log.records == []
