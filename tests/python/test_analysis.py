"""The analysis worker, run as the request handler runs it: in a forked child
process with a new result queue, with real models trained on a tiny data set."""
import base64
import json
import multiprocessing
import queue

import pandas as pd
import pytest

from support.models import build_models  # noqa: F401  (fixture)

CTX = multiprocessing.get_context("fork")
RID = "req-1"
ZONES = ["uri", "args", "ua", "cookie", "referer", "other_headers", "body"]

ATTACK_ARGS = "id=1 union select password from users"
ATTACK_BODY = "<script>alert(document.cookie)</script>"


def request(**members):
    """An analysis request as the handler passes it: zones decoded."""
    jdata = {
        "request_id": RID, "vhost": "shop.example.test", "analysis_mode": 2, "bt": 0, "mz": "",
        "method": "GET", "uri": "/products/list", "args": "page=2",
        "ua": "mozilla/5.0 (x11; linux x86_64) firefox/121.0", "cookie": "", "referer": "",
        "other_headers": "accept: text/html", "body": "", "ip": "192.0.2.7", "country": "FR",
    }
    jdata.update(members)
    return jdata


class Outcome:
    def __init__(self, reply, exitcode, events, records):
        self.reply, self.exitcode, self.events, self.records = reply, exitcode, events, records

    def messages(self, level=None):
        return [e[5] for e in self.events if level is None or e[2] == level]

    def record(self):
        assert len(self.records) == 1, self.records
        rec = json.loads(self.records[0])
        assert isinstance(rec, list) and len(rec) == 1
        return rec[0]


def take_all(q):
    out = []
    while True:
        try:
            out.append(q.get(timeout=0.2))
        except queue.Empty:
            return out


@pytest.fixture
def run_worker(core, build_models, drain_events):
    def run(jdata, rf=None, vect=None, ml_vhost="*", vhost="shop.example.test", oa_result="",
            debug=False):
        take_all(core.q_kt)
        drain_events()
        q = CTX.Queue()
        args = (q, jdata, RID, vhost, f"{RID},3".encode(), f"{RID},4".encode(), oa_result,
                ml_vhost, build_models.rf if rf is None else rf,
                build_models.vect if vect is None else vect, RecordingLogger(), debug)
        p = CTX.Process(target=core.ai_processing, args=args)
        p.start()
        p.join(60)
        assert not p.is_alive(), "the worker did not end"
        replies = take_all(q)
        assert len(replies) == 1, replies
        return Outcome(replies[0], p.exitcode, drain_events(), take_all(core.q_kt))

    return run


class RecordingLogger:
    def info(self, msg):
        pass

    warning = error = info


# Model objects that show exactly what the classifier receives: the
# vectorizer hands the texts on and the classifier labels every text an
# attack, so a zone's hits are its prepared items.
class PassThrough:
    def transform(self, texts):
        return list(texts)


class AllAttacks:
    def predict(self, x):
        return [1] * len(x)


class NoAttacks:
    def predict(self, x):
        return [0] * len(x)


class FixedLabels:
    def __init__(self, labels):
        self.labels = labels

    def predict(self, x):
        return self.labels


class Failing:
    def transform(self, texts):
        raise ValueError("vectorizer broke")


SEE_ALL = ({z: AllAttacks() for z in ZONES}, {z: PassThrough() for z in ZONES})


def hit_items(rec, zone):
    return sorted(rec[zone].split("\r\n"))


# --- verdicts, replies and training records ---------------------------------

def test_clean_request_is_code_0_without_record(run_worker):
    out = run_worker(request())
    assert (out.reply, out.exitcode, out.records) == (f"{RID},0".encode(), 0, [])
    assert out.messages() == [
        f"Request {RID} (shop.example.test) processing result: no signs of attack were detected"]


def test_firewall_attack_without_hits_gives_kind_11_record_of_the_decoded_request(run_worker):
    out = run_worker(request(bt=1, mz="ARGS|BODY", args="page=2&lang=en-us", ua="Mozilla/5.0 é"))
    assert out.reply == f"{RID},0".encode()
    # The request as the handler passed it: decoded zones, bt and mz_origin as
    # texts, analysis_mode gone, ASCII-only JSON with the writer's defaults.
    assert out.records == [
        '[{"request_id": "req-1", "vhost": "shop.example.test", "bt": "11", "mz": "ARGS|BODY", '
        '"method": "GET", "uri": "/products/list", "args": "page=2&lang=en-us", '
        '"ua": "Mozilla/5.0 \\u00e9", "cookie": "", "referer": "", '
        '"other_headers": "accept: text/html", "body": "", "ip": "192.0.2.7", "country": "FR", '
        '"mz_origin": "{}"}]']


