"""The JSON and base64 tests and the JSON flattener."""
import json

import pytest


@pytest.mark.parametrize("text, expected", [
    ("{}", True), ("[]", True), ('[{"a": 1}, {}]', True), (' \n{"a": [1, "x"]}\r\n ', True),
    ('{"a": NaN, "b": -Infinity, "c": Infinity}', True), ('{"a": 1, "a": 2}', True),
    ('[{"a": 1}, 2]', False), ("[1, 2]", False), ('"text"', False), ("3", False), ("true", False),
    ("null", False), ("", False), ("  \n", False), ("{'a': 1}", False), ('{"a": 1} x', False),
    ('{"a": 1}{}', False), ("\ufeff{}", False), ('{"a": "\x01"}', False), ('{"a": "\\x"}', False),
    ('{"a": 01}', False), ('{"a": 1.}', False), ('{"a": 1e}', False), ('{"a": -}', False),
    ('{"a": 1,}', False), ('{"a" 1}', False), ('{"a": tru}', False), ('{"\\ud800": "\u00e9"}', True),
    ("[" * 600 + "]" * 600, False), ("\u00a0{}", False), ('{"a": 1e5, "b": -0.5E-3}', True),
    # The interpreter converts integers of at most 4,300 digits; a float has no such limit.
    pytest.param('{"a": %s}' % ("7" * 4300), True, id="4300 digits"),
    pytest.param('{"a": -%s}' % ("7" * 4300), True, id="-4300 digits"),
    pytest.param('{"a": %s}' % ("7" * 4301), False, id="4301 digits"),
    pytest.param('[{"a": [1, -%s]}]' % ("7" * 4301), False, id="-4301 digits in a list"),
    pytest.param('{"a": %s.5, "b": %se2}' % ("7" * 5000, "7" * 5000), True, id="5000 digits as floats"),
    pytest.param('{"a": %se}' % ("7" * 4301), False, id="4301 digits before a bare e"),
])
def test_is_json(core, text, expected):
    assert core.is_json(text) is expected
    if expected:
        json.loads(text)  # what passes also parses for the caller


def test_is_json_never_raises(core):
    assert core.is_json(None) is False and core.is_json(b"{}") is False


@pytest.mark.parametrize("text, expected", [
    ("", True), ("MTIzNA==", True), ("YWJj", True), ("YWI=", True), ("YWI", False), ("YR==", False),
    ("YWJj\n", False), ("YW Jj", False), ("YW-j", False), ("YW_j", False), ("1234", False),
    ("12345678", False), ("123=", False), ("12==", False), ("\u0661\u0662\u0663\u0664", False),
    ("====", False), ("YW=j", False), ("QUJD", True), ("a+/A", True), (None, False), (5, False),
])
def test_is_base64(core, text, expected):
    assert core.is_base64(text) is expected


@pytest.mark.parametrize("value, keys, values", [
    ("text", [], []), (5, [], []), (None, [], []), ({}, [], []), ([], [], []),
    ({"a": {"b": {"c": 1}}}, ["c", "b", "a"], [1]),
    ({"q": []}, ["q"], []),
    ({"a": [1, [2, 3]], "a2": None}, ["a", "a2"], [1, [2, 3], None]),
    ([1, "x", [2]], [], []),
    ({"b": [{"y": {"z": 2}, "x": 1}, [3, 4], 5], "a": "s"},
     ["a", "x", "z", "y", "b"], ["s", 1, 2, {"z": 2}, 1, [3, 4], 5]),
    ([{"b": 1, "a": 2}, {"c": 3}], ["a", "b", "c"], [2, 1, 3]),
    ({"\u00e9": 1, "z": 2, "B": 3}, ["B", "z", "\u00e9"], [3, 2, 1]),
])
def test_get_keys_values(core, value, keys, values):
    k, v = [], []
    result = core.get_keys_values(value, k, v)
    assert result == (keys, values) and result[0] is k and result[1] is v


def test_get_keys_values_appends_to_given_lists(core):
    k, v = ["old"], [0]
    core.get_keys_values(dict_or_list={"a": 1}, keys_list=k, values_list=v)
    assert (k, v) == (["old", "a"], [0, 1])


class _ClearingKey(str):
    """A member name whose comparison empties the list being walked."""
    victim = []

    def __lt__(self, other):
        self.victim.clear()
        return str.__lt__(self, other)


def test_get_keys_values_on_lists_that_change_while_walked(core):
    # Values appended to the very list being walked.
    x = [{"a": i} for i in range(4)]
    assert core.get_keys_values(x, [], x) == (["a"] * 4, x)
    assert x[4:] == [0, 1, 2, 3]
    # A member's array that is also the value list: walked as it was, no endless growth.
    items = [1, 2]
    assert core.get_keys_values({"k": items}, [], items) == (["k"], [1, 2, 1, 2])
    # A name's comparison empties the list: the walk stops where the list now ends.
    _ClearingKey.victim = victim = [{_ClearingKey("b"): 1, _ClearingKey("a"): 2}, {"c": 3}, {"d": 4}]
    assert core.get_keys_values(victim, [], []) == (["a", "b"], [2, 1])
    assert victim == []
