"""A plain-Python model of request normalization, written step by step from
the rules the service follows, with the interpreter's own re, urllib, base64,
codecs, html, json, Unidecode and url-normalize. The tests compare the native
routines with it on many generated inputs; it is deliberately naive (no fast
paths) and deliberately independent of the native code."""
import base64
import codecs
import html
import json
import re
import string
import warnings
from urllib.parse import unquote

from unidecode import unidecode
from url_normalize import url_normalize

B64_ZONES = ["uri", "args", "cookie", "other_headers", "body"]
KV_ZONE = ["args", "cookie", "other_headers", "body"]
PRINTABLE = set(string.printable)
SEPARATORS = {
    "args": ("&", "=", "="),
    "body": ("&", "=", "="),
    "cookie": (";", "=", "="),
    "other_headers": ("\r\n", ":", ": "),
}

DATA_URI = (r"data[\s\+]*:[\s\+]*t[\s\+]*e[\s\+]*x[\s\+]*t[\s\+]*\/[\s\+]*h[\s\+]*t[\s\+]*m[\s\+]*l"
            r"[\s\+]*;[\s\+]*base64[\s\+]*,[\s]*[\w\+\-\/]+=*")
DATA_URI_PAYLOAD = r"data[\s+]*:.*base64[\s+]*,\s*([\w+\-/]+=*)"
B64_CALL = r"base64_decode[\s\+]*\([\s\+]*[\"\'][\w\+\-\/]+=*[\s\+]*[\"\']\)"
B64_CALL_PAYLOAD = r"base64_decode[\s+]*\([\s+]*[\"\']([\w+\-/]+=*)[\s+]*[\"\']\)"


def urldecode_spec_char_replace(data):
    return re.sub(r"%c0%a([0-9a-f])", r"%2\1", data, flags=re.I)


def data_urldecode(data):
    for _ in range(2):
        data = unquote(urldecode_spec_char_replace(data), errors="replace")
    return data


def is_base64(s):
    try:
        if re.match(r"^\d+={,2}$", s):
            return False
        return base64.b64encode(base64.b64decode(s.encode("utf-8"))).decode() == s
    except Exception:
        return False


def is_json(data):
    try:
        v = json.loads(data)
    except Exception:
        return False
    return isinstance(v, dict) or (isinstance(v, list) and all(isinstance(x, dict) for x in v))


def get_keys_values(value, keys, values):
    if isinstance(value, dict):
        for k in sorted(value):
            v = value[k]
            if isinstance(v, (dict, list)):
                get_keys_values(v, keys, values)
            keys.append(k)
            if isinstance(v, list):
                for item in v:
                    if isinstance(item, dict):
                        values.extend(item.values())
                    else:
                        values.append(item)
            elif not isinstance(v, dict):
                values.append(v)
    elif isinstance(value, list):
        for item in value:
            if isinstance(item, (dict, list)):
                get_keys_values(item, keys, values)
    return keys, values


def zone_b64decode_preprocessing(item):
    try:
        for candidate in (item, item + "=", item + "=="):
            if len(item) < 4:
                continue
            decoded = data_urldecode(data_urldecode(candidate))
            if is_base64(decoded):
                text = base64.b64decode(decoded).decode("utf-8")
                return data_urldecode(data_urldecode(text))
        return item
    except Exception:
        return item


def zone_b64decode(data_list):
    for i, item in enumerate(data_list):
        if isinstance(item, str):
            data_list[i] = zone_b64decode_preprocessing(item)
    return data_list


def _words(text):
    return " ".join(zone_b64decode(text.split()))


def _whole(text):
    return " ".join(zone_b64decode([text]))


def _fragments(item, trigger, pattern, payload_pattern):
    if re.search(trigger, item, re.I):
        for frag in re.findall(pattern, item, re.I):
            payload = re.sub(payload_pattern, r"\1", frag, flags=re.I)
            item = item.replace(frag, "".join(zone_b64decode([payload])))
    return item


