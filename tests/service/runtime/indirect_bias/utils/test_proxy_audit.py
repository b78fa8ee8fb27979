import json
import math
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import proxy_audit
from service.runtime.indirect_bias.utils.proxy_audit import IndirectBiasUtil as U


def test_class_lists_its_operations_in_order():
    names = [n for n in vars(U) if not n.startswith("__")]
    assert names == [
        "get_protected_attributes", "get_feature_details", "is_protected_attr_config_modified",
        "get_formatted_range", "is_protected_attribute", "co_related_attributes_exist",
        "skip_perturbation", "compute_correlated_attr_distribution", "get_attr_value_disribution",
        "get_numerical_range", "get_numeric_value", "process_indirect_bias",
        "does_correlation_information_exist", "validate_correlated_attributes",
        "validate_maj_min_mapping", "get_correlations_for_maj_min_group",
        "get_distinct_attribute_values", "get_num_of_zeros_after_decimal"]
    assert all(isinstance(vars(U)[n], classmethod) for n in names)
    assert U.__bases__ == (object,)


# --- ranges and values -----------------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    ([18, 25], "18-25"), ((0.5, 2.0), "0.5-2.0"), ([1, 2, 3], "1-2"), ([-5, 10], "-5-10"),
    ([1e-05, 2], "1e-05-2"), ([np.int64(3), np.float64(2.5)], "3-2.5")])
def test_get_formatted_range(value, text):
    assert U.get_formatted_range(value) == text


@pytest.mark.parametrize("text, expected", [
    ("18-25", [18, 25]), ("1.5 - 3.25", [1.5, 3.25]), ("10.0-20.0", [10, 20]), ("1-2-3", [1, 2])])
def test_get_numerical_range(text, expected):
    result = U.get_numerical_range(text)
    assert result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize("text, error", [
    ("7", IndexError), ("-5-10", ValueError), ("5--10", ValueError), ("1e-05-2", ValueError)])
def test_get_numerical_range_refuses(text, error):
    with pytest.raises(error):
        U.get_numerical_range(text)


def test_get_numerical_range_reads_bounds_through_the_class():
    class Texts(U):
        @classmethod
        def get_numeric_value(cls, value):
            return "<" + value + ">"

    assert Texts.get_numerical_range("1-2") == ["<1>", "<2>"]


@pytest.mark.parametrize("value, expected", [
    ("10", 10), (10.0, 10), (" 10 ", 10), ("2.50", 2.5), ("1e3", 1000), (True, 1), (1e20, 10**20),
    (-0.0, 0)])
def test_get_numeric_value(value, expected):
    result = U.get_numeric_value(value)
    assert result == expected and type(result) is type(expected)


def test_get_numeric_value_special_and_bad():
    assert math.isnan(U.get_numeric_value("nan"))
    assert U.get_numeric_value("inf") == math.inf
    with pytest.raises(ValueError):
        U.get_numeric_value("ten")
    with pytest.raises(TypeError):
        U.get_numeric_value(None)


@pytest.mark.parametrize("value, zeros", [
    (0.5, 0), (0.05, 1), (0.0000456, 4), (0.00406, 2), (12.25, 0), (-0.05, 1), (2.0, 0), (7, 0),
    (0.1, 1), (0.01, 2), (0.001, 3), (10.1, 1), (2.001, 3), (1e-10, 10), (np.int64(5), 0),
    (np.float64(4.05), 1)])
def test_get_num_of_zeros_after_decimal(value, zeros):
    result = U.get_num_of_zeros_after_decimal(value)
    assert result == zeros and type(result) is int


@pytest.mark.parametrize("value, error", [("1.5", TypeError), (None, TypeError),
                                          (math.nan, ValueError), (math.inf, ValueError)])
def test_get_num_of_zeros_after_decimal_refuses(value, error):
    with pytest.raises(error):
        U.get_num_of_zeros_after_decimal(value)


# --- fairness configuration ------------------------------------------------------------------

def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


def meta(name, role="meta-field"):
    return {"name": name, "metadata": {"modeling_role": role}}


