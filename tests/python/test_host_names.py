"""IDNA form of virtual-host entries and model names of list entries."""
import pytest

IDNA_MSG = "An error occurred while IDNA normalization for virtual host {}: "
NORM_MSG = "An error occurred while normalizing vhost {}: "


@pytest.mark.parametrize("vhost, expected", [
    ("пример.рф", "xn--e1afmkfd.xn--p1ai"),
    (".пример.рф", ".xn--e1afmkfd.xn--p1ai"),
    ("*.пример.рф", "*.xn--e1afmkfd.xn--p1ai"),
    ("ПРИМЕР.рф", "xn--e1afmkfd.xn--p1ai"),
    ("Shop.пример.рф", "Shop.xn--e1afmkfd.xn--p1ai"),
    ("Shop.ORG", "Shop.ORG"),
    ("shop.org:8080", "shop.org:8080"),
    ("*", "*"),
    ("xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"),
    ("straße.de", "strasse.de"),
    ("shop.org.", "shop.org."),
    ("пример.рф.", "xn--e1afmkfd.xn--p1ai."),
    ("пример。рф", "xn--e1afmkfd.xn--p1ai"),
    (".", "."),
    ("", ""),
    ("a" * 63 + ".org", "a" * 63 + ".org"),
    ("bücher.example", "xn--bcher-kva.example"),
])
def test_idna_form(core, log, drain_events, vhost, expected):
    assert core.idna_vhost_list_normalization(vhost, log) == expected
    assert log.records == []


@pytest.mark.parametrize("vhost", ["..x", "a..b", "a" * 64 + ".org", "..", "\ue000.org", "xn--bü.de", "\u05d0a.org", "\u0085.org"])
def test_idna_failure_logs_and_keeps_the_entry(core, log, drain_events, vhost):
    assert core.idna_vhost_list_normalization(vhost=vhost, log=log) == vhost
    ((method, msg),) = log.records
    assert method == "error" and msg.startswith(IDNA_MSG.format(vhost)) and len(msg) > len(IDNA_MSG.format(vhost))
    (event,) = drain_events()
    assert event[2:4] == ["error", "parsing"] and event[5] == msg


@pytest.mark.parametrize("value", [5, None, b".shop.org", ["a"]])
@pytest.mark.parametrize("func", ["idna_vhost_list_normalization", "vhost_normalization"])
def test_a_value_that_is_not_text_comes_back_unchanged(core, log, drain_events, func, value):
    assert getattr(core, func)(value, log) is value
    ((method, msg),) = log.records
    assert method == "error" and msg.startswith(NORM_MSG.format(value))
    assert drain_events()[0][3] == "parsing"


@pytest.mark.parametrize("vhost, expected", [
    ("*", "all"),
    (".shop.org", "shop.org"),
    ("*.shop.org", "sub_shop.org"),
    ("shop.org", "shop.org"),
    (".", ""),
    ("*.", "sub_"),
    ("..x", ".x"),
    ("*x", "*x"),
    ("**.x", "**.x"),
    ("*.*.x", "sub_*.x"),
    (".xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"),
    ("", ""),
    ("all", "all"),
])
def test_model_name(core, log, vhost, expected):
    assert core.vhost_normalization(vhost=vhost, log=log) == expected
    assert log.records == []


def test_arguments_are_checked_by_the_interpreter(core, log):
    with pytest.raises(TypeError):
        core.idna_vhost_list_normalization("a")
    with pytest.raises(TypeError):
        core.vhost_normalization("a", log, 1)
