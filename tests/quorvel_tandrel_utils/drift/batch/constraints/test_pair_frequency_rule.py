import json
import os
import subprocess
import sys
import textwrap
import warnings
import zlib

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.pair_frequency_rule import (
    CatCatDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint
from quorvel_tandrel_utils.drift.batch.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import get_constraint_id
from reference import checks

NAN = float("nan")


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


class FrameTouched(Exception):
    pass


class UntouchableFrame:
    """Stands in for the Spark training frame when no job may run."""

    def __getattr__(self, name):
        raise FrameTouched(name)

    def __getitem__(self, name):
        raise FrameTouched(name)


def categorical(name, counts, index_dtype=object):
    """Column statistics: categories in ascending order with their row counts."""
    column = DataColumn(name, ColumnType.CATEGORICAL)
    column.value_counts = pd.Series(
        list(counts.values()), index=pd.Index(list(counts), dtype=index_dtype),
        name="frequency", dtype="int64")
    column.count = sum(counts.values())
    return column


def learn(spark, rows, source_counts, target_counts, schema="s string, t string", **index):
    constraint = CatCatDistributionConstraint()
    constraint.learn_constraints(
        source_column=categorical("s", source_counts, **index),
        target_column=categorical("t", target_counts, **index),
        training_data=spark.createDataFrame(rows, schema),
        total_rows=len(rows),
    )
    return constraint


def loaded(rare_pairs, ctr_id="pid", columns=("s", "t")):
    constraint = CatCatDistributionConstraint()
    constraint.from_json({
        "name": "pair_frequency_rule",
        "id": ctr_id,
        "kind": "two_column",
        "columns": list(columns),
        "content": {"source_column": columns[0], "target_column": columns[1],
                    "rare_pairs": rare_pairs},
    })
    return constraint


def zeros(constraint, index):
    return pd.DataFrame({constraint.id: np.zeros(len(index), dtype=int)}, index=index)


def run_check(constraint, payload, result_df=None):
    if result_df is None:
        result_df = zeros(constraint, payload.index)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        assert constraint.check_violations(payload, result_df) is None
    return result_df[constraint.id].tolist()


# ---------------------------------------------------------------------------
# construction and learning without a job
# ---------------------------------------------------------------------------


def test_new_constraint_has_its_name_and_kind_and_nothing_learnt():
    constraint = CatCatDistributionConstraint()
    assert constraint.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
    assert constraint.kind is ConstraintKind.TWO_COLUMN
    assert (constraint.id, constraint.columns, constraint.content) == (None, [], {})
    assert constraint.constraint_learned is False


@pytest.mark.parametrize(
    "source_counts, target_counts",
    [({}, {"x": 50}), ({"a": 50}, {}), ({}, {})],
    ids=["no-source-categories", "no-target-categories", "neither"],
)
def test_empty_category_statistics_learn_nothing_without_a_job(source_counts, target_counts):
    constraint = CatCatDistributionConstraint()
    constraint.learn_constraints(
        source_column=categorical("city", source_counts),
        target_column=categorical("country", target_counts),
        training_data=UntouchableFrame(),
        total_rows=100,
    )
    assert constraint.constraint_learned is False
    assert constraint.columns == ["city", "country"]
    assert constraint.id == get_constraint_id(
        constraint_name=ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, columns=["city", "country"])
    assert constraint.content == {"source_column": "city", "target_column": "country"}


# ---------------------------------------------------------------------------
# learning with Spark
# ---------------------------------------------------------------------------

CITY_ROWS = (
    [("berlin", "de")] * 60
    + [("paris", "fr")] * 59
    + [("paris", "de")] * 1     # occurs, but far below the 29 rows independence predicts
    + [("rome", "it")] * 4
    + [("rome", "fr")] * 2
    # rows missing one value take no part in the pair counts
    + [(None, "de")] * 3
    + [("berlin", None)] * 2
)
CITY_COUNTS = {"berlin": 62, "paris": 60, "rome": 6}
COUNTRY_COUNTS = {"de": 64, "fr": 61, "it": 4}


@pytest.fixture(scope="module")
def cities(spark):
    constraint = CatCatDistributionConstraint()
    constraint.learn_constraints(
        source_column=categorical("city", CITY_COUNTS),
        target_column=categorical("country", COUNTRY_COUNTS),
        training_data=spark.createDataFrame(CITY_ROWS, "city string, country string"),
        total_rows=len(CITY_ROWS),
    )
    return constraint


@pytest.mark.spark
def test_frequent_pairs_that_never_or_hardly_occur_are_learnt_rare(cities):
    # predicted of 126 pair rows: berlin/fr 28.9 (seen 0), paris/de 29.3 (seen 1 <= 1.47);
    # every pair with rome or it is predicted fewer than 10 rows, seen or not
    assert cities.constraint_learned is True
    assert cities.columns == ["city", "country"]
    assert cities.id == get_constraint_id(
        constraint_name=ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT,
        columns=["city", "country"])
    assert cities.content == {
        "source_column": "city",
        "target_column": "country",
        "rare_pairs": {"berlin": ["fr"], "paris": ["de"]},
    }
    assert list(cities.content) == ["source_column", "target_column", "rare_pairs"]


@pytest.mark.spark
def test_learnt_rare_pairs_mark_payload_rows(cities):
    payload = pd.DataFrame({
        "city": ["berlin", "paris", "berlin", "paris", "rome", "berlin", None, "Berlin", "madrid"],
        "country": ["fr", "de", "de", "fr", "it", None, "fr", "fr", "fr"],
    })
    assert run_check(cities, payload) == [1, 1, 0, 0, 0, 0, 0, 0, 0]


@pytest.mark.spark
def test_integer_categories_give_text_keys_in_ascending_category_order(spark):
    # shares 1/4, 1/4, 1/2 and 1/4, 1/4, 1/2 of 80 pair rows: 2/100 and 10/3 are predicted
    # 10 rows, 10/100 20 rows, all absent; every other absent pair is predicted 5
    rows = [(10, 20)] * 40 + [(1, 100)] * 20 + [(2, 3)] * 20
    constraint = learn(
        spark, rows, {1: 1, 2: 1, 10: 2}, {3: 1, 20: 1, 100: 2}, "s long, t long",
        index_dtype="int64")
    # "2" before "10" and "3" before "100": the categories' own order, not that of the texts
    assert constraint.content["rare_pairs"] == {"2": ["100"], "10": ["3", "100"]}
    assert list(constraint.content["rare_pairs"]) == ["2", "10"]
    payload = pd.DataFrame({"s": [10, 10, 10, 2, 1], "t": [3, 100, 20, 100, 100]})
    assert run_check(constraint, payload) == [1, 1, 0, 1, 0]


# Every category has share 1/2, so each pair is predicted a quarter of the pair rows.
HALVES = {"a": 1, "b": 1}, {"x": 1, "y": 1}


@pytest.mark.spark
@pytest.mark.parametrize(
    "counts, expected",
    [
        # 40 pair rows: 10 predicted for the absent pairs, just enough to judge them
        ({("a", "x"): 20, ("b", "y"): 20}, {"a": ["y"], "b": ["x"]}),
        # 39 pair rows: 9.75 predicted, too few to judge
        ({("a", "x"): 20, ("b", "y"): 19}, {}),
        # 400 pair rows: 100 predicted; 5 rows is exactly 5 % and still rare, 6 is not
        ({("a", "x"): 194, ("b", "y"): 195, ("a", "y"): 5, ("b", "x"): 6}, {"a": ["y"]}),
    ],
    ids=["predicted-10", "predicted-9.75", "observed-5-and-6-of-100"],
)
def test_rare_pair_thresholds_are_inclusive(spark, counts, expected):
    rows = [pair for pair, n in counts.items() for _ in range(n)]
    constraint = learn(spark, rows, *HALVES)
    assert constraint.content["rare_pairs"] == expected
    assert constraint.constraint_learned is bool(expected)


@pytest.mark.spark
def test_rows_of_categories_missing_from_the_statistics_still_count_as_pair_rows(spark):
    # "c" has no share of its own, but its 20 rows are rows holding both values: with them the
    # absent pairs are predicted 40 / 4 = 10 rows, enough to be judged
    rows = [("a", "x")] * 10 + [("b", "y")] * 10 + [("c", "x")] * 20
    constraint = learn(spark, rows, *HALVES)
    assert constraint.content["rare_pairs"] == {"a": ["y"], "b": ["x"]}


@pytest.mark.spark
def test_columns_that_always_occur_together_learn_nothing(spark):
    rows = [("a", "x")] * 30 + [("b", "y")] * 2 + [(None, None)] * 5
    constraint = learn(spark, rows, {"a": 30, "b": 2}, {"x": 30, "y": 2})
    # a/y and b/x are absent but predicted under 10 rows
    assert constraint.content["rare_pairs"] == {}
    assert constraint.constraint_learned is False


# ---------------------------------------------------------------------------
# checking: pinned outcomes
# ---------------------------------------------------------------------------

CITY_PAIRS = {"berlin": ["fr"], "paris": ["de", "it"]}


@pytest.mark.parametrize(
    "source, target, expected",
    [
        (["berlin", "paris", "paris", "paris", "berlin", "rome", "fr"],
         ["fr", "de", "it", "fr", "de", "fr", "berlin"], [1, 1, 1, 0, 0, 0, 0]),
        # missing values and unseen categories form no pair
        (["berlin", None, "berlin", "madrid", "berlin "], [None, "fr", NAN, "fr", "fr"],
         [0, 0, 0, 0, 0]),
        (pd.Series(["berlin", "paris", pd.NA], dtype="string"),
         pd.Series(["fr", "it", "it"], dtype="string"), [1, 1, 0]),
        (pd.Series(["berlin", "paris"], dtype="category"), ["fr", "fr"], [1, 0]),
    ],
    ids=["str", "missing-and-unseen", "string-dtype", "category-dtype"],
)
def test_rows_forming_a_rare_pair_are_marked(source, target, expected):
    constraint = loaded(CITY_PAIRS)
    payload = pd.DataFrame({"s": source, "t": target})
    assert run_check(constraint, payload) == expected


# keys are the texts of the values: 1 -> "1", 1.0 -> "1.0", True -> "True"
NUMBER_PAIRS = {"1": ["10", "True"], "1.0": ["2.5"], "True": ["False"]}


@pytest.mark.parametrize(
    "source, target, expected",
    [
        (pd.Series([1, 1, 1, 2], dtype="int64"), pd.Series([10, 11, 10, 10], dtype="int64"),
         [1, 0, 1, 0]),
        (pd.Series([1, 1], dtype="uint8"), pd.Series([10, 10], dtype="int16"), [1, 1]),
        (pd.Series([1.0, 1.0, 1.5]), [2.5, 10.0, 2.5], [1, 0, 0]),
        (pd.Series([True, True, False]), pd.Series([False, True, False]), [1, 0, 0]),
        (pd.Series([1, 1], dtype="int64"), pd.Series([True, False]), [1, 0]),
        ([1, "1", 1.0, True, "1"], [10, "10", 2.5, "False", 10.0], [1, 1, 1, 1, 0]),
        (pd.Series([1, None, 1], dtype="Int64"), pd.Series([10, 10, None], dtype="Int64"),
         [1, 0, 0]),
    ],
    ids=["int64", "uint8-int16", "float", "bool", "int-bool", "mixed-object", "Int64"],
)
def test_values_are_matched_by_their_text(source, target, expected):
    constraint = loaded(NUMBER_PAIRS)
    payload = pd.DataFrame({"s": source, "t": target})
    assert run_check(constraint, payload) == expected


@pytest.mark.parametrize("dtype", ["int64", "float64", object])
def test_no_rare_pairs_mark_nothing(dtype):
    constraint = loaded({})
    payload = pd.DataFrame({"s": pd.Series([1, 2], dtype=dtype), "t": pd.Series([1, 2], dtype=dtype)})
    assert run_check(constraint, payload) == [0, 0]


def test_marks_land_on_the_row_labels_not_the_positions():
    constraint = loaded(CITY_PAIRS)
    labels = ["r4", "r1", "r3", "r2"]
    payload = pd.DataFrame(
        {"s": ["berlin", "berlin", None, "paris"], "t": ["fr", "de", "fr", "it"]}, index=labels)
    result = zeros(constraint, ["r1", "r2", "r3", "r4"])
    assert run_check(constraint, payload, result) == [0, 1, 0, 1]


# ---------------------------------------------------------------------------
# checking: the one-pass route against pandas on random payloads
# ---------------------------------------------------------------------------

# Texts that pandas' own hash tables get wrong (an embedded NUL, a lone surrogate) included: both
# routes must tell them apart.
TEXTS = ["a", "b", "1", "1.0", "01", "-0", "", "True", "False", "é", "日本", " a", "\ud800",
         "a\x00b", "\udc80"]
MIXED = [1, "1", 1.0, 2.5, "a", True, False, -0.0, None, NAN, np.str_("a"), "", 0]
KEY_POOL = ["1", "1.0", "True", "False", "-0", "0", "01", "", "é", "a", "None", "nan", "255",
            "-128", "18446744073709551615", "2.5", "-1"]


def pick(rng, pool, n):
    return [pool[i] for i in rng.integers(len(pool), size=n)]


def with_gaps(rng, values):
    return [None if rng.random() < 0.15 else v for v in values]


# Each kind: the values in a dtype matched in one pass, and the same values in one left to pandas.
PAYLOAD_KINDS = {
    "int64": (lambda rng, n: rng.integers(-2, 4, n).tolist(),
              lambda v: pd.Series(v, dtype="int64"), lambda v: pd.Series(v, dtype=object)),
    "int8": (lambda rng, n: pick(rng, [-128, -1, 0, 1, 127], n),
             lambda v: pd.Series(v, dtype="int8"), lambda v: pd.Series(v, dtype="Int8")),
    "uint64": (lambda rng, n: pick(rng, [0, 1, 255, 2**64 - 1], n),
               lambda v: pd.Series(np.array(v, dtype=np.uint64)),
               lambda v: pd.Series(v, dtype="UInt64")),
    "bool": (lambda rng, n: (rng.random(n) < 0.5).tolist(),
             lambda v: pd.Series(v, dtype=bool), lambda v: pd.Series(v, dtype=object)),
    "str": (lambda rng, n: with_gaps(rng, pick(rng, TEXTS, n)),
            lambda v: pd.Series(v, dtype=object),
            lambda v: pd.Series(v, dtype="string")),
    "float": (lambda rng, n: pick(rng, [1.0, -0.0, 2.5, 0.0, NAN], n),
              lambda v: pd.Series(v, dtype="float64"), lambda v: pd.Series(v, dtype=object)),
    # mixed values have no one-pass route: only the comparison with the rendering applies
    "mixed-object": (lambda rng, n: pick(rng, MIXED, n),
                     lambda v: pd.Series(v, dtype=object), lambda v: pd.Series(v, dtype=object)),
}


def random_pairs(rng, source_texts, target_texts):
    sources = pick(rng, source_texts, int(rng.integers(1, 4))) + pick(rng, KEY_POOL, 1)
    return {
        s: sorted(set(pick(rng, target_texts, int(rng.integers(1, 4))) + pick(rng, KEY_POOL, 1)))
        for s in sources
    }


def texts_of(series):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return series.dropna().astype(str).unique().tolist() or ["x"]


@pytest.mark.parametrize("shuffled", [False, True], ids=["default-index", "shuffled-index"])
@pytest.mark.parametrize("target_kind", list(PAYLOAD_KINDS))
@pytest.mark.parametrize("source_kind", list(PAYLOAD_KINDS))
def test_one_pass_route_agrees_with_pandas_on_random_payloads(source_kind, target_kind, shuffled):
    rng = np.random.default_rng(zlib.crc32(f"{source_kind}/{target_kind}/{shuffled}".encode()))
    n = 50
    seen = set()
    for _ in range(5):
        make_s, fast_s, slow_s = PAYLOAD_KINDS[source_kind]
        make_t, fast_t, slow_t = PAYLOAD_KINDS[target_kind]
        source_values, target_values = make_s(rng, n), make_t(rng, n)
        constraint = loaded(random_pairs(
            rng, texts_of(fast_s(source_values)), texts_of(fast_t(target_values))))
        index = pd.Index(rng.permutation(n) * 7 + 3) if shuffled else pd.RangeIndex(n)
        result_index = index.sort_values() if shuffled else index
        marks = {}
        for route, (make_source, make_target) in (("fast", (fast_s, fast_t)),
                                                  ("pandas", (slow_s, slow_t))):
            payload = pd.DataFrame({
                "s": make_source(source_values).set_axis(index),
                "t": make_target(target_values).set_axis(index),
            })
            result = zeros(constraint, result_index)
            marks[route] = run_check(constraint, payload, result)
            assert result[constraint.id].dtype.kind == "i"
            assert marks[route] == checks.marks(constraint, payload, result_index), route
            seen.update(marks[route])
        assert marks["fast"] == marks["pandas"]
    # the learnt pairs are drawn from the payload's own texts, so some rows must be marked
    assert 1 in seen


# The start and the end of a check in a child process whose address space is capped: the script
# between them makes `payload` (columns "rid", "s", "t"), the constraint's `rare` pairs and the
# number of rows they mark, `marked`; the manager's and the base's check must mark as the plain
# reading does.
CAPPED_START = textwrap.dedent("""
    import resource, sys, warnings
    import numpy as np, pandas as pd
    from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
    from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
    from reference import checks

    cap = 3 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
""")
CAPPED_END = textwrap.dedent("""
    cs = DataConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": [
        {"name": "pair_frequency_rule", "id": "p", "kind": "two_column", "columns": ["s", "t"],
         "content": {"source_column": "s", "target_column": "t", "rare_pairs": rare}}]})
    constraint = cs.constraints["p"]
    expected = checks.marks(constraint, payload, payload.index)
    assert sum(expected) == marked

    class Counter:
        def add(self, counts):
            self.counts = counts

    counter = Counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = DataConstraintMgr.check_violations(0, cs, payload, counter, "rid")
    assert result["p"].tolist() == expected
    assert counter.counts["data_drift"]["count"] == marked
    alone = pd.DataFrame({"p": 0}, index=payload.index)
    constraint.check_violations(payload, alone)
    assert alone["p"].tolist() == expected
""")


def run_capped(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CAPPED_START + script + CAPPED_END, *args],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr[-2000:]


# Two identifier-like columns (every value distinct) under one rare-pair constraint: a table over
# the product of the payload's distinct values would need hundreds of gigabytes here, the check
# itself needs memory linear in rows.
HIGH_CARDINALITY = textwrap.dedent("""
    n, dtype = int(sys.argv[1]), sys.argv[2]
    rng = np.random.default_rng(5)
    if dtype == "text":
        source = pd.Series([f"id{i}" for i in rng.permutation(n)], dtype=object)
        target = pd.Series([f"user{i}@x" for i in rng.permutation(n)], dtype=object)
    else:
        source = pd.Series(rng.permutation(n) * 3 - n, dtype="int64")
        target = pd.Series(rng.permutation(n) + 2**40, dtype="int64")
    payload = pd.DataFrame({"rid": np.arange(n), "s": source, "t": target})
    # rare pairs that rows hold, pairs of two present values that no row holds, and keys the
    # payload lacks
    rows = rng.choice(n, 200, replace=False)
    rare = {}
    for i in rows:
        rare.setdefault(str(source[i]), []).append(str(target[i]))
    for i, j in zip(rows[:50], rows[50:100]):
        rare.setdefault(str(source[i]), []).append(str(target[j]))
    rare["absent"] = ["absent too", str(target[0])]
    marked = 200
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers' shadow memory does not fit a capped address space")
@pytest.mark.parametrize("dtype", ["text", "int64"])
def test_identifier_like_columns_check_in_memory_linear_in_rows(dtype):
    run_capped(HIGH_CARDINALITY, "500000", dtype)


# A constraint of many source keys, each paired with a target of its own: a table of every pair of
# its keys would need gigabytes, the check itself memory linear in its pairs and rows.
SPARSE_KEYS = textwrap.dedent("""
    keys, n = int(sys.argv[1]), 200_000
    rng = np.random.default_rng(9)
    # every key in the payload; a row holds its key's own target or the next key's
    rows = rng.integers(0, keys, n)
    own_target = rng.random(n) < 0.3
    payload = pd.DataFrame({
        "rid": np.arange(n),
        "s": pd.Series([f"s{k}" for k in rows], dtype=object),
        "t": pd.Series([f"t{k if own else (k + 1) % keys}" for k, own in zip(rows, own_target)],
                       dtype=object)})
    rare = {f"s{k}": [f"t{k}"] for k in range(keys)}
    marked = int(own_target.sum())
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers' shadow memory does not fit a capped address space")
@pytest.mark.parametrize("keys", [60_000, 100_000])
def test_many_sparsely_paired_keys_check_in_memory_linear_in_pairs(keys):
    run_capped(SPARSE_KEYS, str(keys))


# ---------------------------------------------------------------------------
# records and the constraint set
# ---------------------------------------------------------------------------


def test_record_round_trip_rebuilds_an_equal_constraint():
    original = loaded(CITY_PAIRS, ctr_id='pair_frequency_rule:["s","t"]')
    record = original.to_json()
    assert record == {
        "name": "pair_frequency_rule",
        "id": 'pair_frequency_rule:["s","t"]',
        "kind": "two_column",
        "columns": ["s", "t"],
        "content": {"source_column": "s", "target_column": "t", "rare_pairs": CITY_PAIRS},
    }
    restored = CatCatDistributionConstraint()
    restored.from_json(json.loads(json.dumps(record)))
    assert restored.to_json() == record
    assert restored.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
    assert restored.kind is ConstraintKind.TWO_COLUMN
    assert restored.constraint_learned is True
    payload = pd.DataFrame({"s": ["paris", "paris", "berlin"], "t": ["it", "fr", "fr"]})
    assert run_check(restored, payload) == run_check(original, payload) == [1, 0, 1]


def test_both_kinds_survive_the_constraint_set_document():
    spans = NumericRangeConstraint()
    spans.from_json({
        "name": "span_rule", "id": 'span_rule:["amount"]', "kind": "single_column",
        "columns": ["amount"],
        "content": {"ranges": [{"min": 0.0, "max": 10.0, "count": 8},
                               {"min": 50, "max": 60, "count": 4}]},
    })
    pairs = loaded(CITY_PAIRS, ctr_id='pair_frequency_rule:["city","country"]',
                   columns=("city", "country"))
    original = DataConstraintSet()
    original.add_ctr(spans)
    original.add_ctr(pairs)
    document = json.loads(json.dumps(original.to_json()))
    assert document["constraints"] == [spans.to_json(), pairs.to_json()]

    rebuilt = DataConstraintSet()
    rebuilt.from_json(document)
    assert rebuilt.to_json() == document
    assert [type(c) for c in rebuilt.constraints.values()] == [
        NumericRangeConstraint, CatCatDistributionConstraint]

    payload = pd.DataFrame(
        {"amount": [5.0, 30.0, 61.0, NAN, 55.0],
         "city": ["berlin", "paris", None, "paris", "berlin"],
         "country": ["fr", "fr", "de", "it", "de"]},
        index=[12, 3, 7, 0, 5])
    for copy, first in zip(rebuilt.constraints.values(), (spans, pairs)):
        assert copy.id == first.id
        assert run_check(copy, payload) == run_check(first, payload)
    assert run_check(rebuilt.constraints[spans.id], payload) == [0, 1, 1, 0, 0]
    assert run_check(rebuilt.constraints[pairs.id], payload) == [1, 0, 0, 1, 0]
