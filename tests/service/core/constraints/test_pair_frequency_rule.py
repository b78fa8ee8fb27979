import collections
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from service.core.constraints import pair_frequency_rule
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.pair_frequency_rule import CatCatDistributionConstraint

NAN = float("nan")


def categorical(name, data):
    column = DataColumn(name, ColumnType.CATEGORICAL)
    column.compute_stats(data)
    return column


def learnt(data, source="s", target="t"):
    c = CatCatDistributionConstraint()
    c.learn_constraints(categorical(source, data), categorical(target, data), data)
    return c


def loaded(rare, cid="p1"):
    c = CatCatDistributionConstraint()
    c.from_json({"name": "pair_frequency_rule", "id": cid, "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "rare_combinations": rare}})
    return c


def test_construction_and_module_surface():
    c = CatCatDistributionConstraint()
    assert c.__doc__ == "Class responsible to generate categorical - categorical constraint"
    assert c.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert (c.src_col_name, c.trgt_col_name) == (None, None)
    assert type(c.rare_combinations) is collections.OrderedDict and not c.rare_combinations
    assert c._check_violations(pd.DataFrame(), pd.DataFrame()) == {}
    assert [n for n in vars(pair_frequency_rule) if not n.startswith("__")] == [
        "OrderedDict", "pd", "DataColumn", "ConstraintKind", "ConstraintName", "DataConstraint",
        "CATEGORY_PROPORTION_THRESHOLD", "CatCatDistributionConstraint",
    ]
    assert pair_frequency_rule.CATEGORY_PROPORTION_THRESHOLD == 0.1


def test_private_tables():
    c = CatCatDistributionConstraint()
    support = c._CatCatDistributionConstraint__get_support({"a": 1, "b": 3}, 4)
    assert support == {"a": 0.25, "b": 0.75}
    lift = c._CatCatDistributionConstraint__get_lift({"a": 0.5}, {"x": 0.5, "y": 0.25})
    assert lift == {"a": {"x": 0.25, "y": 0.125}}
    expected = c._CatCatDistributionConstraint__get_expected_joint_counts({34: 34}, {180: 180}, 204)
    assert expected == {34: {180: 2}}  # 2.9999999999999996
    with pytest.raises(TypeError):
        c._CatCatDistributionConstraint__get_support(collections.OrderedDict(a=1), 4)
    with pytest.raises(AttributeError):
        c._CatCatDistributionConstraint__get_lift(None, {})


def pairs_frame(rows, pair_rows):
    """`rows` training rows: source "a" on the first half, "b" on the rest, target "x" on the first
    tenth and "y" on the rest, except that `pair_rows` of the ("a", "x") pair are moved to "b"."""
    half, tenth = rows // 2, rows // 10
    s = ["a"] * half + ["b"] * (rows - half)
    t = ["y"] * rows
    for i in range(pair_rows):
        t[i] = "x"
    for i in range(tenth - pair_rows):
        t[half + i] = "x"
    return pd.DataFrame({"s": s, "t": t})


@pytest.mark.parametrize("pair_rows, rare", [(0, True), (4, True), (5, False)])
def test_expected_count_boundary_at_1000_rows(pair_rows, rare, plain):
    # 500 x 100 / 1000 rows: expected count int(5.000000000000001) = 5, upper threshold 20
    c = learnt(pairs_frame(1000, pair_rows))
    entries = [{"source_value": "a", "target_values": ["x"]}] if rare else []
    assert c.rare_combinations == entries
    assert c.constraint_learned is rare
    assert c.rare_combinations == reference(plain, pairs_frame(1000, pair_rows))


@pytest.mark.parametrize(
    "rows, source_rows, target_rows, rare",
    [
        (204, 34, 180, False),  # 2.9999999999999996: expected count 2
        (204, 45, 136, False),
        (200, 100, 60, True),  # expected count 3, upper threshold 4
        (199, 100, 60, False),  # upper threshold 3
    ],
)
def test_boundaries_of_the_expected_count(rows, source_rows, target_rows, rare):
    # "a" never meets "x"; the counts come from the column statistics, not from the frame
    data = pd.DataFrame({"s": ["a"] * source_rows + ["b"] * (rows - source_rows),
                         "t": ["y"] * source_rows + ["x"] * (rows - source_rows)})
    source, target = categorical("s", data), categorical("t", data)
    source.value_counts = pd.Series({"a": source_rows, "b": rows - source_rows})
    target.value_counts = pd.Series({"x": target_rows, "y": rows - target_rows})
    c = CatCatDistributionConstraint()
    c.learn_constraints(source, target, data)
    found = {e["source_value"]: e["target_values"] for e in c.rare_combinations}
    assert ("x" in found.get("a", [])) is rare


def test_learnt_content_and_entries(plain):
    rng = np.random.default_rng(1)
    n = 3000
    s = rng.choice([3, 1, 2], n)
    t = rng.choice(["p", "q", "r", "z"], n, p=[0.4, 0.3, 0.2, 0.1])
    # source 1 never meets "q" or "r"; source 3 never meets "z"
    t[(s == 1) & np.isin(t, ["q", "r"])] = "p"
    t[(s == 3) & (t == "z")] = "p"
    data = pd.DataFrame({"s": s, "t": t})
    data.loc[::97, "t"] = None
    data.loc[::89, "s"] = None
    c = learnt(data)
    assert c.constraint_learned is True and c.columns == ["s", "t"]
    assert list(c.content) == ["source_column", "target_column", "rare_combinations"]
    assert [e["source_value"] for e in c.content["rare_combinations"]] == [1.0, 3.0]
    assert c.content["rare_combinations"][0] == {"source_value": 1.0, "target_values": ["q", "r"]}
    assert c.content["rare_combinations"][0] is c.rare_combinations[0]
    assert c.rare_combinations == reference(plain, data)


def reference(plain, data):
    return plain.pair_learn(CatCatDistributionConstraint(), categorical("s", data), categorical("t", data), data)


@pytest.mark.parametrize("seed", range(4))
def test_learning_agrees_with_the_full_table(seed, plain):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(200, 3000))
    s = rng.integers(0, 6, n).astype(float)
    t = rng.integers(0, 8, n)
    t[(s == 2) & (t < 3)] = 7
    data = pd.DataFrame({"s": s, "t": pd.Series(t, dtype="Int64").astype(float)})
    data.loc[rng.random(n) < 0.05, "s"] = np.nan
    data.loc[rng.random(n) < 0.05, "t"] = np.nan
    assert learnt(data).rare_combinations == reference(plain, data)


def test_learning_that_finds_nothing_keeps_the_content():
    c = learnt(pd.DataFrame({"s": ["a", "b"] * 50, "t": ["x", "y"] * 50}))
    assert c.rare_combinations == [] and c.constraint_learned is False and c.content == {}
    assert (c.src_col_name, c.trgt_col_name, c.columns) == ("s", "t", ["s", "t"])


def test_learning_failures():
    data = pd.DataFrame({"s": ["a", "b"], "t": ["x", "y"]})
    source = categorical("s", data)
    source.value_counts = source.value_counts.drop("b")
    c = CatCatDistributionConstraint()
    with pytest.raises(KeyError):
        c.learn_constraints(source, categorical("t", data), data)
    assert c.columns == ["s", "t"]
    empty = pd.DataFrame({"s": pd.Series([], dtype=object), "t": pd.Series([], dtype=object)})
    with pytest.raises(ZeroDivisionError):
        c.learn_constraints(categorical("s", data), categorical("t", data), empty)


RARE = [{"source_value": "a", "target_values": ["x", "y"]}, {"source_value": 1, "target_values": [2.0]}]


@pytest.mark.parametrize(
    "sources, targets, marked",
    [
        (["a", "a", "a", None, "b"], ["x", "y", "z", "x", "x"], [1, 1, 0, 0, 0]),
        ([1, 1, 2, 1], [2, 3, 2, None], [1, 0, 0, 0]),
        ([1.0, 1.0, np.nan], [2.0, np.nan, 2.0], [1, 0, 0]),
        ([True, 1], [2, 2], [1, 1]),
    ],
)
def test_check(sources, targets, marked, plain, both):
    payload = pd.DataFrame({"s": sources, "t": targets, "scoring_id": range(len(sources))})
    result = pd.DataFrame({"scoring_id": range(len(sources)), "p1": 0})
    info, expected, ours, theirs = both(loaded(RARE), plain.pair, payload, result)
    assert ours["p1"].tolist() == marked
    assert ours.equals(theirs) and info == expected
    assert info == ({"code": "KVXDD9001E", "parameters": ["s", "t"]} if any(marked) else {})


def test_check_errors():
    payload = pd.DataFrame({"s": ["a"], "t": ["x"], "scoring_id": [0]})
    result = pd.DataFrame({"scoring_id": [0], "p1": 0})
    with pytest.raises(TypeError):
        loaded(None)._check_violations(payload, result)
    with pytest.raises(KeyError):  # identifiers are read for every pair, matching or not
        loaded([{"source_value": "q", "target_values": ["x"]}])._check_violations(
            payload.drop(columns="scoring_id"), result)
    with pytest.raises(TypeError):
        loaded([{"source_value": "a", "target_values": ["x"]}, {"source_value": "b"}])._check_violations(
            payload, result)
    assert result["p1"].tolist() == [1]
    with pytest.raises(TypeError):
        CatCatDistributionConstraint().from_json(collections.OrderedDict())


@pytest.mark.parametrize("dtype", ["object", "int64", "int8", "uint16", "float64", "float32", "bool", "Int64", "category"])
def test_agrees_with_the_value_by_value_check(dtype, plain, both):
    rng = np.random.default_rng(len(dtype))
    n = 600
    if dtype == "object":
        s = pd.Series(np.array(["a", "b", "c", None], dtype=object)[rng.integers(0, 4, n)])
        t = pd.Series(np.array(["x", "y", "z", np.nan], dtype=object)[rng.integers(0, 4, n)])
        rare = [{"source_value": "a", "target_values": ["x", "z"]}, {"source_value": "c", "target_values": ["y", 1]}]
    elif dtype == "bool":
        s = pd.Series(rng.integers(0, 2, n).astype(bool))
        t = pd.Series(rng.integers(0, 3, n))
        rare = [{"source_value": True, "target_values": [0, 2.0]}, {"source_value": 0, "target_values": [1, "1"]}]
    else:
        s = pd.Series(rng.integers(0, 5, n)).astype(dtype)
        t = pd.Series(rng.integers(0, 5, n)).astype(dtype)
        rare = [{"source_value": 1, "target_values": [2, 3.0]}, {"source_value": 4.0, "target_values": [0, 4.5]},
                {"source_value": "1", "target_values": [1]}, {"source_value": 3, "target_values": [None, 3]}]
    payload = pd.DataFrame({"s": s, "t": t, "scoring_id": rng.permutation(n)})
    result = pd.DataFrame({"scoring_id": np.arange(n), "p1": 0})
    info, expected, ours, theirs = both(loaded(rare), plain.pair, payload, result)
    assert ours.equals(theirs) and info == expected


def test_json_round_trip_gives_the_same_checks():
    rng = np.random.default_rng(1)
    n = 3000
    s = rng.choice(["u", "v", "w"], n)
    t = rng.choice(["p", "q", "r"], n)
    t[(s == "u") & (t == "q")] = "p"
    data = pd.DataFrame({"s": s, "t": t})
    c = learnt(data)
    c.id = "p1"
    again = CatCatDistributionConstraint()
    again.from_json(json.loads(json.dumps(c.to_json())))
    assert again.to_json() == c.to_json()
    assert again.rare_combinations is again.content["rare_combinations"]
    payload = data.assign(scoring_id=range(n)).head(50)
    payload.loc[0, ["s", "t"]] = ["u", "q"]
    r1 = pd.DataFrame({"scoring_id": range(50), "p1": 0})
    r2 = r1.copy()
    assert c._check_violations(payload, r1) == again._check_violations(payload, r2) != {}
    assert r1.equals(r2)


@pytest.mark.parametrize(
    "dtype, s, t, other",
    [
        pytest.param("string", "a", "b", "c", id="string"),
        pytest.param("string[pyarrow]", "a", "b", "c", id="arrow-string"),
        pytest.param(pd.ArrowDtype(pa.string()), "a", "b", "c", id="arrow-dtype-string"),
        pytest.param("boolean", True, False, True, id="boolean"),
        pytest.param("Int64", 1, 2, 3, id="Int64"),
    ],
)
@pytest.mark.parametrize("targets", ["stored", "with-null"])
def test_a_missing_value_of_a_nullable_column_matches_no_rare_pair(dtype, s, t, other, targets, plain, both):
    # comparing such a column with a value, or with a stored null, gives NA where pandas' own mask
    # selects no row
    payload = pd.DataFrame(
        {
            "s": pd.Series([s, None, s, s, s], dtype=dtype),
            "t": pd.Series([t, t, None, other, t], dtype=dtype),
            "scoring_id": [4, 3, 2, 1, 0],
        }
    )
    result = pd.DataFrame({"scoring_id": range(5), "p1": 0})
    rare = [{"source_value": s, "target_values": [t] if targets == "stored" else [None, t]}]
    info, expected, ours, theirs = both(loaded(rare), plain.pair, payload, result)
    assert ours["p1"].tolist() == [1, 0, 0, 0, 1]
    assert ours.equals(theirs) and info == expected == {"code": "KVXDD9001E", "parameters": ["s", "t"]}
