"""Request normalization as the analysis server and worker call it: zone
decoders, the zone normalizer, multipart helpers, model-input cleaning, the
white list, zone labels and the origin record.

The golden tables give, per zone kind, a zone value and the exact text the
models must see, worked out by hand from the normalization rules (the
url-normalize results quoted are that library's own output)."""
import base64
import random
import zlib

import pytest

from support import normalization_reference as ref

CRLF = "\r\n"

# Unidecode warns when it drops a lone surrogate; that is its documented way.
# The unicode_escape codec warns about unknown escapes it keeps.
pytestmark = [pytest.mark.filterwarnings("ignore:Surrogate character"),
              pytest.mark.filterwarnings("ignore:invalid escape sequence")]


def norm(core, log, z, data, boundary="", debug=False):
    return core.req_data_normalization(z, data, boundary, log, debug)


# ---------------------------------------------------------------------------
# Zone value decoders

@pytest.mark.parametrize("field, expected", [
    ("QUJD", "ABC"),
    ("QU\nJ D\u00e9", "ABC"),          # line break, space, non-ASCII skipped
    ("QQ==", "A"),
    ("QR==", "A"),                     # bits after the last full byte dropped
    ("QQ==QUJD", "A"),                 # decoding stops at the pad
    ("QUJ=D", "AB"),
    ("QUJD=QUJD", "ABCABC"),           # a pad after a complete group is skipped
    ("QQ=\n=", "A"),
    ("QUJ-D", "ABC"),                  # URL-safe characters are skipped
    ("/w==", ""),                      # byte FF dropped by the UTF-8 decoding
    ("4oKs4oI=", "\u20ac"),            # E2 82 AC E2 82: the broken tail dropped
    ("", ""),
])
def test_get_dyn_b64_v_decodes_leniently(core, log, field, expected):
    assert core.get_dyn_b64_v({"uri": field}, "uri", "r1", log) == expected
    assert log.records == []


@pytest.mark.parametrize("jdata, why", [
    ({"args": "QQ"}, "Incorrect padding"),
    ({"args": "QQ="}, "Incorrect padding"),
    ({"args": "QUI"}, "Incorrect padding"),
    ({"args": "QQ=A"}, "Incorrect padding"),
    ({"args": "Q"}, "cannot be 1 more than a multiple of 4"),
    ({"args": "QUJDR"}, "cannot be 1 more than a multiple of 4"),
    ({"args": "Q==="}, "cannot be 1 more than a multiple of 4"),
    ({}, "'args'"),
    ({"args": None}, "'NoneType' object has no attribute 'encode'"),
    ({"args": 5}, "'int' object has no attribute 'encode'"),
    ({"args": ["QUJD"]}, "'list' object has no attribute 'encode'"),
    ({"args": "QUJD\ud800"}, "surrogates not allowed"),
])
def test_get_dyn_b64_v_failures_give_empty_text_and_message(core, log, drain_events, jdata, why):
    assert core.get_dyn_b64_v(jdata, "args", "r7", log) == ""
    [(level, msg)] = log.records
    assert level == "error"
    assert msg.startswith("An error occurred while extracting args from request r7: ")
    assert why in msg
    [event] = drain_events()
    assert event[2:4] == ["error", "parsing"] and event[5] == msg


@pytest.mark.parametrize("data, expected", [
    ("%C0%AF%c0%ae", "%2F%2e"),
    ("%C0%Af", "%2f"),
    ("%C0%B0%C0%80%C1%81%C0%AG", "%C0%B0%C0%80%C1%81%C0%AG"),
    ("abc", "abc"),
])
def test_overlong_fix(core, log, data, expected):
    assert core.urldecode_spec_char_replace(data, log) == expected


@pytest.mark.parametrize("data, expected", [
    ("abc+def", "abc+def"),
    ("%41%42", "AB"),
    ("%2541", "A"),
    ("%252541", "%41"),
    ("%C0%AF", "/"),
    ("%c0%ae%c0%ae", ".."),
    ("%C0%A541", "A"),
    ("%25C0%25AF", "/"),
    ("%C0%B0", "\ufffd\ufffd"),
    ("%E2%82%AC", "\u20ac"),
    ("%E2%82", "\ufffd"),
    ("%F0%80%80", "\ufffd" * 3),
    ("%C3\u00e9%A9", "\ufffd\u00e9\ufffd"),  # bytes of two ASCII runs never join
    ("%4", "%4"), ("%zz", "%zz"), ("100%", "100%"),
    ("a\ud800%41", "a\ud800A"),              # a lone surrogate passes through
])
def test_data_urldecode(core, log, data, expected):
    assert core.data_urldecode(data, log) == expected
    assert log.records == []


