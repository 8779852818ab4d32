"""The memcached of the GeoIP cache, as the tests reach it: the product's fixed
address 127.0.0.1:11211, shared by every test run on the machine. Tests use
keys of their own and never flush or stop it."""
import shutil
import socket
import subprocess
import time

HOST, PORT = "127.0.0.1", 11211


def running():
    try:
        with socket.create_connection((HOST, PORT), timeout=1):
            return True
    except OSError:
        return False


def ensure_running():
    """Starts a memcached daemon on the fixed address when none answers there.
    It is left running: other test runs may be using it by then."""
    if running():
        return
    exe = shutil.which("memcached")
    if not exe:
        raise RuntimeError("memcached is not installed (scripts/install-deps)")
    # -d detaches it from this run; a second starter racing this one fails to
    # bind and exits, which is fine.
    subprocess.run([exe, "-d", "-l", HOST, "-p", str(PORT), "-U", "0", "-u", "nobody", "-m", "64"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    deadline = time.monotonic() + 10
    while not running():
        if time.monotonic() > deadline:
            raise RuntimeError("memcached did not start on 127.0.0.1:11211")
        time.sleep(0.05)


def _command(line, payload=None, ends=(b"END\r\n", b"STORED\r\n", b"ERROR\r\n")):
    with socket.create_connection((HOST, PORT), timeout=5) as s:
        s.sendall(line + b"\r\n" + (payload + b"\r\n" if payload is not None else b""))
        data = b""
        while not data.endswith(ends):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data


def get(key):
    """The stored bytes of `key`, or None."""
    data = _command(b"get " + key.encode())
    if not data.startswith(b"VALUE "):
        return None
    header, rest = data.split(b"\r\n", 1)
    size = int(header.split()[3])
    return rest[:size]


def set(key, value, exptime=600):
    """Stores bytes (or text) under `key`."""
    if isinstance(value, str):
        value = value.encode()
    assert _command(b"set %s 0 %d %d" % (key.encode(), exptime, len(value)), value) == b"STORED\r\n"


def ttl(key):
    """Seconds left before `key` expires (memcached's meta command), or None."""
    data = _command(b"mg " + key.encode() + b" t", ends=(b"\r\n",))
    parts = data.split()
    for p in parts:
        if p.startswith(b"t") and p[1:].lstrip(b"-").isdigit():
            return int(p[1:])
    return None