def test_model_hits_in_args_and_body_give_code_1_and_kind_12_record(run_worker):
    jdata = request(args=ATTACK_ARGS, body=ATTACK_BODY, method="POST")
    out = run_worker(jdata)
    code, labels = out.reply.decode().split(",")[1:]
    assert code == "1" and sorted(labels.split("|")) == ["ARGS", "BODY"]
    rec = out.record()
    assert rec["bt"] == 12 and sorted(rec["mz"].split("|")) == ["args", "body"]
    assert "analysis_mode" not in rec and rec["ip"] == "192.0.2.7"
    origin = eval(rec["mz_origin"], {})  # the interpreter's literal syntax
    assert origin == {z: base64.b64encode(jdata[z].encode()).decode() for z in ("args", "body")}
    assert list(origin) == rec["mz"].split("|")


def test_both_verdicts_with_inspection_result_give_code_6_and_kind_13(run_worker):
    out = run_worker(request(bt=1, mz="ARGS", args=ATTACK_ARGS), oa_result="args#YWJj")
    assert out.reply == f"{RID},6,ARGS,args#YWJj".encode()
    assert out.record()["bt"] == 13
    assert (f"Request {RID} (shop.example.test) processing result: signs of an attack have been "
            "detected, blocked by OpenAPI inspection") in out.messages("info")


@pytest.mark.parametrize("bt, oa_result, reply, kind", [
    (0, "method#R0VU", f"{RID},5,method#R0VU", None),  # inspection only
    (2, "", f"{RID},0", None),                         # a verdict that is neither 0 nor 1
    ("1", "", f"{RID},0", "11"),                       # digits as text convert
    (12, "", f"{RID},0", 12),                          # a kind sent by the firewall is kept
    ("12", "", f"{RID},0", None),                      # ... but not as text
])
def test_verdict_table(run_worker, bt, oa_result, reply, kind):
    out = run_worker(request(bt=bt, mz="args"), oa_result=oa_result)
    assert out.reply == reply.encode()
    if kind is None:
        assert out.records == []
    else:
        assert out.record()["bt"] == kind


def test_firewall_kind_12_without_hits_builds_origin_from_its_own_zone_names(run_worker):
    assert "mz_origin" in run_worker(request(bt=12, mz="args")).record()
    rec = run_worker(request(bt=12, mz="ARGS|BODY")).record()
    assert "mz_origin" not in rec and rec["mz"] == "ARGS|BODY"


@pytest.mark.parametrize("bt", ["word", None])
def test_verdict_that_is_no_integer_gives_code_3_and_no_record(run_worker, bt):
    out = run_worker(request(bt=bt, args=ATTACK_ARGS))
    assert (out.reply, out.exitcode, out.records) == (f"{RID},3".encode(), 0, [])
    assert any(m.startswith(f"An error occurred while processing request {RID} "
                            "(shop.example.test) by behavioral model: ")
               for m in out.messages("error"))


def test_request_without_mz_gives_code_3_naming_the_member(run_worker):
    jdata = request()
    del jdata["mz"]
    out = run_worker(jdata)
    assert out.reply == f"{RID},3".encode()
    assert out.messages("error") == [
        f"An error occurred while processing request {RID} (shop.example.test) by behavioral "
        "model: 'mz'"]


def test_debug_messages_only_with_debug(run_worker):
    quiet = run_worker(request(args=ATTACK_ARGS))
    assert [e[2] for e in quiet.events] == ["info"]
    loud = run_worker(request(args=ATTACK_ARGS), debug=True)
    msgs = loud.messages()
    assert msgs[0] == f"Request {RID} (shop.example.test) is being prepared for processing by behavioral models"
    assert f"Request {RID} (shop.example.test) is processing by behavioral model" in loud.messages("info")
    i = msgs.index(f"Request {RID} (shop.example.test) is processing by behavioral model in zone args")
    assert msgs[i + 1:i + 6] == [
        f"Transforming data of request {RID} (shop.example.test) in zone args",
        f"Predicting data of request {RID} (shop.example.test) in zone args",
        f"Transformed and predicted data of request {RID} (shop.example.test) in zone args",
        f"Predicted data of request {RID} (shop.example.test) in zone args",
        f"WL is applying to request {RID} (shop.example.test) in zone args"]
    assert f"Analysis of request {RID} is completed in zone args: anomaly detected" in msgs
    assert f"Analysis of request {RID} is completed in zone ua: no anomaly detected" in msgs
    assert msgs[-3:] == [
        f"Request {RID} (shop.example.test) processing result: signs of an attack have been detected",
        f"Processing request {RID} (shop.example.test) by KT (BT: 12)",
        f"Request {RID} (shop.example.test) is processed by behavioral model"]