def test_get_protected_attributes_takes_the_first_field_of_a_name():
    params = {"features": [{"feature": "age"}, {"feature": "sex"}, {"feature": "race"},
                           {"feature": "sex"}, {"feature": "zip"}]}
    sub = subscription({"name": "age"}, meta("age"), meta("sex"), meta("race", "Meta-Field"),
                       {"name": "zip", "metadata": {}})
    assert U.get_protected_attributes(params, sub) == ["sex", "sex"]


def test_get_protected_attributes_reads_every_path_before_iterating():
    with pytest.raises(KeyError):
        U.get_protected_attributes({"features": []}, {"entity": {"asset_properties": {}}})


def test_get_feature_details():
    first, second = {"feature": "a", "n": 1}, {"feature": "a", "n": 2}
    assert U.get_feature_details("a", [first, second]) is first
    assert U.get_feature_details("b", [first]) is None
    assert U.get_feature_details("a", []) is None
    with pytest.raises(KeyError):
        U.get_feature_details("a", [{}])


def valid_feature(name="sex", majority=("male",), minority=("female",)):
    attributes = [{"feature": "city", "correlation_value": 0.6}]

    def mapping(group):
        return {"feature_value": group,
                "correlations": [{"feature": "city", "values": []}]}

    return {"feature": name, "majority": list(majority), "minority": list(minority),
            "correlated_attributes": attributes,
            "correlated_majority": [mapping(g) for g in majority],
            "correlated_minority": [mapping(g) for g in minority]}


def config(*features, **params):
    return {"parameters": {"features": list(features), **params}}


@pytest.mark.parametrize("flag", [True, "TRUE", "tRuE"])
def test_process_indirect_bias_forced_writes_nothing(flag):
    cfg = config({"feature": "sex"}, process_indirect_bias=flag)
    before = repr(cfg)
    assert U.process_indirect_bias(cfg, subscription()) is True
    assert repr(cfg) == before


@pytest.mark.parametrize("flag", [False, 1, " true", "yes"])
def test_process_indirect_bias_not_forced(flag):
    cfg = config({"feature": "sex"}, process_indirect_bias=flag, protected_attributes=["old"])
    assert U.process_indirect_bias(cfg, subscription({"name": "sex"})) is False
    assert cfg["parameters"]["protected_attributes"] == ["old"]


def test_process_indirect_bias_stops_at_the_first_incomplete_feature():
    incomplete = {"feature": "race"}
    complete = valid_feature("sex")
    cfg = config(incomplete, complete)
    assert U.process_indirect_bias(cfg, subscription(meta("race"), meta("sex"))) is True
    assert cfg["parameters"]["protected_attributes"] == ["race", "sex"]
    assert incomplete["is_protected_attribute"] is True
    assert "is_protected_attribute" not in complete


def test_process_indirect_bias_all_complete_marks_all():
    a, b = valid_feature("sex"), valid_feature("race", ["w"], ["b", "o"])
    cfg = config(a, b)
    assert U.process_indirect_bias(cfg, subscription(meta("sex"), meta("race"))) is False
    assert a["is_protected_attribute"] is True and b["is_protected_attribute"] is True


def test_is_protected_attr_config_modified_without_protected_attributes_forgets_them():
    existing = {"features": [], "protected_attributes": ["a"]}
    assert U.is_protected_attr_config_modified(existing, {"features": []}, []) is False
    assert "protected_attributes" not in existing
    assert U.is_protected_attr_config_modified(existing, {"features": []}, None) is False


@pytest.mark.parametrize("stored, new", [
    (None, ["a"]), (["a", "b"], ["a", "c"]), (["a", "b"], ["a"]),
])
def test_is_protected_attr_config_modified_names(stored, new):
    existing = {"features": [{"feature": n, "majority": [], "minority": []} for n in "abc"]}
    if stored is not None:
        existing["protected_attributes"] = stored
    assert U.is_protected_attr_config_modified(existing, existing, new) is True