def test_url_decoders_on_a_value_that_is_not_text(core, log):
    assert core.urldecode_spec_char_replace(5, log) == 5
    assert log.messages() == ["An error occurred while normalizing data from URL-encoded format: "
                              "expected string or bytes-like object, got 'int' (5)"]
    log.records.clear()
    value = [1]
    assert core.data_urldecode(value, log) is value
    assert log.messages() == [
        "An error occurred while normalizing data from URL-encoded format: "
        "expected string or bytes-like object, got 'list' ([1])",
        "An error occurred while decoding data from URL-encoded format: "
        "expected string or bytes-like object, got 'list'"]


@pytest.mark.parametrize("item, expected", [
    ("QUJ", "QUJ"),              # under 4 characters, although "QUJ=" is base64
    ("QUJD", "ABC"),
    ("SGVsbG8", "Hello"),        # second candidate
    ("QUJDRA", "ABCD"),          # third candidate
    ("SGVsbG8%3D", "Hello"),     # URL-decoded first candidate
    ("1234", "1234"),            # digits are never base64
    ("\u0661\u0662\u0663\u0664", "\u0661\u0662\u0663\u0664"),
    ("abcd", "abcd"), ("test", "test"),  # base64 of bytes that are not UTF-8
    ("JTQx", "A"),               # base64 of "%41", URL-decoded after decoding
    ("YWJj%0A", "YWJj%0A"),      # decodes to a text ending in LF: not base64
    ("%41%41", "\x00"),          # third candidate is "AA=="
    ("7aCA", "7aCA"),            # base64 of an encoded surrogate: not UTF-8
])
def test_zone_b64decode_preprocessing(core, log, item, expected):
    assert core.zone_b64decode_preprocessing(item, log) == expected
    assert log.records == []


def test_zone_b64decode_rewrites_the_list_in_place(core, log):
    items = ["SGVsbG8=", 5, "abc", "dGVzdA"]
    assert core.zone_b64decode(items, "args", log) is items
    assert items == ["Hello", 5, "abc", "test"]
    empty = []
    assert core.zone_b64decode(empty, "args", log) is empty and log.records == []
    frozen = ("SGVsbG8=", "abc")
    assert core.zone_b64decode(frozen, "args", log) is frozen
    assert log.messages() == ["An error occurred while updating the value to data decoded in Base64 in "
                              "zone args: 'tuple' object does not support item assignment"] * 2


def test_zone_b64decode_preprocessing_keeps_values_that_are_not_text(core, log):
    for value in (5, None, b"QUJD", ["QUJD"]):
        assert core.zone_b64decode_preprocessing(value, log) is value
    assert log.records == []


# ---------------------------------------------------------------------------
# Zone normalizer: golden tables per zone kind

MULTIPART_BODY = ("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.php\"\r\n"
                  "Content-Type: application/x-php\r\n\r\n<?php system($_GET['c']); ?>\r\n--XyZ--\r\n")

