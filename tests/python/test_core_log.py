"""The logging routine and its event record."""
import time

import pytest

from support.peak_memory import measures_memory, peak_growth


@pytest.mark.parametrize("level, method", [
    ("debug", "info"), ("info", "info"), ("warn", "warning"), ("error", "error"), ("fatal", "error"),
    ("Warn", "info"), ("warning", "info"), ("ERROR", "info"), (" warn", "info"), (3, "info"),
])
def test_level_chooses_the_logger_method(core, log, drain_events, level, method):
    core.log_processing(log, level, "ml", "text %s {}")
    assert log.records == [(method, "text %s {}")]
    (event,) = drain_events()
    assert event[:4] == ["event", "orv", level, "ml"] and event[5] == "text %s {}"


def test_event_time_is_whole_seconds(core, log, drain_events):
    before = int(time.time())
    core.log_processing(log=log, level="info", category="ml", description="a")
    core.log_processing(log, "info", "ml", "b")
    events = drain_events()
    assert [e[5] for e in events] == ["a", "b"]
    assert all(type(e[4]) is int and before <= e[4] <= int(time.time()) for e in events)


def test_event_time_is_never_before_the_second_it_was_logged_in(core, log, drain_events):
    # Around the turn of a second, where a coarser clock still names the
    # previous one for a few milliseconds.
    while time.time() % 1 < 0.99:
        time.sleep(0.002)
    logged = []
    end = time.time() + 0.03
    while time.time() < end:
        logged.append(int(time.time()))
        core.log_processing(log, "info", "ml", str(len(logged)))
    events = drain_events()
    assert [e[5] for e in events] == [str(i + 1) for i in range(len(logged))]
    assert [b for b, e in zip(logged, events) if e[4] < b] == []


def test_a_broken_logger_is_reported_on_stdout(core, drain_events, capsys):
    core.log_processing(None, "info", "ml", "lost")
    assert capsys.readouterr().out.startswith("An error occurred while storing event to queue: ")
    assert drain_events() == []


def test_event_waits_for_a_reader_started_later(core, log, drain_events):
    import multiprocessing

    core.log_processing(log, "info", "misc", "early")
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    p = ctx.Process(target=lambda: out.put(core.q_ec.get(timeout=10)))
    p.start()
    assert out.get(timeout=20)[5] == "early"
    p.join(20)


def test_user_information_of_urls_is_masked_in_the_message_and_the_event(core, log, drain_events):
    text = ("An error occurred while receiving data from http://u:pa/ss@api.test/qw-api/x: ConnectionError: "
            "refused for url: http://u:pa/ss@api.test/qw-api/x \ud800")
    core.log_processing(log, "error", "network", text)
    shown = ("An error occurred while receiving data from http://***@api.test/qw-api/x: ConnectionError: "
             "refused for url: http://***@api.test/qw-api/x \ud800")
    assert log.records == [("error", shown)]
    assert drain_events()[0][5] == shown


# A URL ends where a URL cannot go on: an "@" after its end is the text's.
@pytest.mark.parametrize("text, shown", [
    ('<x xmlns="http://schemas.example/a"><m>aaaaa@bbb.com</m></x>',
     '<x xmlns="http://schemas.example/a"><m>aaaaa@bbb.com</m></x>'),
    ("{'http': 'http://h.test/p', 'to': 'a@b.test'}", "{'http': 'http://h.test/p', 'to': 'a@b.test'}"),
    ("see http://h.test/a|b@c.test or http://h.test/a\tb@c.test", "see http://h.test/a|b@c.test or http://h.test/a\tb@c.test"),
    ("proxy 'http://u:p@px.test:3128' mail a@b.test", "proxy 'http://***@px.test:3128' mail a@b.test"),
])
def test_urls_end_where_a_url_cannot_go_on(core, log, drain_events, text, shown):
    core.log_processing(log, "info", "misc", text)
    assert log.records == [("info", shown)]
    assert drain_events()[0][5] == shown


def test_an_overlong_description_is_cut_with_its_length(core, log, drain_events):
    text = "x" * 20000 + "\u00e9" * 5
    core.log_processing(log, "info", "misc", text)
    shown = "x" * 16000 + "... (20005 characters)"
    assert log.records == [("info", shown)]
    assert drain_events()[0][5] == shown


@measures_memory
def test_secrets_registered_one_after_another_hold_what_masks_them_only():
    # A geolocation token rotated 500 times, each used in a look-up (of an
    # address that is not public, which sends nothing), then the first and
    # the last in messages: every matcher built along the way was kept
    # (1.27 GB); one is enough.
    grown, _, logged = peak_growth(
        setup="""
            import random
            rng = random.Random(7)
            alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
            tokens = ["".join(rng.choice(alphabet) for _ in range(24)) for _ in range(500)]

            def rotate():
                for token in tokens:
                    core.get_geoip("10.0.0.1", token, {}, {}, log)
                for token in (tokens[0], tokens[-1]):
                    core.log_processing(log, "info", "geo", "token " + token)
            """,
        warm_up="None",
        call="rotate()")
    assert grown < 48 << 20, f"grew by {grown >> 20} MiB"
    assert logged == [("info", "token ***")] * 2