@pytest.mark.parametrize("key, new_value", [("majority", [[18, 30]]), ("minority", [[0, 5]])])
def test_is_protected_attr_config_modified_groups(key, new_value):
    stored = {"feature": "age", "majority": [[18, 25]], "minority": [[60, 99]]}
    new = dict(stored, **{key: new_value})
    assert U.is_protected_attr_config_modified(
        {"features": [stored], "protected_attributes": ["age"]}, {"features": [new]},
        ["age"]) is True


def test_is_protected_attr_config_modified_carries_stored_keys():
    stored = valid_feature("sex")
    stored["is_protected_attribute"] = True
    other = valid_feature("race", ["w"], ["b"])
    new_sex = {"feature": "sex", "majority": ["male"], "minority": ["female"],
               "correlated_attributes": []}
    new_race = {"feature": "race", "majority": ["w"], "minority": ["b"]}
    existing = {"features": [stored, other], "protected_attributes": ["sex", "race"]}
    new = {"features": [new_race, new_sex]}
    assert U.is_protected_attr_config_modified(existing, new, ["race", "sex"]) is False
    assert new_sex["correlated_attributes"] == []  # its own value stays
    assert new_sex["correlated_majority"] is stored["correlated_majority"]
    assert new_sex["is_protected_attribute"] is True
    assert new_race["correlated_minority"] is other["correlated_minority"]


def test_is_protected_attr_config_modified_missing_feature():
    existing = {"features": [], "protected_attributes": ["a"]}
    with pytest.raises(TypeError):
        U.is_protected_attr_config_modified(existing, {"features": []}, ["a"])


# --- validation of stored correlation information --------------------------------------------

def test_complete_information():
    assert U.does_correlation_information_exist(valid_feature()) is True
    numeric = valid_feature("age", [[18, 25]], [[60, 99], [0, 17]])
    assert U.does_correlation_information_exist(numeric) is True


def broken(change):
    feature = valid_feature()
    change(feature)
    return feature


@pytest.mark.parametrize("feature", [
    {"feature": "x"},
    broken(lambda f: f.update(correlated_attributes=None)),
    broken(lambda f: f["correlated_attributes"][0].pop("correlation_value")),
    broken(lambda f: f["correlated_attributes"][0].update(correlation_value=None)),
    broken(lambda f: f.update(correlated_attributes=[OrderedDict(feature="city",
                                                                 correlation_value=0.6)])),
    broken(lambda f: f.update(majority=["male", "other"])),
    broken(lambda f: f["correlated_majority"][0].update(feature_value="Male")),
    broken(lambda f: f["correlated_majority"][0]["correlations"][0].update(feature="town")),
    broken(lambda f: f["correlated_majority"][0].pop("correlations")),
    broken(lambda f: f["correlated_minority"][0]["correlations"].append({"feature": "x"})),
])
def test_incomplete_information(feature):
    assert U.does_correlation_information_exist(feature) is False


def test_no_co_related_attributes_is_complete_without_mappings():
    assert U.does_correlation_information_exist({"correlated_attributes": []}) is True
    weightless = broken(lambda f: f["correlated_attributes"][0].update(correlation_value=0.0))
    assert U.does_correlation_information_exist(weightless) is True


def test_group_lookup_by_host_equality():
    mappings = [{"feature_value": [18, 25], "correlations": ["r"]},
                {"feature_value": 1.0, "correlations": ["one"]},
                {"feature_value": 1.0, "correlations": ["second"]},
                {"feature_value": "x"}]
    assert U.get_correlations_for_maj_min_group(mappings, [18, 25]) is mappings[0]["correlations"]
    assert U.get_correlations_for_maj_min_group(mappings, 1) == ["one"]
    assert U.get_correlations_for_maj_min_group(mappings, True) == ["one"]
    assert U.get_correlations_for_maj_min_group(mappings, "1") is None
    assert U.get_correlations_for_maj_min_group(mappings, (18, 25)) is None
    assert U.get_correlations_for_maj_min_group(mappings, "x") is None
    assert U.get_correlations_for_maj_min_group(None, 1) is None
    assert U.get_correlations_for_maj_min_group([], 1) is None