def clean_item(item, z, boundary):
    item = data_urldecode(item)
    item = data_urldecode(item)
    if z in B64_ZONES:
        item = _fragments(item, r"data[\s+]*:", DATA_URI, DATA_URI_PAYLOAD)
        item = _fragments(item, r"base64_decode[\s+]*\(", B64_CALL, B64_CALL_PAYLOAD)

    def guarded(step):
        nonlocal item
        try:
            item = step(item)
        except Exception:
            pass

    def escapes(s):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return codecs.decode(s.encode("utf-8"), "unicode_escape")

    def translit(s):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return unidecode(s)

    guarded(lambda s: re.sub(r"%(u[\dabcdef]{4})", r"\\\1", s, flags=re.I))
    guarded(lambda s: re.sub(r"u\+0000([\dabcdef]{4})", r"\\u\1", s, flags=re.I))
    guarded(lambda s: re.sub(r"[\u0400-\u04FF]", "", s))
    guarded(lambda s: re.sub(r"(\\[AbBdDfnrsStvWzZ])", r"\\\1", re.sub(r"\\+", r"\\", s)))
    guarded(escapes)
    guarded(lambda s: s.encode("latin-1").decode("utf-8"))
    guarded(translit)
    if "&" in item:
        guarded(html.unescape)
    guarded(translit)
    item = data_urldecode(item)
    guarded(lambda s: "".join(c for c in s if c in PRINTABLE))
    if z != "body" or not boundary:
        item = item.replace("\n", " ")
        item = re.sub(r"\s+", " ", item)
    item = re.sub(r"^(\s*|-)$", "", item, flags=re.I)
    return item.strip()


def req_data_normalization(z, data, boundary):
    data_list = []
    flag = False
    if z == "url":
        z = "uri"
    if z == "uri":
        try:
            data = url_normalize(data)
            data = data_urldecode(data)
            data = data_urldecode(data)
        except Exception:
            pass
        segments = zone_b64decode(data.split("/"))
        joined = "/".join(segments)
        if data.endswith("/") and not joined.endswith("/"):
            joined += "/"
        data_list = [joined]
    if z == "body" and is_json(data):
        try:
            keys, values = get_keys_values(json.loads(data), [], [])
            sequence = list(dict.fromkeys(keys)) + values
            flag = True
            processed = []
            for e in sequence:
                v = e if isinstance(e, str) else str(e)
                v = re.sub(r"\s+", " ", v.replace("\r\n", " "))
                try:
                    vp = data_urldecode(v)
                    if is_base64(vp):
                        vp = base64.b64decode(vp).decode("utf-8")
                    elif is_base64(vp + "=="):
                        vp = base64.b64decode(vp + "==").decode("utf-8")
                except Exception:
                    vp = v
                processed.append(vp)
            data_list = list(processed)
        except Exception:
            pass
    if z in KV_ZONE and not flag:
        delimiter, kv, joiner = SEPARATORS[z]
        pieces = list(dict.fromkeys(p for p in data.split(delimiter) if p))
        data_list = pieces
        processed = []
        for piece in pieces:
            if is_base64(piece):
                processed.append(zone_b64decode_preprocessing(piece))
            elif kv in piece:
                key, value = (x.strip() for x in piece.split(kv, 1))
                decode = _words if z == "other_headers" else _whole
                if not value:
                    processed.append(decode(key))
                elif len(value) > 3:
                    processed.append(key + joiner + decode(value))
                else:
                    processed.append(key + joiner + value)
            else:
                stripped = piece.strip()
                if len(stripped) > 3:
                    stripped = _whole(stripped)
                processed.append(stripped)
        if processed:
            data_list = list(processed)
        if not data_list and len(data) > 3:
            joined = "".join(zone_b64decode([data]))
            if joined:
                data = joined
    if not data_list:
        data_list = [data]
    res = [c for c in (clean_item(item, z, boundary) for item in data_list) if c]
    return "\r\n".join(sorted(set(res), key=lambda s: (s.lower(), s)))


def get_boundary_data(data, boundary):
    if not boundary:
        return data
    delim = "--" + boundary
    text = data.replace(delim + "--", "")
    parts = [p.strip() for p in text.split(delim) if not re.match("^\r\n$", p)]
    if not parts:
        return text
    return [p for p in parts if p]


def ai_data_normalization(data_list, z):
    for i, v in enumerate(data_list):
        if v.isdigit():
            continue
        if z in ("args", "body"):
            data_list[i] = re.sub(r"\s+", " ", v.replace("+", " "))
    return data_list
