"""The firewall's back end as the running service sees it, scripted on a
support.backend.Backend: the list of ML virtual hosts, the event and nginx
status probes, the dynamic lists and settings, an OpenAPI document, the
exported false-positive data of KT, the KT and event uploads, and the model
exchange with a model pair trained by support.models.

    api = FirewallApi(backend)     # scripts every endpoint on a started Backend
    api.base_url                   # "http://127.0.0.1:PORT/qw-api/", for qwaf.conf
    api.set_hash("dyn_wl", "h2")   # the item changes on the back end
    api.install_models(dir)        # the model pair, as an earlier exchange left it

Run as a program it serves the same on a loopback port, prints the base URL
on its first line and runs until interrupted:

    python tests/support/firewall_api.py
"""
import base64
import gzip
import hashlib
import io
import json
import pickle
import sys
import time
import zipfile
from pathlib import Path

if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from support import openapi_docs
from support.backend import Backend

PREFIX = "/qw-api"
MODEL_NAME = "all"

# The synchronized items of the lists, settings and OpenAPI kinds: the item's
# answer as the back end sends it.
ITEMS = {
    "dyn_wl": "{'status': 'success'}\n192.0.2.10\n192.0.2.11",
    "dyn_bl": "{'status': 'success'}\n198.51.100.66",
    "dyn_erl": "{'status': 'success'}",
    "dyn_settings": "{'status': 'success', 'mode': 'block', 'limit_req': 'qwaf_limit 100'}",
    "openapi_url": json.dumps(["shop.example.test"]),
    "openapi_schemas": openapi_docs.stored_file(openapi_docs.entry("shop.example.test", openapi_docs.petstore())),
}

# One exported false-positive record of KT.
KT_RECORDS = [{"vhost": "shop.example.test", "uri": "", "args": "q=select a chair", "ua": "", "cookie": "",
               "referer": "", "other_headers": "", "body": ""}]


def model_file_bytes(obj):
    """A model file's content: a gzip-compressed pickle (no time stamp, so the
    same maps give the same bytes)."""
    return gzip.compress(pickle.dumps(obj), mtime=0)


def model_pair():
    """{file name: bytes} of the trained pair for the model name "all"."""
    from support.models import trained_maps

    rf, vect = trained_maps()
    return {f"{MODEL_NAME}_rf.ml": model_file_bytes(rf), f"{MODEL_NAME}_vect.ml": model_file_bytes(vect)}


def zip_archive(files):
    """A zip archive (bytes) holding {member name: bytes}."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


def inventory_of(files):
    """The model inventory the service would post for these model files."""
    names = sorted(n[: -len("_rf.ml")] for n in files if n.endswith("_rf.ml"))

    def md5(name):  # every model file whose name begins with the model name
        return hashlib.md5(b"".join(files[f] for f in sorted(files) if f.startswith(name) and f.endswith(".ml")))

    return {n: md5(n).hexdigest() for n in names}


def literal(value):
    """A value in the interpreter's literal syntax, as the back end answers."""
    return repr(value)


class FirewallApi:
    def __init__(self, backend, vhosts=("*",), event_status=True, nginx_status=False, models=None,
                 member_prefix=""):
        """`member_prefix` goes before each member name of the model archive
        ("./" as some archivers write them); the files install without it."""
        self.backend = backend
        self.member_prefix = member_prefix
        self.base_url = backend.url + PREFIX + "/"
        self.hashes = {name: f"{name}-1" for name in ITEMS}
        self.models = model_pair() if models is None else models
        b = backend
        b.script(self.path("get_vhosts_list"),
                 body=literal({"status": "success", "vhosts_list": literal(list(vhosts))}))
        b.script(self.path("get_event_status"), body="is_active" if event_status else "inactive")
        b.script(self.path("nginx/get_status"), body="is_active" if nginx_status else "inactive")
        for name, answer in ITEMS.items():
            self.set_hash(name, self.hashes[name])
            b.script(self.path("get_" + name), body=answer)
        self.set_kt(hash_text="kt-1", records=KT_RECORDS)
        b.script(self.path("set_kt_data_uri"), body="")
        b.script(self.path("set_event"), body={"status": "success"})
        b.script(self.path("get_models_uri"), status=self._models_status, body=self._models_body)

    def path(self, name):
        return f"{PREFIX}/{name}"

    def set_hash(self, name, value):
        self.hashes[name] = value
        self.backend.script(self.path(f"get_{name}_hash"), body=literal({"status": "success", "hash": value}))

    def set_kt(self, hash_text, records):
        # The export in place before the hash that announces it: a service
        # that read the new hash while a large export was being encoded took
        # the old export for the new one and never asked again.
        self.backend.script(self.path("get_kt_data_uri"), body=base64.b64encode(json.dumps(records).encode()))
        self.backend.script(self.path("get_kt_hash_uri"), body=hash_text)

    # The model exchange: the archive (202) until the service posts the
    # inventory of the pair, then "not modified" (304).
    def _has_models(self, request):
        try:
            posted = json.loads(base64.b64decode(request.body))
        except ValueError:
            return False
        return posted == inventory_of(self.models)

    def _models_status(self, request):
        return 304 if self._has_models(request) else 202

    def _models_body(self, request):
        if self._has_models(request):
            return b""
        return base64.b64encode(zip_archive({self.member_prefix + n: d for n, d in self.models.items()}))

    def install_models(self, models_dir):
        """Writes the pair into models_dir, as an earlier exchange would have."""
        Path(models_dir).mkdir(parents=True, exist_ok=True)
        for name, data in self.models.items():
            (Path(models_dir) / name).write_bytes(data)


def main():
    with Backend() as backend:
        api = FirewallApi(backend)
        print(api.base_url, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