def test_validation_errors_and_subclass_verdicts():
    with pytest.raises(AttributeError):
        U.does_correlation_information_exist(None)
    with pytest.raises(TypeError):
        U.does_correlation_information_exist(broken(lambda f: f.pop("majority")))

    class Lenient(U):
        @classmethod
        def validate_maj_min_mapping(cls, correlated_maj_min, maj_min, correlated_attributes):
            return True

    assert Lenient.does_correlation_information_exist(
        broken(lambda f: f.update(majority=["male", "other"]))) is True


# --- run-time checks -------------------------------------------------------------------------

def test_is_protected_attribute():
    assert U.is_protected_attribute(config(), "sex") is False
    cfg = config(protected_attributes=["sex"])
    assert U.is_protected_attribute(cfg, "sex") is True
    assert U.is_protected_attribute(cfg, "Sex") is False


@pytest.mark.parametrize("feature, exists", [
    ({"feature": "sex", "correlated_attributes": [{"feature": "x"}]}, True),
    ({"feature": "sex", "correlated_attributes": []}, False),
    ({"feature": "sex"}, False),
])
def test_co_related_attributes_exist_and_skip_perturbation(feature, exists):
    cfg = config(feature, protected_attributes=["sex"])
    assert U.co_related_attributes_exist(cfg, "sex") is exists
    assert U.skip_perturbation(cfg, "sex") is (not exists)
    assert U.co_related_attributes_exist(cfg, "race") is False


def test_given_feature_details_are_used_unless_empty():
    details = {"correlated_attributes": [{"feature": "x"}]}
    assert U.co_related_attributes_exist({}, "sex", details) is True
    assert U.skip_perturbation(config(protected_attributes=["sex"]), "sex",
                               feature_details=details) is False
    with pytest.raises(KeyError):
        U.co_related_attributes_exist({}, "sex", {})


def test_skip_perturbation_of_an_unprotected_attribute_reads_no_features():
    assert U.skip_perturbation({"parameters": {}}, "sex") is False


# --- distinct values -------------------------------------------------------------------------

def test_distinct_values_of_small_frames_and_other_dtypes_are_unique_values():
    four = pd.DataFrame({"a": np.array([3, 1, 3, 2], dtype="int64")})
    items = U.get_distinct_attribute_values(four, "a")
    assert [i["feature_value"] for i in items] == [3, 1, 2]
    assert all(type(i["feature_value"]) is np.int64 for i in items)
    narrow = pd.DataFrame({"a": np.arange(10, dtype="int32")})
    assert len(U.get_distinct_attribute_values(narrow, "a")) == 10
    text = pd.DataFrame({"a": ["x", None, "y", "x", "z", "y"]})
    assert [i["feature_value"] for i in U.get_distinct_attribute_values(text, "a")] == [
        "x", None, "y", "z"]
    assert U.get_distinct_attribute_values(pd.DataFrame({"a": []}), "a") == []


@pytest.mark.parametrize("dtype", ["bool", "boolean", "bool[pyarrow]"])
def test_distinct_values_of_a_boolean_column_are_host_booleans(dtype):
    frame = pd.DataFrame({"a": pd.array([True, False, True, True, False], dtype=dtype)})
    items = U.get_distinct_attribute_values(frame, "a")
    assert items == [{"feature_value": True}, {"feature_value": False}]
    assert all(type(i["feature_value"]) is bool for i in items)
    assert json.loads(json.dumps(items)) == items


def ranges(items):
    return [i["feature_value"] for i in items]


def test_distinct_values_as_classes_of_five_rows_or_more():
    frame = pd.DataFrame({"a": np.array([1, 2, 3, 4, 9, 10, 20, 21, 22], dtype="int64")})
    out = ranges(U.get_distinct_attribute_values(frame, "a"))
    assert all(type(b) is int for r in out for b in r)
    assert out[0][0] == 1 and out[-1][1] == 22
    assert all(out[i][1] + 1 == out[i + 1][0] for i in range(len(out) - 1))


