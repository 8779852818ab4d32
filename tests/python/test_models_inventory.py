"""The model inventory over a real models directory."""
import gzip
import hashlib
import pickle

import pytest

from support.models import build_models  # noqa: F401  (fixture)


def md5(*contents):
    return hashlib.md5(b"".join(contents)).hexdigest()


def test_names_and_digests(core, log, tmp_path):
    (tmp_path / "a_rf.ml").write_bytes(b"ab")
    (tmp_path / "a_vect.ml").write_bytes(b"c")
    (tmp_path / "b_rf.ml").write_bytes(b"B")
    (tmp_path / "kt.json").write_bytes(b"[]")
    (tmp_path / "tmp").mkdir()
    models_list, models_dict = core.get_models_dict(str(tmp_path), log)
    assert sorted(models_list) == ["a", "b"]
    assert models_dict == {"a": md5(b"abc"), "b": md5(b"B")}
    assert list(models_dict) == models_list
    assert log.messages() == [f"{n} md5: {models_dict[n]}" for n in models_list] + [
        "Models processing finished"]


def test_digest_of_a_name_covers_every_model_file_beginning_with_it(core, log, tmp_path):
    for name, content in [("a_rf.ml", b"1"), ("a_vect.ml", b"2"), ("ab_rf.ml", b"3"),
                          ("ab_vect.ml", b"4"), ("a.ml", b"0"), ("x_rf.ml_rf.ml", b"x"),
                          ("v_vect.ml", b"v"), (".h_rf.ml", b"h"), ("C_rf.ML", b"c")]:
        (tmp_path / name).write_bytes(content)
    models_list, models_dict = core.get_models_dict(tmp_path, log)  # a path object will do
    assert sorted(models_list) == ["a", "ab", "x"]
    assert models_dict == {"a": md5(b"0", b"1", b"2", b"3", b"4"), "ab": md5(b"3", b"4"),
                           "x": md5(b"x")}


def test_wildcards_in_a_name_act_as_wildcards(core, log, tmp_path):
    (tmp_path / "[ab]_rf.ml").write_bytes(b"1")
    (tmp_path / "b_vect.ml").write_bytes(b"2")
    models_list, models_dict = core.get_models_dict(str(tmp_path), log)
    # "[ab]*.ml" matches b_vect.ml, not the file the name came from.
    assert models_list == ["[ab]"] and models_dict == {"[ab]": md5(b"2")}


def test_model_files_of_the_fixture(core, log, tmp_path, build_models):
    rf_path, vect_path = build_models(tmp_path, "sub_shop.example.test")
    models_list, models_dict = core.get_models_dict(str(tmp_path), log)
    assert models_list == ["sub_shop.example.test"]
    assert models_dict["sub_shop.example.test"] == md5(rf_path.read_bytes(), vect_path.read_bytes())
    with gzip.open(vect_path) as f:
        assert pickle.load(f).keys() == set(core.zones)


@pytest.mark.parametrize("models_dir", ["missing", "empty"])
def test_missing_or_empty_directory(core, log, tmp_path, models_dir):
    (tmp_path / "empty").mkdir()
    assert core.get_models_dict(str(tmp_path / models_dir), log) == ([], {})
    assert log.messages() == ["Models processing finished"]


def test_unreadable_match_stops_with_the_pair_built_so_far(core, log, tmp_path):
    (tmp_path / "z_rf.ml").mkdir()
    models_list, models_dict = core.get_models_dict(str(tmp_path), log)
    assert models_list == ["z"] and models_dict == {}
    assert log.messages("error") == [
        "An error occurred while processing new models: [Errno 21] Is a directory: "
        f"'{tmp_path / 'z_rf.ml'}'"]
    assert "Models processing finished" not in log.messages()


def test_bad_directory_argument_is_logged_not_raised(core, log):
    assert core.get_models_dict(5, log) == ([], {})
    assert log.messages("error") == [
        "An error occurred while processing new models: "
        "expected str, bytes or os.PathLike object, not int"]