GOLDEN = [
    # uri: url_normalize, two URL decodings, base64 segments, then the chain
    ("uri", "/index.php?id=1%20union%20select%201,2", "", "/index.php?id=1 union select 1,2"),
    ("uri", "/a//b/", "", "/a/b/"),                      # url-normalize gives "/a/b/"
    ("url", "/a//b/", "", "/a/b/"),
    ("uri", "/api/eyJ1c2VyIjoiYWRtaW4ifQ/x", "", '/api/{"user":"admin"}/x'),
    ("uri", "/SGVsbG8=/x", "", "/Hello/x"),
    # url-normalize: "/%D1%82%D0%B5%D1%81%D1%82/%25u003cscript%25u003e"
    ("uri", "/\u0442\u0435\u0441\u0442/%u003cscript%u003e", "", "//<script>"),
    ("uri", "/%252e%252e/x", "", "/../x"),
    # args
    ("args", "id=1%27%20OR%20%271%27=%271&page=2&page=2", "", "id=1' OR '1'='1" + CRLF + "page=2"),
    ("args", "q=%3Cscript%3Ealert(1)%3C/script%3E&x=SGVsbG8gV29ybGQ%3D", "",
     "q=<script>alert(1)</script>" + CRLF + "x=Hello World"),
    ("args", "x=& a = xyz &=abc&k=v=w", "", CRLF.join(["=abc", "a=xyz", "k=v=w", "x"])),
    ("args", "a=1&b=2&a=1", "", "a=1" + CRLF + "b=2"),
    ("args", "&&&&", "", "&&&&"),
    ("args", "YT0xJmI9Mg==", "", "a=1&b=2"),           # a base64 piece is not split
    ("args", "cmd=%3B%20cat%20%2Fetc%2Fpasswd&f=..%252f..%252fetc", "",
     "cmd=; cat /etc/passwd" + CRLF + "f=../../etc"),
    # ua: no splitting and no base64 decoding
    ("ua", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"),
    ("ua", "Mozilla/5.0\t\t(X11)  \u00dcn\u00efc\u00f6d\u00e9", "", "Mozilla/5.0 (X11) Unicode"),
    ("ua", "PHNjcmlwdD4=", "", "PHNjcmlwdD4="),
    ("ua", "() { :; }; /bin/bash -c \"cat /etc/passwd\"", "", "() { :; }; /bin/bash -c \"cat /etc/passwd\""),
    # cookie
    ("cookie", "session=abc123; theme=dark; tracking=eyJpZCI6MX0%3D", "",
     CRLF.join(["session=abc123", "theme=dark", 'tracking={"id":1}'])),
    ("cookie", "a=1; b=2", "", "a=1" + CRLF + "b=2"),
    # referer
    ("referer", "https://evil.example/?q=%3Cscript%3E&x=1", "", "https://evil.example/?q=<script>&x=1"),
    ("referer", "https://shop.example/p?id=MTIz", "", "https://shop.example/p?id=MTIz"),
    # other_headers: value words decoded one by one
    ("other_headers",
     "Accept:  text/html  q=0.9\r\nX-Forwarded-For: 127.0.0.1\r\nX-B64: PHNjcmlwdD4= aGVsbG8=\r\nNoColonLine",
     "", CRLF.join(["Accept: text/html q=0.9", "NoColonLine", "X-B64: <script> hello",
                    "X-Forwarded-For: 127.0.0.1"])),
    ("other_headers", "X: a  b\r\nY: ab\r\nZ:", "", CRLF.join(["X: a b", "Y: ab", "Z"])),
    # JSON body: distinct keys, then every value
    ("body", '{"b": [{"y": {"z": 2}, "x": 1}, [3, 4], 5], "a": "s"}', "",
     CRLF.join(["1", "2", "5", "[3, 4]", "a", "b", "s", "x", "y", "z", "{'z': 2}"])),
    ("body", '{"user": "admin", "pass": "JyBPUiAxPTEgLS0=", "n": 100.0, "ok": true, "x": null, "d": "%3Cb%3E"}',
     "", CRLF.join(["' OR 1=1 --", "100.0", "<b>", "admin", "d", "n", "None", "ok", "pass", "True", "user",
                    "x"])),
    ("body", '{"v": "YQ", "w": "YWI", "k": "k"}', "", CRLF.join(["a", "k", "v", "w", "YWI"])),
    ("body", '{"html": "data:text/html;base64,PHNjcmlwdD4="}', "", "<script>" + CRLF + "html"),
    ("body", "{}     ", "", "{}"),                                    # no keys or values
    # form body
    ("body", "user=admin&pass=%27+or+1%3D1--&token=dGVzdA", "",
     CRLF.join(["pass='+or+1=1--", "token=test", "user=admin"])),
    ("body", "base64_decode('PHNjcmlwdD4=')", "", "<script>"),
    # multipart body: with its boundary the line breaks stay, without they go
    ("body", MULTIPART_BODY, "XyZ", MULTIPART_BODY.strip()),
    ("body", MULTIPART_BODY, "",
     "--XyZ Content-Disposition: form-data; name=\"file\"; filename=\"a.php\" Content-Type: "
     "application/x-php <?php system($_GET['c']); ?> --XyZ--"),
]


@pytest.mark.parametrize("z, data, boundary, expected", GOLDEN)
def test_golden_normalized_text(core, log, z, data, boundary, expected):
    assert norm(core, log, z, data, boundary) == expected
    assert log.records == []


# The chain of item steps, fed through zones whose first stage keeps the item
# as it is ("ua" has no splitting; "args" items below hold no "&" or "=").
CHAIN = [
    ("args", "%u0041", "A"),
    ("args", "U+00000041", "A"),
    ("args", "%U0041", "\\U0041"),            # the eight-digit escape is incomplete
    ("args", "abc\u0434\u043e\u043c", "abc"),  # Cyrillic letters dropped
    ("args", "\\u0434", "d"),                  # decoded after the Cyrillic step, transliterated
    ("args", "a\\nb", "a\\nb"),
    ("ua", "a\nb", "a b"),
    ("args", "\\\\\\x41", "A"),
    ("args", "abc\\", "abc\\"),                # a final backslash fails the escape step
    ("args", "\\\nq", "q"),
    ("ua", "&lt;script&gt;", "<script>"),
    ("ua", "&amp;lt;", "&lt;"),                # one pass only
    ("ua", "&#x41", "A"),
    ("ua", "&ampx", "&x"),
    ("ua", "&#11;", ""),
    ("ua", "&notit;", "!it;"),                 # the not sign transliterated
    ("ua", "data:text/html;base64,PHNjcmlwdD4=", "data:text/html;base64,PHNjcmlwdD4="),
    ("args", "data:text/html;base64,PHNjcmlwdD4=", "<script>"),
    ("args", "x=data:text/html;base64,PHNjcmlwdD4=", "x=<script>"),
    ("args", "data:image/png;base64,PHNjcmlwdD4=", "data:image/png;base64,PHNjcmlwdD4"),
    ("args", "DaTa + :\ttext / HTML ;BASE64,\tPHNjcmlwdD4=", "<script>"),
    ("args", "x%3Ddata%3Atext%2Fhtml%3Bbase64%2CPHNjcmlwdD4%3D", "x=<script>"),
    ("ua", "-", ""),
    ("ua", " \t ", ""),
    ("ua", " - ", "-"),
    ("ua", "-\n", "-"),
    ("ua", "\u00e9t\u00e9 caf\u00e9", "ete cafe"),
    ("ua", "\\xc3\\xa9", "e"),                 # bytes from escapes repaired as UTF-8
    ("ua", "\\u00e9\\u4e2d", "eZhong"),        # above U+00FF: no repair, transliterated
    ("ua", "%ef%bc%9c", "<"),                  # a full-width "<" transliterated
    ("ua", "a\x00b\x7fc\x1cd", "abcd"),        # outside the printable set
    ("ua", "&#37;41", "A"),                    # "%41" from the reference, decoded by the third URL decoding
    ("args", "b&A&a_", CRLF.join(["A", "a_", "b"])),
    ("args", "Z&_", "_" + CRLF + "Z"),
    ("args", "x&x", "x"),
    ("args", "a&b&a", "a" + CRLF + "b"),
]


@pytest.mark.parametrize("z, data, expected", CHAIN)
def test_item_chain(core, log, z, data, expected):
    assert norm(core, log, z, data) == expected


@pytest.mark.parametrize("z, data, expected_with, expected_without", [
    ("body", "a\r\nb\n", "a\r\nb", "a b"),
    ("body", "x=1 \t\n y", "x=1 \t\n y", "x=1 y"),
    ("args", "a\r\nb\n", "a b", "a b"),   # only the body keeps its lines
])
def test_multipart_boundary_keeps_line_breaks_of_the_body(core, log, z, data, expected_with, expected_without):
    assert norm(core, log, z, data, boundary="B") == expected_with
    assert norm(core, log, z, data, boundary="") == expected_without


def test_multipart_body_through_the_worker_steps(core, log):
    body = ("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nx+y%20z\r\n--B--\r\n")
    headers = "Host: h\r\nContent-Type: multipart/form-data; boundary=B"
    boundary = core.is_boundary(headers, log)
    assert boundary == "B"
    text = norm(core, log, "body", body, boundary)
    parts = core.get_boundary_data(text, boundary)
    assert parts == ["Content-Disposition: form-data; name=\"a\"\r\n\r\n1",
                     "Content-Disposition: form-data; name=\"b\"\r\n\r\nx+y z"]
    assert core.ai_data_normalization(parts, "body", log, False) is parts
    assert parts == ["Content-Disposition: form-data; name=\"a\" 1",
                     "Content-Disposition: form-data; name=\"b\" x y z"]


def test_uri_normalization_failure_is_reported_only_when_debugging(core, log):
    data = "/\ud800/SGVsbG8="
    # url_normalize refuses the lone surrogate: the path is split as received.
    assert norm(core, log, "uri", data) == "//Hello"
    assert log.records == []
    assert norm(core, log, "uri", data, debug=True) == "//Hello"
    assert log.messages() == ["An error occurred while normalization request data in uri: /\ud800/SGVsbG8=, "
                              "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"]


def test_json_body_that_the_reader_would_refuse_is_split_as_pairs(core, log):
    # An integer longer than the interpreter converts: no JSON to the JSON
    # test either, so the body is split at "&" and "=" without an error.
    body = '{"a": ' + "1" * 5000 + ', "b": "x&y=z"}'
    out = norm(core, log, "body", body)
    assert log.messages() == []
    assert "y=z\"}" in out.split(CRLF)


def test_json_body_keeps_lone_surrogates_until_transliteration(core, log):
    assert norm(core, log, "body", '{"k": "a\\ud800b"}') == "ab" + CRLF + "k"


def test_arguments_by_name_and_errors(core, log):
    assert core.req_data_normalization(z="ua", data="abcd", boundary="", log=log, debug=0) == "abcd"
    assert core.req_data_normalization.__doc__.startswith(
        "req_data_normalization(z: object, data: object, boundary: object, log: object, debug: object)")
    with pytest.raises(TypeError):
        core.req_data_normalization("ua", "abcd", "", log)
    with pytest.raises((TypeError, AttributeError)):
        core.req_data_normalization("ua", 5, "", log, False)
    # A zone name that is not text names no zone: nothing is split or decoded.
    assert core.req_data_normalization(None, "a=YQ==&b", "", log, False) == "a=YQ==&b"


# ---------------------------------------------------------------------------
# The native normalizer against a plain-Python model of the same rules

FRAGMENTS = [
    "id=1", "page=2", "&", "&", "=", ";", " ", "  ", "\t", "\r\n", "\n", "+", "%20", "%2B", "%3D", "%26",
    "%3Cscript%3E", "<img src=x onerror=alert(1)>", "' OR '1'='1", "union select", "../../etc/passwd",
    "%2e%2e%2f", "%252e%252e%252f", "%C0%AF", "%c0%ae", "%u003c", "%U0041", "U+00000041", "\\x41",
    "\\u0434", "\\\\n", "\\", "\\N{DIGIT ONE}", "&lt;", "&#x41;", "&#0;", "&amp;", "&ampx", "&#128;",
    "data:text/html;base64,PHNjcmlwdD4=", "data : text/html; base64 , PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+",
    "base64_decode('ZWNobyAxOw==')", "base64_decode( \"c3lzdGVtKCdpZCcp\" )", "PHNjcmlwdD4=", "dGVzdA",
    "SGVsbG8%3D", "JTQx", "1234", "\u0663\u0664", "\u00b2", "\u00e9", "\u0434\u043e\u043c", "\u4e2d",
    "\u00a0", "\u0085", "\u2028", "\u001c", "\u200b", "\ufb01", "\U0001F600", "-", "--", "a_b", "Z", "_",
    "content-type: text/html", "X-Real-IP: 1.2.3.4", "cookie=val", "\"quoted\"", "{", "}", "[1,2]",
]


def _corpus(seed, count):
    rnd = random.Random(seed)
    out = []
    for _ in range(count):
        n = rnd.randint(1, 12)
        out.append("".join(rnd.choice(FRAGMENTS) for _ in range(n)))
    return out


JSON_BODIES = [
    '{"a": "%3Cscript%3E", "b": ["x", {"c": "PHNjcmlwdD4"}], "d": 1.5, "e": [null, true]}',
    '[{"k": "v"}, {"k": "JyBPUiAxPTEgLS0="}]',
    '{"q": "  many \\t spaces\\r\\nhere ", "n": NaN, "i": -Infinity, "u": "\\u00e9\\u0434"}',
    '{"x": {"y": {"z": "base64_decode(\'ZWNobyAxOw==\')"}}, "w": "data:text/html;base64,PHNjcmlwdD4="}',
    '{"s": "\\ud83d\\ude00", "t": "\\udc00x", "e": "", "z": "%u0041%25u0042"}',
]


@pytest.mark.parametrize("z", ["uri", "args", "ua", "cookie", "referer", "other_headers", "body"])
def test_matches_the_model_on_generated_values(core, log, z):
    # A seed that is the same in every run (str hashes are not), so that a
    # failure can be replayed.
    values = _corpus(zlib.crc32(z.encode()) % 1000, 150)
    if z == "uri":
        values = ["/" + v for v in values]
    if z == "other_headers":
        values = [v.replace("&", "\r\n") for v in values]
    for value in values:
        for boundary in ("", "B") if z == "body" else ("",):
            assert norm(core, log, z, value, boundary) == ref.req_data_normalization(z, value, boundary), value


@pytest.mark.parametrize("body", JSON_BODIES)
def test_matches_the_model_on_json_bodies(core, log, body):
    assert norm(core, log, "body", body) == ref.req_data_normalization("body", body, "")


# ---------------------------------------------------------------------------
# Multipart boundary and parts

@pytest.mark.parametrize("headers, expected", [
    ("Host: a\r\nContent-Type: multipart/form-data; boundary=xyz", "xyz"),
    ("CONTENT-TYPE:MULTIPART/FORM-DATA;BOUNDARY=XyZ", "XyZ"),
    ("Content-Type : multipart/form-data; boundary=xyz", ""),
    ("X-Original-Content-Type: multipart/form-data; boundary=xyz", "xyz"),
    ("Content-Type: multipart/form-data; boundary=\"a b\"", "\"a"),
    ("Content-Type: multipart/form-data; boundary=\"abc\"", "abc"),
    ("Content-Type: multipart/form-data; boundary=\"abc\";charset=x", "\"abc\";charset=x"),
    ("Content-Type: multipart/form-data; boundary=abc;", "abc;"),
    ("Content-Type: multipart/form-data; boundary=\"", ""),
    ("Content-Type: multipart/form-data; boundary=\"abc", "\"abc"),
    ("Content-Type: multipart/form-data; boundary=" + "b" * 100, "b" * 70),
    ("Content-Type:\r\n multipart/form-data\r\n;\r\n boundary\r\n=\r\n xyz", "xyz"),
    ("Content-Type: multipart/form-data; boundary=\u00e9\u0085x", "\u00e9"),
    ("Content-Type: multipart/mixed; boundary=xyz", ""),
    ("", ""),
])
def test_is_boundary(core, log, headers, expected):
    assert core.is_boundary(headers, log) == expected
    assert log.records == []


def test_is_boundary_with_several_content_types(core, log):
    same = "Content-Type: multipart/form-data; boundary=a\r\nContent-Type: multipart/form-data; boundary=a"
    assert core.is_boundary(same, log) == "" and log.records == []
    different = "Content-Type: multipart/form-data; boundary=a\r\ncontent-type: multipart/form-data; boundary=b"
    assert core.is_boundary(different, log) == ""
    assert log.messages() == ["An error occurred while processing boundary in headers ("
                              + different + "): multiple occurrence (2 times)"]
    log.records.clear()
    assert core.is_boundary(None, log) == ""
    assert log.messages() == ["An error occurred while processing boundary in headers (None): "
                              "expected string or bytes-like object, got 'NoneType'"]


def test_get_boundary_data(core):
    body = "x"
    assert core.get_boundary_data(body, "") is body
    assert core.get_boundary_data(body, None) is body
    usual = ("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
             "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n")
    assert core.get_boundary_data(usual, "B") == ["Content-Disposition: form-data; name=\"a\"\r\n\r\n1",
                                                  "Content-Disposition: form-data; name=\"b\"\r\n\r\n2"]
    assert core.get_boundary_data("--B--", "B") == []
    assert core.get_boundary_data("\r\n", "B") == "\r\n"
    assert core.get_boundary_data("\r\n\n", "B") == "\r\n\n"
    assert core.get_boundary_data("\r\n--B--\r\n", "B") == []        # CR LF CR LF is no skipped piece
    assert core.get_boundary_data("  lone part \n", "B") == ["lone part"]
    assert core.get_boundary_data(" \t\n", "B") == []
    assert core.get_boundary_data("--B\r\nv\r\n--B--\r\ntrailer", "B") == ["v\r\n\r\ntrailer"]
    assert core.get_boundary_data("pre--B\r\nv--Bx", "B") == ["pre", "v", "x"]
    with pytest.raises(TypeError):
        core.get_boundary_data("x", 5)
    with pytest.raises((TypeError, AttributeError)):
        core.get_boundary_data(5, "B")


# ---------------------------------------------------------------------------
# Model-input cleaning

def test_ai_data_normalization_in_args_and_body(core, log):
    for z in ("args", "body"):
        items = ["a  +\tb", "+x+", "123", "\u0661\u0662", "1+2", "", "\u00b2\u2460", "a\u00a0\u0085b"]
        assert core.ai_data_normalization(items, z, log, True) is items
        assert items == ["a b", " x ", "123", "\u0661\u0662", "1 2", "", "\u00b2\u2460", "a b"]
    assert log.records == []


@pytest.mark.parametrize("z", ["uri", "ua", "cookie", "referer", "other_headers"])
def test_ai_data_normalization_leaves_other_zones(core, log, z):
    items = ["a  +\tb", "+x+"]
    assert core.ai_data_normalization(items, z, log, False) is items
    assert items == ["a  +\tb", "+x+"]


@pytest.mark.parametrize("z", ["args", "ua"])
def test_ai_data_normalization_with_an_item_that_is_not_text(core, log, z):
    items = ["a+b", 5, "c+d"]
    out = core.ai_data_normalization(items, z, log, False)
    assert out is not items and out == ["a+b", 5, "c+d"]  # the copy taken at entry
    assert items[0] == ("a b" if z == "args" else "a+b")  # rewritten before the error
    assert log.messages() == ["An error occurred in ai_data_normalization function: "
                              "'int' object has no attribute 'isdigit'"]


def test_ai_data_normalization_item_errors_are_reported_when_debugging(core, log):
    items = ("a+b", "1")
    assert core.ai_data_normalization(items, "body", log, False) is items and log.records == []
    assert core.ai_data_normalization(items, "body", log, True) is items
    assert log.messages() == ['An error occurred while replacing "+" or removing many spaces in request data: '
                              "a+b, 'tuple' object does not support item assignment"]
    with pytest.raises(TypeError):
        core.ai_data_normalization(None, "args", log, False)


# ---------------------------------------------------------------------------
# White list

ALL_ZONES = ["uri", "args", "ua", "cookie", "referer", "other_headers", "body", "URI", "x"]


@pytest.mark.parametrize("z", ALL_ZONES)
def test_white_list_general_rules(core, z):
    assert core.is_wl_zone(" " * 751, z) is False
    assert core.is_wl_zone(" " * 750, z) is True
    assert core.is_wl_zone("\t\u00a0\u3000\u0085\u001c", z) is True
    assert core.is_wl_zone("  42 ", z) is True
    assert core.is_wl_zone("\u0661\u0662\u0663", z) is True
    assert core.is_wl_zone("\u00b2", z) is True
    assert core.is_wl_zone("\u200b", z) is False                  # not white space


@pytest.mark.parametrize("data, expected", [("\u00bd", False), ("1 2", False), ("hello", False),
                                            ("a=b", False)])
def test_white_list_has_nothing_for_ua(core, data, expected):
    assert core.is_wl_zone(data, "ua") is expected
    assert core.is_wl_zone(data, "UA") is expected


WL = [
    ("uri", "/", False),
    ("uri", "/a-b/c_d//e/", True),
    ("uri", "/img/logo.PNG", True),
    ("uri", "/static/app.min.css", True),
    ("uri", "/static/app.css", True),
    ("uri", "/x/data.json", True),
    ("uri", "/v/clip.mp4", True),
    ("uri", "/v/clip.mp", False),
    ("uri", "/a/b.tar.gz", False),
    ("uri", "/a/b.js.map", False),
    ("uri", "/.well-known/acme-challenge/abc-DEF_1///", True),
    ("uri", "/a b", False),
    ("uri", "/\u0434\u043e\u043c/\u0663", True),       # \w covers every script
    ("args", "k=" + "a" * 500, True),
    ("args", "k=" + "a" * 501, False),
    ("args", "k" * 60 + "=v", True),                   # "=" is in the value's class
    ("args", "=abc", True),
    ("args", "a=b c", False),
    ("args", "next=https://example.com/a/b?x=1&y=2", False),
    ("args", "https://example.com/a/b?x=1&y=2", True),
    ("args", "mail=john.doe@example.com", True),
    ("args", "fbclid=IwAR-abc-def", True),
    ("args", "FBCLID=abc", True),
    ("body", "phone=+7 (495) 123-45-67", True),
    ("body", "phone=" + "1" * 744, True),
    ("body", "a=" + "1" * 747 + "x", False),            # hostile: fails only at its end
    ("body", "a=" + "1 " * 373 + "x", False),
    ("body", "content-disposition: form-data; name=\"f\" a.b@c", True),
    ("body", "Content-Disposition:  form-data;  name=\"f\" a.b", True),
    ("referer", "https://www.example.com/a/b/", True),
    ("referer", "http://example.com", True),
    ("referer", "https://example.com/a?x=1", False),
    ("referer", "https://example.com/a//", False),
    ("referer", "https://localhost/a", False),
    ("referer", "http://a-b.c_d/.well-known/acme-challenge/x/", True),
    ("cookie", "__utmz=1.2.3.utmcsr=(direct)|utmccn=(none) x/y", True),
    ("cookie", "sess=a b", False),
    ("cookie", "sess=", True),
    ("cookie", "=abc", False),
    ("cookie", "BITRIX_SM_LOGIN=user@mail.ru", True),
    ("cookie", "ymex=1.a.2#3.b.4", True),
    ("cookie", "tmr_lvid=1|2", True),
    ("other_headers", "X-Real-IP: 999.1.1.1", True),
    ("other_headers", "Content-Type: text/html", False),
    ("other_headers", "Content-Type: multipart/form-data; boundary=----WebKit-123", True),
    ("other_headers", "Origin: https:  //www.example.com", True),
    ("other_headers", "If-None-Match: \"\"", True),
    ("other_headers", "Y-Browser-Experiments: 1,2;3,", True),
    ("other_headers", "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT", True),
    ("other_headers", "From: user(at)example.com", True),
    ("other_headers", "content-disposition: form-data; name=\"a[]\"; filename=\"x(1).png\"", True),
    ("other_headers", "content-disposition: form-data; name=\"a\"; filename=\"x (1).png\"", False),
    ("other_headers", "If-Range: \"abc-123\"", True),
    ("other_headers", "X-Forwarded-For: 1.2.3.4, 5.6.7.8", False),
    ("other_headers", "IF-MODIFIED-SINCE: Sat, 29 Oct 1994 19:43:31 GMT", True),
    ("other_headers", "F\u0130LENAME: x", True),       # dotted capital I is a letter
    ("other_headers", "\u0130f-Range: \"a-b\"", True),  # and folds to "i" as the interpreter's re does
]


@pytest.mark.parametrize("z, data, expected", WL)
def test_white_list_patterns(core, z, data, expected):
    assert core.is_wl_zone(data, z) is expected
    assert core.is_wl_zone(data=data, z=z) is expected


def test_white_list_with_values_that_are_not_text(core):
    assert core.is_wl_zone([0] * 751, "args") is False
    with pytest.raises(AttributeError):
        core.is_wl_zone([0], "args")
    with pytest.raises(TypeError):
        core.is_wl_zone(5, "args")
    assert core.is_wl_zone(b" 12 ", "args") is True
    assert core.is_wl_zone(b"abc", "ua") is False
    with pytest.raises(TypeError):
        core.is_wl_zone(b"abc", "args")
    assert core.is_wl_zone("/a", 5) is False


# ---------------------------------------------------------------------------
# Zone labels and origin record

@pytest.mark.parametrize("z, expected", [
    ("", ""), ("uri", "URL"), ("args", "ARGS"), ("body", "BODY"), ("ua", "User-Agent"), ("cookie", "Cookie"),
    ("referer", "Referer"), ("other_headers", "HEADERS"), ("args|body|uri", "ARGS|BODY|URL"),
    ("url", "url"), ("nothing", "nothing"), ("xargsx", "xARGSx"), ("uargs", "uARGS"),
])
def test_zone_replace(core, z, expected):
    assert core.zone_replace(z) == expected


def test_mz_origin_gen(core, log):
    data = {"args": "a=1", "uri": "/x", "body": "", "ua": "\u00e9"}
    rec = core.mz_origin_gen(data, ["uri", "args", "uri", "body", "ua"], "r1", log)
    assert rec == "{'uri': 'L3g=', 'args': 'YT0x', 'body': '', 'ua': 'w6k='}"
    assert core.mz_origin_gen(data, [], "r1", log) == "{}"
    assert core.mz_origin_gen(data=data, znlst=("body",), request_id=1, log=log) == "{'body': ''}"
    assert log.records == []


@pytest.mark.parametrize("data, znlst, why", [
    ({"uri": "/x"}, ["uri", "cookie"], "'cookie'"),
    ({"uri": 5}, ["uri"], "'int' object has no attribute 'encode'"),
    ({"uri": "\ud800"}, ["uri"], "surrogates not allowed"),
    ({"uri": "/x"}, None, "'NoneType' object is not iterable"),
])
def test_mz_origin_gen_failures(core, log, data, znlst, why):
    assert core.mz_origin_gen(data, znlst, "r9", log) is False
    [msg] = log.messages()
    assert msg.startswith("An error occurred while generating mz_origin for request r9: ") and why in msg


def test_origin_record_reads_back(core, log):
    import ast
    data = {"uri": "/p?q=\u00e9", "cookie": "a=b"}
    rec = ast.literal_eval(core.mz_origin_gen(data, ["cookie", "uri"], "r", log))
    assert list(rec) == ["cookie", "uri"]
    assert base64.b64decode(rec["uri"]).decode() == data["uri"]