def test_equal_values_give_one_class():
    frame = pd.DataFrame({"a": np.array([7] * 5, dtype="int64")})
    assert ranges(U.get_distinct_attribute_values(frame, "a")) == [[7, 7]]
    floats = pd.DataFrame({"a": [0.5] * 6 + [np.nan]})
    assert ranges(U.get_distinct_attribute_values(floats, "a")) == [[0.5, 0.5]]


@pytest.mark.parametrize("breaks, dtype, expected", [
    ([1.0, 3.0, 5.0, 8.0, 10.0], "int64", [[1, 3], [4, 5], [6, 8], [9, 10]]),
    ([1.0, 2.0, 2.0, 2.0, 5.0], "int64", [[1, 2], [3, 5]]),
    ([0.5, 1.25, 4.05, 7.0, 9.5], "float64", [[0.5, 1.25], [1.35, 4.05], [4.06, 7.0], [7.1, 9.5]]),
    ([1.0, 1.001, 1.002, 1.003, 2.0], "float64", [[1.0, 1.0], [1.0, 2.0]]),
])
def test_distinct_classes_from_breaks(monkeypatch, breaks, dtype, expected):
    class Fixed:
        @staticmethod
        def jenks_breaks(values, n_classes):
            assert n_classes == 4
            return breaks

    monkeypatch.setattr(proxy_audit, "jenkspy", Fixed)
    frame = pd.DataFrame({"a": np.arange(6).astype(dtype)})
    out = ranges(U.get_distinct_attribute_values(frame, "a"))
    assert out == expected
    assert all(type(b) is (int if dtype == "int64" else float) for r in out for b in r)


# --- outcome counts --------------------------------------------------------------------------

@pytest.fixture
def scored():
    return pd.DataFrame({
        "sex": ["m", "m", "m", "f", "f", "1"],
        "age": np.array([20, 30, 40, 50, 25, 60], dtype="int64"),
        "flag": [True, True, False, False, True, False],
        "city": ["a", "a", "b", "b", "a", "a"],
        "income": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        "label": np.array([1, 0, 1, 1, 0, 1], dtype="int64"),
    })


INPUTS = {"class_label": "label", "favourable_class": [1], "unfavourable_class": [0]}


def stored(attribute, majority, minority):
    return config({"feature": attribute, "correlated_majority": majority,
                   "correlated_minority": minority})


def label_record(value, count, label, percent, favourable):
    return {"correlated_feature_value": value, "count": count, "label": label,
            "total_rows_percent": percent, "is_favourable": favourable}


def test_counts_per_value_and_label(scored):
    cfg = stored("sex", [{"feature_value": "m", "correlations": [
        {"feature": "city", "values": [{"feature_value": "a", "relative_weight": 0.67},
                                       {"feature_value": "z", "relative_weight": 0.0}]},
        {"feature": "income", "values": [{"feature_value": [1.5, 3.0]}]},
    ]}], [])
    result = U.compute_correlated_attr_distribution(scored, cfg, INPUTS, "sex", "m",
                                                    is_majority=1)
    assert list(result) == ["city", "income"]
    assert result["city"] == [label_record("a", 1, 1, 67.0, True),
                              label_record("a", 1, 0, 67.0, False)]
    assert result["income"] == [label_record([1.5, 3.0], 1, 1, 67.0, True),
                                label_record([1.5, 3.0], 1, 0, 67.0, False)]


def test_values_missing_from_the_mapping_are_the_group_distinct_values(scored):
    cfg = stored("sex", [], [{"feature_value": "f", "correlations": [{"feature": "city"}]}])
    result = U.compute_correlated_attr_distribution(scored, cfg, INPUTS, "sex", "f")
    assert result == {"city": [label_record("b", 1, 1, 50.0, True),
                               label_record("a", 1, 0, 50.0, False)]}


@pytest.mark.parametrize("group, rows", [("False", 3), ("True", 3), (False, 3)])
def test_boolean_group_values(scored, group, rows):
    value = group if isinstance(group, bool) else group == "True"
    cfg = stored("flag", [], [{"feature_value": value, "correlations": [
        {"feature": "city", "values": [{"feature_value": "a"}, {"feature_value": "b"}]}]}])
    result = U.compute_correlated_attr_distribution(scored, cfg, INPUTS, "flag", group)
    assert sum(r["count"] for r in result["city"]) == rows


