"""A real nginx (the Debian package) for tests: one master with its own
prefix, pid file and error log under a test directory, serving TLS on a free
loopback port from a configuration that includes the files the service
installs (certificate, key, dhparam file, the vhost piece).

    ngx = Nginx(tmp_path)           # directories and configuration, not started
    ... install ngx.crt / ngx.key / ngx.dhparam ...
    ngx.start()
    fake_service.set_run(ngx.reload_argv(), "nginx reload")
    ngx.wait_certificate(pem)       # the certificate nginx now serves
    ngx.stop()

`reload_argv()` is what the `service nginx reload` stand-in runs: like the
packaged init script, it tests the configuration first and fails (exit 1)
without signalling nginx when the test fails.
"""
from __future__ import annotations

import grp
import shlex
import socket
import ssl
import subprocess
import time
from pathlib import Path

from support import waits
from support.ports import free_port

NAME = "site"  # the record name the configuration refers to


class Nginx:
    def __init__(self, root):
        self.prefix = Path(root) / "nginx"
        self.conf_dir = self.prefix / "conf"
        self.crt_dir = self.conf_dir / "ssl" / "certs"
        self.key_dir = self.conf_dir / "ssl" / "private"
        self.dh_dir = self.conf_dir / "ssl" / "dhparam"
        for d in (self.crt_dir, self.dh_dir, self.prefix / "tmp"):
            d.mkdir(parents=True, exist_ok=True)
        self.key_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.crt = self.crt_dir / f"{NAME}.crt"
        self.key = self.key_dir / f"{NAME}.key"
        self.dhparam = self.dh_dir / "dh.pem"
        self.vhost = self.conf_dir / "vhost.conf"
        self.vhost.write_text("")
        self.conf = self.conf_dir / "nginx.conf"
        self.error_log = self.prefix / "error.log"
        self.port = free_port()
        self.proc = None
        self._write_conf()

    def _write_conf(self):
        p = self.prefix
        # The master runs as root here; its workers take the unprivileged user.
        group = "nogroup" if _group_exists("nogroup") else "nobody"
        temp = "\n".join(f"    {kind}_temp_path {p}/tmp/{kind};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        self.conf.write_text(f"""\
user nobody {group};
worker_processes 1;
pid {p}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log off;
{temp}
    include {self.vhost};
    server {{
        listen 127.0.0.1:{self.port} ssl;
        ssl_certificate {self.crt};
        ssl_certificate_key {self.key};
        ssl_dhparam {self.dhparam};
        location / {{ return 200 "ok\\n"; }}
    }}
}}
""")

    def _args(self):
        return ["nginx", "-p", f"{self.prefix}/", "-c", str(self.conf), "-e", str(self.error_log)]

    def test_config(self):
        """(exit status, output) of `nginx -t` on the configuration."""
        r = subprocess.run(self._args() + ["-t"], capture_output=True, text=True)
        return r.returncode, r.stderr

    def reload_argv(self):
        test = shlex.join(self._args() + ["-t", "-q"])
        reload = shlex.join(self._args() + ["-s", "reload"])
        return ["sh", "-c", f"{test} && {reload}"]

    def start(self, timeout=15.0):
        self.proc = subprocess.Popen(self._args() + ["-g", "daemon off;"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = waits.deadline(timeout)
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx did not start:\n{self.error_log.read_text()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("nginx does not listen")
                time.sleep(0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def served_certificate(self):
        """The PEM text of the certificate nginx presents now."""
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            with ctx.wrap_socket(s) as t:
                return ssl.DER_cert_to_PEM_cert(t.getpeercert(binary_form=True))

    def wait_certificate(self, pem, timeout=15.0):
        """Waits until nginx serves `pem` (a reload takes effect when the new
        workers answer); raises AssertionError after `timeout` seconds."""
        want = ssl.PEM_cert_to_DER_cert(pem)
        deadline = waits.deadline(timeout)
        while True:
            got = ssl.PEM_cert_to_DER_cert(self.served_certificate())
            if got == want:
                return
            if time.monotonic() > deadline:
                raise AssertionError("nginx does not serve the expected certificate")
            time.sleep(0.05)


def _group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def make_dhparam(path):
    """A dhparam file (the RFC 7919 group ffdhe2048: no slow generation)."""
    subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
                    "-out", str(path)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Path(path).read_text()