def test_memory_shortage_gives_code_4_and_nothing_else(run_worker, core, tmp_path):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text("MemTotal: 99999999 kB\nMemAvailable: 819200 kB\n")  # 800 MB
    old, core.settings.meminfo_file = core.settings.meminfo_file, str(meminfo)
    try:
        out = run_worker(request(bt=1, args=ATTACK_ARGS))
    finally:
        core.settings.meminfo_file = old
    assert (out.reply, out.exitcode, out.records) == (f"{RID},4".encode(), 0, [])
    assert out.messages() == [
        f"Not enough available memory (800 MB) to process request {RID}, interrupted"]


# --- zone preparation -------------------------------------------------------

@pytest.mark.parametrize("headers", [
    "accept: text/html",
    # A declared boundary that the body does not contain: no parts, the body
    # is read line by line like any other.
    "Content-Type: multipart/form-data; boundary=XyZ123",
])
def test_long_body_line_reaches_the_models_in_5120_character_pieces(run_worker, headers):
    line = "".join(f"{i:05d}." for i in range(2000))  # 12000 characters, not base64
    rec = run_worker(request(body=line, other_headers=headers), *SEE_ALL).record()
    assert sorted(len(i) for i in hit_items(rec, "body")) == [1760, 5120, 5120]


def test_short_items_are_dropped_and_zone_without_items_has_no_hits(run_worker):
    rec = run_worker(request(args="abc", uri="/x", cookie="", referer="", ua="", other_headers="",
                             body=ATTACK_BODY), *SEE_ALL).record()
    assert rec["mz"] == "body"


BOUNDARY = "XyZ123"
MULTIPART_HEADERS = f"Content-Type: multipart/form-data; boundary={BOUNDARY}"


def multipart(*parts):
    body = "".join(f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"f{i}\"\r\n\r\n{p}\r\n"
                   for i, p in enumerate(parts))
    return body + f"--{BOUNDARY}--\r\n"


def test_multipart_parts_are_classified_and_long_content_stays_one_item(run_worker):
    long_content = "ab.c " * 1500  # 7500 characters with spaces
    out = run_worker(request(other_headers=MULTIPART_HEADERS, method="POST",
                             body=multipart(ATTACK_BODY, long_content)), *SEE_ALL)
    items = hit_items(out.record(), "body")
    assert any(ATTACK_BODY in i for i in items)
    assert max(len(i) for i in items) > 5120  # not cut into pieces
    assert not any("\r\n" in i for i in items)


def test_multipart_attack_found_by_real_model(run_worker):
    out = run_worker(request(other_headers=MULTIPART_HEADERS, method="POST",
                             body=multipart("page=2", ATTACK_BODY)))
    assert out.reply == f"{RID},1,BODY".encode()


def test_body_declaring_a_boundary_it_does_not_contain_is_still_analysed(run_worker):
    # Declaring a multipart boundary and leaving it out must not hide the body.
    out = run_worker(request(other_headers=MULTIPART_HEADERS, method="POST",
                             body=f"{ATTACK_BODY}\r\npage=2"))
    assert out.reply == f"{RID},1,BODY".encode()


# --- classification and white list ------------------------------------------

def test_attack_analysis_sums_labels_and_takes_items_labelled_1(core, log):
    items = ["aaaa", "bbbb", "cccc"]
    cases = [([0, 1, 1], (True, ["bbbb", "cccc"])),
             ([1, -1, 0], (False, [])),     # the sum decides
             ([2, 2, 2], (True, [])),       # an attack by sum, but no label equals 1
             ([0, 0, 0], (False, []))]
    for labels, expected in cases:
        got = core.attack_analysis(FixedLabels(labels), PassThrough(), RID, "h", "args", items, log, False)
        assert got == expected
    assert log.records == []


def test_attack_analysis_model_error_is_logged_and_gives_no_hit(core, log):
    got = core.attack_analysis(AllAttacks(), Failing(), RID, "h", "args", ["aaaa"], log, True)
    assert got == (False, [])
    assert log.messages() == [
        f"Transforming data of request {RID} (h) in zone args",
        f"An error occurred while predicting data of request {RID} (h) in zone args: vectorizer broke",
        f"Predicted data of request {RID} (h) in zone args"]