def test_object_column_takes_the_group_as_text(scored):
    cfg = stored("sex", [], [{"feature_value": "1", "correlations": [
        {"feature": "city", "values": [{"feature_value": "a"}]}]}])
    result = U.compute_correlated_attr_distribution(scored, cfg, INPUTS, "sex", 1)
    assert result == {"city": [label_record("a", 1, 1, 100.0, True)]}


def test_numeric_protected_attribute_group_from_range_text(scored):
    cfg = stored("age", [{"feature_value": [18, 25], "correlations": [
        {"feature": "city", "values": [{"feature_value": "a"}]}]}], [])
    result = U.compute_correlated_attr_distribution(scored, cfg, INPUTS, "age", "[18, 25]", True)
    assert result == {"city": [label_record("a", 1, 1, 100.0, True),
                               label_record("a", 1, 0, 100.0, False)]}
    with pytest.raises(TypeError):
        U.compute_correlated_attr_distribution(scored, cfg, INPUTS, "age", 3)


def test_empty_group_needs_no_configuration(scored):
    assert U.compute_correlated_attr_distribution(scored, {}, INPUTS, "sex", "nobody") == {}
    with pytest.raises(KeyError):
        U.compute_correlated_attr_distribution(scored, {}, {"class_label": "label"}, "sex", "m")


@pytest.mark.parametrize("data", [None, [1, 2], "frame"], ids=["none", "list", "frame"])
@pytest.mark.parametrize("missing", list(INPUTS))
def test_a_key_missing_from_the_inputs_is_the_first_error_whatever_the_data(scored, data, missing):
    inputs = {key: value for key, value in INPUTS.items() if key != missing}
    frame = scored if data == "frame" else data
    with pytest.raises(KeyError) as caught:
        U.compute_correlated_attr_distribution(frame, {}, inputs, "sex", "m")
    assert caught.value.args == (missing,)


@pytest.mark.parametrize("cfg", [
    config(),
    stored("sex", None, []) | {"parameters": {"features": [{"feature": "sex",
                                                            "correlated_minority": []}]}},
    stored("sex", [{"feature_value": "f", "correlations": []}], []),  # no mapping for "m"
])
def test_nothing_stored_for_the_group_gives_an_empty_result(scored, cfg):
    assert U.compute_correlated_attr_distribution(scored, cfg, INPUTS, "sex", "m", True) == {}


def test_attribute_without_matching_rows_stays_in_the_result(scored):
    cfg = stored("sex", [{"feature_value": "m", "correlations": [
        {"feature": "city", "values": [{"feature_value": "zz"}]}]}], [])
    inputs = {"class_label": "label", "favourable_class": [[0.5, 1.0]], "unfavourable_class": []}
    assert U.compute_correlated_attr_distribution(scored, cfg, inputs, "sex", "m", True) == {
        "city": []}


def test_percentage_keeps_float_artefacts():
    frame = pd.DataFrame({"g": ["x"] * 100, "v": ["a"] * 29 + ["b"] * 71, "label": [1] * 100})
    cfg = stored("g", [], [{"feature_value": "x", "correlations": [
        {"feature": "v", "values": [{"feature_value": "a"}]}]}])
    result = U.compute_correlated_attr_distribution(frame, cfg, INPUTS, "g", "x")
    assert result["v"][0]["total_rows_percent"] == 28.999999999999996


def test_label_ranges_and_single_labels():
    df = pd.DataFrame({"y": [0.2, 0.5, 0.9, 1.0, 1.2]})
    record = U.get_attr_value_disribution(df, "v", [0.5, 1.0], "y", True, 50.0)
    assert record == label_record("v", 3, [0.5, 1.0], 50.0, True)
    assert U.get_attr_value_disribution(df, "v", 7, "y", False, 1.0) is None
    with pytest.raises(ValueError):  # only a list is a range; a pair is compared as a value
        U.get_attr_value_disribution(df, "v", (0.5, 1.0), "y", False, 1.0)
