"""The list of ML virtual hosts: ordering, and the request to the firewall API
(a loopback back end) with its endless retry."""
import itertools

import pytest

PATH = "/qw-api/get_vhosts_list"
HEADERS = {"User-Agent": "Quelvar AI ORV Service (test-uuid)"}


def answer(entries, status="success"):
    """The firewall API's literal answer: a dict whose vhosts_list is itself
    the literal text of a list."""
    return repr({"status": status, "vhosts_list": repr(entries)})


# --- ordering ---------------------------------------------------------------

def test_groups_and_lengths_whatever_the_received_order(core, log):
    entries = ["*", "b.x", ".a.x", "*.a.x", "a.x", "bb.x"]
    for perm in itertools.permutations(entries):
        assert core.vhosts_list_processing(list(perm), log) == [
            "bb.x", "a.x", "b.x", ".a.x", "*.a.x", "*"]
    assert log.records == []


def test_equal_lengths_in_code_point_order_and_trimmed_entries(core, log):
    got = core.vhosts_list_processing(["b.x", "B.x", "1.x", " a.x", "a.x", "\t*\n", ".", "*.", " "], log)
    # "a.x" received twice (once with a blank) gives two equal entries; an
    # entry of blanks becomes the empty text, last of the exact names.
    assert got == ["1.x", "B.x", "a.x", "a.x", "b.x", "", ".", "*.", "*"]


def test_unicode_entries_are_placed_by_their_unicode_length_and_held_in_idna_form(core, log):
    got = core.vhosts_list_processing(["пример.рф", "longer-name.x", ".пример.рф", "*.пример.рф"], log)
    assert got == ["longer-name.x", "xn--e1afmkfd.xn--p1ai", ".xn--e1afmkfd.xn--p1ai",
                   "*.xn--e1afmkfd.xn--p1ai"]


def test_non_text_entry_returns_the_list_as_far_as_processed(core, log):
    got = core.vhosts_list_processing(["b.x", "", 5, "a.x"], log)
    assert got == ["b.x", 5, "a.x"]
    assert log.messages("error") == [
        "An error occurred while processing OpenAPI vhosts list: 'int' object has no attribute 'strip'"]


# --- the request to the firewall API ---------------------------------------

@pytest.fixture
def fetch(core, log, backend, fast_waits, drain_events):
    drain_events()

    def run(prev=(), debug=False, url=None):
        got = core.get_vhosts_list(list(prev), backend.url + PATH if url is None else url, "k3y",
                                   {}, HEADERS, log, debug)
        return got, [(e[2], e[3], e[5]) for e in drain_events()]

    return run


def test_success_orders_the_list_and_logs_it(fetch, backend):
    backend.script(PATH, body=answer(["*", "b.x", ".a.x", "", "b.x"]))
    got, events = fetch()
    assert got == ["b.x", ".a.x", "*"]
    assert events == [("info", "ml", "The list of Quelvar AI virtual hosts received from Quelvar WAF "
                                       "API: b.x, .a.x, *")]
    [req] = backend.requests
    assert (req.method, req.path, req.form()) == ("POST", PATH, [("key", "k3y")])
    assert req.header("User-Agent") == HEADERS["User-Agent"]


def test_unchanged_list_is_logged_only_with_debug(fetch, backend):
    backend.script(PATH, body=answer(["a.x", "*"]))
    assert fetch(prev=["a.x", "*"]) == (["a.x", "*"], [])
    assert fetch(prev=["a.x", "*"], debug=True)[1] == [
        ("debug", "ml", "The list of Quelvar AI virtual hosts has not been changed")]


def test_list_of_empty_texts_gives_an_empty_list_without_the_warning(fetch, backend):
    backend.script(PATH, body=answer(["", ""]))
    assert fetch(prev=["a.x"]) == ([], [
        ("info", "ml", "The list of Quelvar AI virtual hosts received from Quelvar WAF API: ")])


def test_empty_list_is_returned_at_once(fetch, backend):
    backend.script(PATH, body=answer([]))
    assert fetch(prev=["a.x"]) == ([], [("warn", "ml", "An empty list of Quelvar AI virtual hosts is received")])


def test_retries_every_failure_until_the_api_answers(fetch, backend):
    url = backend.url + PATH
    backend.script(PATH, status=503, times=1)
    backend.script(PATH, status=204, times=1)                        # passes the status test, no literal
    backend.script(PATH, body="{'status': 'error'}", times=1)        # not a success
    backend.script(PATH, body="{'status': 'success', 'vhosts_list': ['a.x']}", times=1)  # list, not text
    backend.script(PATH, body='{"status": "success", "vhosts_list": null}', times=1)     # JSON null
    backend.script(PATH, close=True, times=1)                        # no answer at all
    backend.script(PATH, body=answer(["a.x"]))
    got, events = fetch()
    assert got == ["a.x"]
    assert len(backend.requests) == 7
    prefix = f"An error occurred while receiving data from {url}: "
    assert events[:5] == [
        ("error", "api", prefix + "<Response [503]>"),
        ("error", "api", prefix + "invalid syntax (<unknown>, line 0)"),
        ("error", "api", prefix + "{'status': 'error'}"),
        ("error", "api", prefix + "malformed node or string: ['a.x']"),
        ("error", "api", prefix + "the answer is not a literal: a name at line 1, column 38"),  # refused unparsed
    ]
    level, category, text = events[5]
    assert (level, category) == ("error", "network")
    assert text.startswith("An error occurred while receiving Quelvar AI virtual hosts list: ConnectionError")
    assert events[6][2].startswith("The list of Quelvar AI virtual hosts received")


def test_empty_url_makes_no_request(fetch, backend):
    got, events = fetch(url="")
    assert got == [] and backend.requests == []
    assert [e[:2] for e in events] == [("error", "api")]


def test_wrong_argument_types_are_type_errors(core, log):
    with pytest.raises(TypeError):
        core.get_vhosts_list([], "http://127.0.0.1:1/x", "k", "not a map", HEADERS, log, False)
    with pytest.raises(TypeError):
        core.get_vhosts_list([], "http://127.0.0.1:1/x", "k", {})  # missing arguments