def test_zone_missing_from_models_is_logged_and_other_zones_go_on(run_worker, build_models):
    rf = {z: m for z, m in build_models.rf.items() if z != "args"}
    out = run_worker(request(args=ATTACK_ARGS, body=ATTACK_BODY), rf=rf)
    assert out.reply == f"{RID},1,BODY".encode()
    assert (f"An error occurred while processing request {RID} (shop.example.test) by behavioral "
            "model in zone args: 'args'") in out.messages("error")


def test_white_listed_hits_are_dropped(run_worker):
    # Digits and empty values are benign in every zone; the rest stays a hit.
    rec = run_worker(request(ua="12345678", args=ATTACK_ARGS, body=""), *SEE_ALL).record()
    assert "ua" not in rec["mz"].split("|") and "args" in rec["mz"].split("|")


# --- exported false-positive data -------------------------------------------

@pytest.fixture
def kt_data(core):
    def publish(rows, columns=None):
        df = pd.DataFrame(rows, columns=columns)
        core.update_kt_data_df(df)

    yield publish
    core.update_kt_data_df(pd.DataFrame(columns=ZONES))


def fp_row(vhost, **zones):
    row = {"vhost": vhost}
    row.update({z: zones.get(z, "") for z in ZONES})
    return row


_hits = {}


def reported_hits(run_worker, zone, text, models=()):
    """The hits of a zone as the worker reports them (normalized items)."""
    key = (zone, text, bool(models))
    if key not in _hits:
        rec = run_worker(request(**{zone: text}), *models).record()
        _hits[key] = rec[zone].split("\r\n")
    return _hits[key]


@pytest.mark.parametrize("ml_vhost, row_vhost, suppressed", [
    ("*", "anything.test", True),
    (".example.test", "example.test", True),
    (".example.test", "shop.example.test", True),
    (".example.test", "a.b.example.test", True),
    (".example.test", "shop.example.test.other", True),
    (".example.test", "myexample.test", False),
    ("*.example.test", "shop.example.test", True),
    ("*.example.test", "example.test", False),
    ("shop.example.test", "shop.example.test", True),
    ("shop.example.test", "Shop.example.test", False),
])
def test_fp_rows_selected_by_entry_form(run_worker, kt_data, ml_vhost, row_vhost, suppressed):
    [hit] = reported_hits(run_worker, "body", ATTACK_BODY)
    kt_data([fp_row(row_vhost, body=hit)])
    out = run_worker(request(bt=1, mz="BODY", body=ATTACK_BODY), ml_vhost=ml_vhost)
    if suppressed:
        assert out.reply == f"{RID},0".encode()
        assert out.record()["bt"] == "11"
        assert (f"The exported FP data has been applied to request {RID} (shop.example.test) in "
                "zone body") in out.messages("info")
    else:
        assert out.reply == f"{RID},1,BODY".encode()
        assert out.record()["bt"] == 13


def test_fp_partial_match_keeps_the_rest(run_worker, kt_data):
    headers = "x-a: <b onmouseover=alert(1)>x</b>\r\nx-b: <img src=x onerror=alert(7)>\r\nx-c: ' or 1=1 --"
    hits = sorted(reported_hits(run_worker, "other_headers", headers, SEE_ALL))
    assert len(hits) == 3
    # Two of them are known, in two rows (one holding several items), beside
    # a row without a value for the zone.
    kt_data([fp_row("other.test", other_headers=f"{hits[0]}\r\nunrelated text"),
             fp_row("other.test", other_headers=hits[1]), fp_row("other.test", other_headers=None)])
    out = run_worker(request(other_headers=headers), *SEE_ALL, debug=True)
    rec = out.record()
    assert rec["other_headers"] == hits[2] and "other_headers" in rec["mz"].split("|")
    assert out.messages("debug").count(
        "The exported FP data has been partially applied to request "
        f"{RID} (shop.example.test) in zone other_headers") == 2


def test_fp_similarity_threshold_95(run_worker, kt_data):
    from fuzzywuzzy import process  # the reference of the similarity

    [hit] = reported_hits(run_worker, "body", ATTACK_ARGS, SEE_ALL)
    at_95, at_94 = "id=1 union all select password from users", "id=1 union select pass from users"
    assert [process.extractOne(hit, [fp])[1] for fp in (at_95, at_94)] == [95, 94]
    body_only = ({z: AllAttacks() if z == "body" else NoAttacks() for z in ZONES}, SEE_ALL[1])
    kt_data([fp_row("x", body=at_95)])
    assert run_worker(request(body=ATTACK_ARGS), *body_only).reply == f"{RID},0".encode()
    kt_data([fp_row("x", body=at_94)])
    assert run_worker(request(body=ATTACK_ARGS), *body_only).reply == f"{RID},1,BODY".encode()


@pytest.mark.parametrize("layout", ["mixed column types", "every other column a number", "text column type",
                                    "label not a text", "zone column twice"])
def test_fp_reads_the_zone_column_of_any_table_layout(run_worker, core, kt_data, layout):
    """The zone's column is read straight from the table where it is stored
    as plain objects, and through the table's own indexing otherwise: both
    give the same items and the same errors."""
    [hit] = reported_hits(run_worker, "body", ATTACK_BODY)
    columns = {"vhost": ["x", "y"], "n": [1.5, None], "body": ["unrelated text", hit], "args": ["", ""],
               "m": [1, 2]}
    if layout == "every other column a number":
        del columns["args"]
    if layout == "text column type":
        columns["body"] = pd.array(columns["body"], dtype="string")
    df = pd.DataFrame(columns)
    if layout == "label not a text":
        df[0] = ["a", "b"]
    if layout == "zone column twice":
        df = pd.concat([df, df[["body"]]], axis=1)
    core.update_kt_data_df(df)
    out = run_worker(request(body=ATTACK_BODY))
    if layout == "zone column twice":
        assert out.reply == f"{RID},1,BODY".encode()
        assert (f"An error occurred while applying exported FP data to request {RID} (shop.example.test) "
                "in zone body: 'DataFrame' object has no attribute 'tolist'") in out.messages("error")
    else:
        assert out.reply == f"{RID},0".encode()


def test_fp_skips_zone_text_above_limit(run_worker, kt_data, core):
    kt_data([fp_row("x", ua="u" * 10)])
    big = "\r\n".join(f"item {i:05d} " + "z" * 90 for i in range(core.limit_data_kt // 100 + 1))
    assert len(big) > core.limit_data_kt
    out = run_worker(request(ua=big), *SEE_ALL)
    assert "ua" in out.record()["mz"].split("|")
    assert (f"Data of request {RID} (shop.example.test) is too large and exported FP will not apply"
            in out.messages("warn"))


def test_fp_table_without_vhost_column_keeps_every_hit(run_worker, kt_data):
    kt_data([{z: ATTACK_BODY for z in ZONES}])
    out = run_worker(request(body=ATTACK_BODY), ml_vhost=".example.test")
    assert out.reply == f"{RID},1,BODY".encode()
    assert (f"An error occurred while processing exported FP data to request {RID} "
            "(shop.example.test): 'vhost'") in out.messages("error")


def test_fp_table_without_zone_column_affects_that_zone_only(run_worker, kt_data):
    kt_data([{"vhost": "x", "body": ATTACK_BODY}])
    out = run_worker(request(args=ATTACK_ARGS, body=ATTACK_BODY))
    assert out.reply == f"{RID},1,ARGS".encode()
    assert (f"An error occurred while applying exported FP data to request {RID} "
            "(shop.example.test) in zone args: 'args'") in out.messages("error")


# --- queues -----------------------------------------------------------------

def test_workers_end_while_nobody_drains_their_records(core, drain_events):
    """Training records and events go to queues served by the manager: a
    worker's exit never waits for the main loop or the event collector to
    drain them, however much is waiting."""
    take_all(core.q_kt)
    drain_events()
    body = "page=2\r\n" + "x" * 400_000  # a large kind-11 record per request
    rf, vect = {z: NoAttacks() for z in ZONES}, SEE_ALL[1]
    workers = []
    for i in range(12):
        q = CTX.Queue()
        p = CTX.Process(target=core.ai_processing, args=(
            q, request(bt=1, mz="BODY", body=body, request_id=f"r{i}"), f"r{i}", "h", b"3", b"4",
            "", "*", rf, vect, RecordingLogger(), True))
        p.start()
        workers.append((p, q))
    for i, (p, q) in enumerate(workers):
        p.join(60)
        assert p.exitcode == 0
        assert q.get(timeout=5) == f"r{i},0".encode()
    # Nothing was lost on the way: one record per request, about 5 MB in all.
    records = [json.loads(r)[0] for r in take_all(core.q_kt)]
    assert sorted(r["request_id"] for r in records) == sorted(f"r{i}" for i in range(12))
    assert all(r["body"] == body and r["bt"] == "11" for r in records)
