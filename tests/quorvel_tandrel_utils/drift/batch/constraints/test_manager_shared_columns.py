"""The manager checks the package's own kinds per payload column; every other constraint keeps its
own check. Both must give the same result frame and counts, and the order of the calls stays."""
import json
import os
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints import (
    grouped_span_rule, pair_frequency_rule, span_rule)
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint
from reference import checks
from reference.checks import OWN_KINDS as OWN

# Subclasses written in Python: they take their own check, the reference route.
PLAIN = {name: type(f"Plain{cls.__name__}", (cls,), {}) for name, cls in OWN.items()}

TEXTS = ["a", "b", "c", "é", "1", "True", "", "a "]


class Counter:
    def __init__(self):
        self.calls = []

    def add(self, counts):
        self.calls.append(counts)


def with_gaps(rng, values, dtype, gap=None):
    """`values` in `dtype`, a fifth of them missing."""
    series = pd.Series(values, dtype=object)
    series[rng.random(len(series)) < 0.2] = gap
    return series.astype(dtype)


def payload_of(rng, n):
    """Columns of every dtype the kinds meet, with gaps where a dtype can hold them."""
    texts = np.array(TEXTS, dtype=object)[rng.integers(0, len(TEXTS), n)]
    # a new str object per value, as JSON decoding gives them
    decoded = np.array(json.loads(json.dumps(texts.tolist())), dtype=object)
    with_none = texts.copy()
    with_none[rng.random(n) < 0.2] = None
    floats = rng.normal(5, 4, n)
    floats[rng.random(n) < 0.2] = np.nan
    return pd.DataFrame({
        "rid": np.arange(n) * 10,
        "text": texts,
        "decoded": decoded,
        "with_none": with_none,
        "small": rng.integers(-1, 4, n),
        "unsigned": rng.integers(0, 4, n).astype(np.uint16),
        "flag": rng.random(n) < 0.5,
        "whole": rng.integers(-3, 14, n),
        "real": floats,
        "single": floats.astype(np.float32),
        "category": pd.Categorical(texts),
        # missing values of every kind the drop step knows, in every dtype that holds them
        "with_nan": with_gaps(rng, texts, object, np.nan),
        "with_na": with_gaps(rng, texts, object, pd.NA),
        "string": with_gaps(rng, texts, "string"),
        "arrow_text": with_gaps(rng, texts, "string[pyarrow]"),
        "nullable": with_gaps(rng, rng.integers(-3, 14, n), "Int64"),
        "nullable_unsigned": with_gaps(rng, rng.integers(0, 4, n), "UInt8"),
        "nullable_flag": with_gaps(rng, rng.random(n) < 0.5, "boolean"),
        "nullable_real": with_gaps(rng, rng.normal(5, 4, n), "Float64"),
        "arrow_int": with_gaps(rng, rng.integers(-3, 14, n), "int64[pyarrow]"),
        "arrow_flag": with_gaps(rng, rng.random(n) < 0.5, "bool[pyarrow]"),
        "arrow_real": with_gaps(rng, rng.normal(5, 4, n), "double[pyarrow]"),
    })


KEY_COLUMNS = ["text", "decoded", "with_none", "small", "unsigned", "flag", "category", "with_nan",
               "with_na", "string", "arrow_text", "nullable", "nullable_unsigned", "nullable_flag",
               "arrow_int", "arrow_flag"]
TARGETS = ["whole", "real", "single", "small", "nullable", "nullable_real", "arrow_int",
           "arrow_real"]
KEYS = TEXTS + ["0", "-1", "2", "False", "3.0"]


def ranges(rng):
    out = []
    for _ in range(int(rng.integers(0, 3))):
        low = float(rng.integers(-2, 10))
        out.append({"min": low, "max": low + float(rng.integers(0, 5)), "count": 3})
    return out


def records(rng):
    out = []
    for i in range(int(rng.integers(1, 12))):
        kind = str(rng.choice(list(OWN)))
        keys = [str(k) for k in rng.choice(KEYS, int(rng.integers(0, 5)), replace=False)]
        source = str(rng.choice(KEY_COLUMNS))
        if kind == "frequency_rule":
            columns, content = [source], {"frequency_distribution": {k: 1 for k in keys}}
        elif kind == "span_rule":
            columns, content = [str(rng.choice(TARGETS))], {"ranges": ranges(rng)}
        elif kind == "grouped_span_rule":
            target = str(rng.choice(TARGETS))
            columns = [source, target]
            content = {"source_column": source, "target_column": target,
                       "ranges": {k: ranges(rng) for k in keys}}
        else:
            target = str(rng.choice([c for c in KEY_COLUMNS if c != source]))
            columns = [source, target]
            content = {"source_column": source, "target_column": target,
                       "rare_pairs": {k: [str(t) for t in rng.choice(KEYS, 2, replace=False)]
                                      for k in keys}}
        out.append({"name": kind, "id": f"{kind}:{i}",
                    "kind": "single_column" if len(columns) == 1 else "two_column",
                    "columns": columns, "content": content})
    return out


def constraint_set(kinds, recs):
    cs = DataConstraintSet()
    for rec in recs:
        constraint = kinds[rec["name"]]()
        constraint.from_json(json.loads(json.dumps(rec)))
        cs.add_ctr(constraint)
    return cs


def check(cs, payload, features):
    counter = Counter()
    result = DataConstraintMgr.check_violations(0, cs, payload, counter, "rid", None, features)
    return result, counter.calls


@pytest.mark.parametrize("reference", ["subclasses", "replaced steps"])
@pytest.mark.parametrize("seed", range(12))
def test_shared_columns_mark_and_count_like_each_constraints_own_check(seed, reference,
                                                                       reference_routes):
    rng = np.random.default_rng(seed)
    n = [0, 1, 5, 200][seed % 4]
    payload = payload_of(rng, n)
    recs = records(rng)
    features = KEY_COLUMNS + TARGETS + ["REAL"]
    result, counts = check(constraint_set(OWN, recs), payload, features)
    if reference == "subclasses":
        expected, expected_counts = check(constraint_set(PLAIN, recs), payload, features)
    else:
        with reference_routes():
            expected, expected_counts = check(constraint_set(OWN, recs), payload, features)
    pd.testing.assert_frame_equal(result, expected)
    assert counts == expected_counts


def outcome(call):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call()
        return None
    except Exception as error:  # noqa: BLE001 - compared with the reference's
        return type(error)


@pytest.mark.parametrize("seed", range(12))
def test_each_constraints_own_check_and_step_mark_like_the_plain_reading(seed):
    rng = np.random.default_rng(seed)
    n = [0, 1, 5, 200][seed % 4]
    payload = payload_of(rng, n)
    if seed % 2:
        payload.index = rng.permutation(n) + 7  # marks are placed by label
    for constraint in constraint_set(OWN, records(rng)).constraints.values():
        kept = payload.dropna(subset=constraint.columns)
        step = checks.step_of(constraint)
        for label, own, plain, rows in (
                ("check", constraint.check_violations,
                 lambda p, r: checks.check(constraint, p, r), payload),
                # the kind's step alone, on the rows the base keeps and on rows with gaps
                ("step", constraint._check_violations, lambda p, r: step(constraint, p, r), kept),
                ("step with gaps", constraint._check_violations,
                 lambda p, r: step(constraint, p, r), payload)):
            result = pd.DataFrame({constraint.id: 0}, index=payload.index, dtype="int64")
            expected = result.copy()
            error = outcome(lambda: own(rows, result))
            assert error == outcome(lambda: plain(rows, expected)), (label, constraint.id)
            if error is None:
                pd.testing.assert_frame_equal(result, expected, obj=f"{label} {constraint.id}")


def test_a_constraint_with_its_own_check_sees_the_marks_written_before_it():
    payload = payload_of(np.random.default_rng(3), 50)
    recs = records(np.random.default_rng(8))
    seen = {}

    def with_spy(kinds):
        class Spy(NumericRangeConstraint):
            def check_violations(self, payload_df, results_df):
                seen[kinds is OWN] = results_df.copy()
                super().check_violations(payload_df, results_df)

        spy = Spy()
        spy.from_json({"id": "spy", "kind": "single_column", "columns": ["real"],
                       "content": {"ranges": [{"min": 0.0, "max": 4.0, "count": 1}]}})
        # the spy between single-column constraints, more of them checked after it
        singles = [r for r in recs if len(r["columns"]) == 1]
        cs = constraint_set(kinds, singles[:1])
        cs.add_ctr(spy)
        for rec in singles[1:] + [r for r in recs if len(r["columns"]) == 2]:
            cs.add_ctr(constraint_set(kinds, [rec]).constraints[rec["id"]])
        return cs

    result, counts = check(with_spy(OWN), payload, ["real"])
    expected, expected_counts = check(with_spy(PLAIN), payload, ["real"])
    pd.testing.assert_frame_equal(seen[True], seen[False])
    pd.testing.assert_frame_equal(result, expected)
    assert counts == expected_counts


@pytest.mark.parametrize("patched", ["class", "instance"])
def test_a_replaced_kind_step_is_called_in_order(monkeypatch, patched):
    calls = []

    def own_step(self, payload, result_df):
        calls.append(self.id)
        result_df[self.id] = 1

    recs = [{"name": "span_rule", "id": f"s{i}", "kind": "single_column", "columns": ["real"],
             "content": {"ranges": []}} for i in range(3)]
    cs = constraint_set(OWN, recs)
    if patched == "class":
        monkeypatch.setattr(NumericRangeConstraint, "_check_violations", own_step)
    else:
        constraint = cs.constraints["s1"]
        constraint._check_violations = own_step.__get__(constraint)
    payload = payload_of(np.random.default_rng(0), 20)
    result, _ = check(cs, payload, [])
    # without ranges every value is outside, and a row without one is kept at 0
    kept = payload["real"].notna().astype(int).tolist()
    assert calls == (["s0", "s1", "s2"] if patched == "class" else ["s1"])
    for i in range(3):
        replaced = patched == "class" or i == 1
        assert result[f"s{i}"].tolist() == ([1] * len(payload) if replaced else kept)


def test_a_step_replaced_before_the_first_check_is_called_by_the_base_and_the_manager():
    # In a fresh process the replaced step is the first one the checks ever meet.
    code = textwrap.dedent("""
        import pandas as pd
        from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
        from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
        from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint

        calls = []

        def own_step(self, payload, result_df):
            calls.append(self.id)
            result_df[self.id] = 1

        NumericRangeConstraint._check_violations = own_step
        cs = DataConstraintSet()
        cs.from_json({"version": "0.02_batch", "constraints": [
            {"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["x"],
             "content": {"ranges": [{"min": 0.0, "max": 9.0, "count": 1}]}}]})
        payload = pd.DataFrame({"rid": [1, 2], "x": [1.0, 2.0]})
        cs.constraints["s"].check_violations(payload, pd.DataFrame({"s": [0, 0]}))

        class Counter:
            def add(self, counts):
                pass

        result = DataConstraintMgr.check_violations(0, cs, payload, Counter(), "rid")
        assert calls == ["s", "s"], calls
        assert result["s"].tolist() == [1, 1]
    """)
    subprocess.run([sys.executable, "-c", code], check=True)


# Each kind's class gets the step replaced, in a fresh process before any check or after one of the
# manager and one of the base: both call the replacement. A replaced whole check marks 7; a
# replaced drop step keeps the second row alone, which the kind's step then marks.
REPLACED_STEP_CHECK = textwrap.dedent("""
    import sys, warnings
    import numpy as np, pandas as pd
    from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
    from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
    from reference import checks

    warnings.simplefilter("ignore")
    step, when = sys.argv[1:]
    calls = []

    def check_violations(self, payload, result_df):
        calls.append(self.id)
        result_df[self.id] = 7

    def drop(self, payload):
        calls.append(self.id)
        return payload.dropna(subset=self.columns).iloc[1:2]

    def own_step(self, payload, result_df):
        calls.append(self.id)
        result_df[self.id] = 7

    replacement = {"check_violations": check_violations, "_DataConstraint__preprocess": drop,
                   "_check_violations": own_step}[step]
    cs = DataConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": [
        {"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["a"],
         "content": {"frequency_distribution": {"p": 1}}},
        {"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["x"],
         "content": {"ranges": [{"min": 0.0, "max": 1.0, "count": 1}]}},
        {"name": "grouped_span_rule", "id": "g", "kind": "two_column", "columns": ["a", "x"],
         "content": {"source_column": "a", "target_column": "x",
                     "ranges": {"q": [{"min": 0.0, "max": 1.0, "count": 1}]}}},
        {"name": "pair_frequency_rule", "id": "pr", "kind": "two_column", "columns": ["a", "b"],
         "content": {"source_column": "a", "target_column": "b", "rare_pairs": {"q": ["u"]}}}]})
    payload = pd.DataFrame({"rid": np.arange(4), "a": ["p", "q", "q", "p"],
                            "b": ["u", "u", "v", "u"], "x": [0.5, 3.0, 9.0, 0.1]})
    ids = list(cs.constraints)

    class Counter:
        def add(self, counts):
            pass

    def both_checks():
        result = DataConstraintMgr.check_violations(0, cs, payload, Counter(), "rid")
        alone = pd.DataFrame(0, index=payload.index, columns=ids)
        for constraint in cs.constraints.values():
            constraint.check_violations(payload, alone)
        return result[ids], alone

    def plain(kept):
        expected = pd.DataFrame(0, index=payload.index, columns=ids)
        for constraint in cs.constraints.values():
            checks.step_of(constraint)(constraint, kept, expected)
            expected[constraint.id] = expected[constraint.id].astype(int)
        return expected

    if when == "after":
        for got in both_checks():
            pd.testing.assert_frame_equal(got, plain(payload))
        assert calls == []
    for constraint in cs.constraints.values():
        setattr(type(constraint), step, replacement)
    expected = plain(payload.iloc[1:2]) if step == "_DataConstraint__preprocess" else \
        pd.DataFrame(7, index=payload.index, columns=ids)
    for got in both_checks():
        pd.testing.assert_frame_equal(got, expected)
    assert calls == ids + ids, calls
""")


@pytest.mark.parametrize("when", ["before any check", "after"])
@pytest.mark.parametrize("step", ["check_violations", "_DataConstraint__preprocess",
                                  "_check_violations"])
def test_a_step_replaced_on_each_kinds_class_is_called_by_the_manager_and_the_base(step, when):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", REPLACED_STEP_CHECK, step, when.split()[0]],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr[-2000:]


# In a fresh process, something a user can do to a kind's module before the first check; then the
# marks of the manager's check and of each constraint's own. Each kind marks the second row.
TAMPERED_BEFORE_ANY_CHECK = textwrap.dedent("""
    import json, sys, types, warnings
    import pandas as pd
    from quorvel_tandrel_utils.drift.batch.constraints import (
        frequency_rule, grouped_span_rule, pair_frequency_rule, span_rule)
    from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
    from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr

    warnings.simplefilter("ignore")
    how, kind = sys.argv[1:]
    KINDS = {"f": (frequency_rule, "CategoricalDistributionConstraint"),
             "s": (span_rule, "NumericRangeConstraint"),
             "g": (grouped_span_rule, "CategoricalNumericRangeConstraint"),
             "pr": (pair_frequency_rule, "CatCatDistributionConstraint")}
    RECORD = "__pybridge_definitions__"
    in_range = [{"min": 0.0, "max": 10.0, "count": 1}]
    cs = DataConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": [
        {"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["a"],
         "content": {"frequency_distribution": {"x": 1, "z": 1}}},
        {"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["n"],
         "content": {"ranges": in_range}},
        {"name": "grouped_span_rule", "id": "g", "kind": "two_column", "columns": ["a", "n"],
         "content": {"source_column": "a", "target_column": "n",
                     "ranges": {"x": in_range, "y": in_range, "z": in_range}}},
        {"name": "pair_frequency_rule", "id": "pr", "kind": "two_column", "columns": ["a", "b"],
         "content": {"source_column": "a", "target_column": "b", "rare_pairs": {"y": ["v"]}}}]})
    payload = pd.DataFrame({"rid": [0, 1, 2], "a": ["x", "y", "z"], "b": ["u", "v", "w"],
                            "n": [1.0, 50.0, 2.0]})
    module, class_name = KINDS[kind]

    def marks_every_row(self, payload, result_df):
        result_df[self.id] = 1

    if how == "records deleted":
        for owner, _ in KINDS.values():
            if hasattr(owner, RECORD):
                delattr(owner, RECORD)
    elif how == "class deleted":
        delattr(module, class_name)
    elif how == "record forged, step replaced":
        forged = dict(getattr(module, RECORD, {}))
        forged[class_name + "._check_violations"] = marks_every_row
        setattr(module, RECORD, types.MappingProxyType(forged))
        setattr(getattr(module, class_name), "_check_violations", marks_every_row)

    class Counter:
        def add(self, counts):
            pass

    ids = list(cs.constraints)
    result = DataConstraintMgr.check_violations(0, cs, payload, Counter(), "rid")
    alone = pd.DataFrame(0, index=payload.index, columns=ids)
    for constraint in cs.constraints.values():
        constraint.check_violations(payload, alone)
    print(json.dumps({"manager": {i: result[i].astype(int).tolist() for i in ids},
                      "own": {i: alone[i].astype(int).tolist() for i in ids}}))
""")

TAMPERINGS = [("records deleted", "f")] + [(how, kind) for how in (
    "class deleted", "record forged, step replaced") for kind in ("f", "s", "g", "pr")]


@pytest.mark.parametrize("how, kind", TAMPERINGS, ids=[f"{h}: {k}" for h, k in TAMPERINGS])
def test_what_user_code_does_to_a_kinds_module_leaves_its_definitions_as_they_were(how, kind):
    # The checks answer as the kinds' steps do; only a step really replaced is called instead.
    done = subprocess.run([sys.executable, "-c", TAMPERED_BEFORE_ANY_CHECK, how, kind],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    marks = {i: [0, 1, 0] for i in ("f", "s", "g", "pr")}
    if how == "record forged, step replaced":
        marks[kind] = [1, 1, 1]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"manager": marks, "own": marks}


def test_patched_limits_reach_the_shared_route(monkeypatch):
    calls = []

    def limits(low, high):
        calls.append((low, high))
        return low, high

    monkeypatch.setattr(span_rule, "get_limits_with_buffer", limits)
    monkeypatch.setattr(grouped_span_rule, "get_limits_with_buffer", limits)
    recs = [
        {"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["whole"],
         "content": {"ranges": [{"min": 0.0, "max": 5.0, "count": 1}]}},
        {"name": "grouped_span_rule", "id": "g", "kind": "two_column", "columns": ["text", "whole"],
         "content": {"source_column": "text", "target_column": "whole",
                     "ranges": {"a": [{"min": 2.0, "max": 3.0, "count": 1}]}}},
    ]
    payload = payload_of(np.random.default_rng(1), 40)
    result, _ = check(constraint_set(OWN, recs), payload, [])
    assert calls == [(0.0, 5.0), (2.0, 3.0)]
    whole = payload["whole"]
    assert result["s"].tolist() == (~whole.between(0, 5)).astype(int).tolist()
    assert result["g"].tolist() == ((payload["text"] == "a") & ~whole.between(2, 3)).astype(
        int).tolist()


@pytest.mark.parametrize("texts", [["a", "b", "1", "a "], ["a", "é", "日本", "b"]],
                         ids=["ascii", "non-ascii"])
def test_long_text_columns_of_distinct_objects_are_coded_like_short_ones(texts,
                                                                        reference_routes):
    # long enough to be coded in several runs; a new str object per value
    rng = np.random.default_rng(5)
    n = 300_000
    values = np.array(texts, dtype=object)[rng.integers(0, len(texts), n)]
    decoded = np.array(json.loads(json.dumps(values.tolist())), dtype=object)
    decoded[n - 1] = "only at the end"
    payload = pd.DataFrame({"rid": np.arange(n), "text": decoded,
                            "real": rng.normal(0, 2, n)})
    recs = [
        {"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["text"],
         "content": {"frequency_distribution": {t: 1 for t in texts[:2]}}},
        {"name": "grouped_span_rule", "id": "g", "kind": "two_column", "columns": ["text", "real"],
         "content": {"source_column": "text", "target_column": "real",
                     "ranges": {t: [{"min": -1.0, "max": 1.0, "count": 1}] for t in texts[1:]}}},
    ]
    result, counts = check(constraint_set(OWN, recs), payload, ["text"])
    with reference_routes():
        expected, expected_counts = check(constraint_set(OWN, recs), payload, ["text"])
    pd.testing.assert_frame_equal(result, expected)
    assert counts == expected_counts
    assert result["f"].iloc[-1] == 1


# --- the guard: a job answers only while every step and name is the package's own -------------

ONE_OF_EACH = [
    {"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["text"],
     "content": {"frequency_distribution": {"a": 1, "b": 1}}},
    {"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["real"],
     "content": {"ranges": [{"min": 0.0, "max": 6.0, "count": 1}]}},
    {"name": "grouped_span_rule", "id": "g", "kind": "two_column", "columns": ["text", "real"],
     "content": {"source_column": "text", "target_column": "real",
                 "ranges": {"a": [{"min": 2.0, "max": 7.0, "count": 1}]}}},
    {"name": "pair_frequency_rule", "id": "p", "kind": "two_column", "columns": ["text", "decoded"],
     "content": {"source_column": "text", "target_column": "decoded",
                 "rare_pairs": {"a": ["b", "c"], "b": ["a"]}}},
]
RECORD = {rec["id"]: rec for rec in ONE_OF_EACH}


class DropCounting(pd.DataFrame):
    """A payload that counts the base's drop step on it: a job checks the payload without one."""

    _metadata = ["drops"]

    @property
    def _constructor(self):
        return pd.DataFrame

    def dropna(self, *args, **kwargs):
        self.drops.append(kwargs.get("subset"))
        return pd.DataFrame(self).dropna(*args, **kwargs)


def counting(payload):
    counted = DropCounting(payload)
    counted.drops = []
    return counted


def whole_checks(constraint_id, payload):
    """The constraint's own whole check and the manager's, each with its plain reading: the frame
    of the own check, the manager's frame and counts, and whether either dropped rows of the
    payload (the pandas route) or not (the job)."""
    rec = RECORD[constraint_id]
    cs = constraint_set(OWN, [rec])
    plain_cs = constraint_set(PLAIN, [rec])
    constraint = cs.constraints[constraint_id]
    own = pd.DataFrame({constraint_id: 0}, index=payload.index)
    expected = own.copy()
    counted = counting(payload)
    constraint.check_violations(counted, own)
    checks.check(constraint, payload, expected)
    pd.testing.assert_frame_equal(own, expected)
    drops = len(counted.drops)
    counted.drops.clear()
    features = KEY_COLUMNS + TARGETS
    result, counts = check(cs, counted, features)
    expected, expected_counts = check(plain_cs, payload, features)
    pd.testing.assert_frame_equal(result, expected)
    assert counts == expected_counts
    return drops, len(counted.drops)


def steps_by_hand(constraint_id, payload):
    """The base's steps called one by one, as the pandas route runs them, against the plain
    step."""
    constraint = constraint_set(OWN, [RECORD[constraint_id]]).constraints[constraint_id]
    kept = constraint._DataConstraint__preprocess(payload)
    result = pd.DataFrame({constraint_id: 0}, index=payload.index)
    expected = result.copy()
    constraint._check_violations(kept, result)
    checks.step_of(constraint)(constraint, kept, expected)
    pd.testing.assert_frame_equal(result, expected)


STEPS = [("check_violations", "base"), ("_DataConstraint__preprocess", "base"),
         ("_check_violations", "kind")]


@pytest.mark.parametrize("step, on", STEPS, ids=[s for s, _ in STEPS])
@pytest.mark.parametrize("constraint_id", list(RECORD))
def test_a_step_read_from_its_class_and_set_back_is_the_kinds_own_again(constraint_id, step, on,
                                                                        monkeypatch):
    cls = OWN[RECORD[constraint_id]["name"]]
    holder = cls.__mro__[1] if on == "base" else cls
    payload = payload_of(np.random.default_rng(4), 60)
    saved = getattr(holder, step)
    monkeypatch.setattr(holder, step, lambda *args: pytest.fail("the replacement stays"))
    setattr(holder, step, saved)
    assert vars(holder)[step] is saved
    # the job answers again (no drop of the payload's rows), as the pandas route would
    assert whole_checks(constraint_id, payload) == (0, 0)
    steps_by_hand(constraint_id, payload)
    steps_by_hand(constraint_id, payload.astype({"text": "category", "decoded": "category"}))


def recording_pandas(seen):
    """A module object that hands out pandas' own names and notes which were read."""
    wrapper = types.ModuleType("pandas")

    def read(name):
        seen.append(name)
        return getattr(pd, name)

    wrapper.__getattr__ = read
    return wrapper


def recording_limits(original, seen):
    def limits(*args):
        seen.append(args)
        return original(*args)

    return limits


@pytest.mark.parametrize("constraint_id, module, name", [
    ("s", span_rule, "pd"),
    ("p", pair_frequency_rule, "pd"),
    ("s", span_rule, "get_limits_with_buffer"),
    ("g", grouped_span_rule, "get_limits_with_buffer"),
])
def test_a_name_replaced_in_a_kinds_module_sends_its_check_through_the_pandas_step(
        constraint_id, module, name, monkeypatch):
    seen = []
    original = getattr(module, name)
    replacement = (recording_pandas(seen) if name == "pd"
                   else recording_limits(original, seen))
    monkeypatch.setattr(module, name, replacement)
    payload = payload_of(np.random.default_rng(6), 60)
    # each whole check drops the rows that lack a value, and its step reads the replacement
    assert whole_checks(constraint_id, payload) == (1, 1)
    assert seen
    monkeypatch.undo()
    assert whole_checks(constraint_id, payload) == (0, 0)


FOREIGN_STEP = textwrap.dedent("""
    import json, sys, warnings
    import pandas as pd
    from quorvel_tandrel_utils.drift.batch.constraints import (
        frequency_rule, pair_frequency_rule, span_rule)
    from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
    from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr

    warnings.simplefilter("ignore")
    when, foreign = sys.argv[1:]
    cs = DataConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": [
        {"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["a"],
         "content": {"frequency_distribution": {"x": 1}}}]})
    constraint = cs.constraints["f"]
    payload = pd.DataFrame({"rid": [0, 1, 2], "a": ["x", "y", "z"]})


    class Counter:
        def add(self, counts):
            pass


    def outcome(check):
        try:
            check()
            return "answers"
        except Exception as error:
            return repr(error)


    def own(p):
        constraint.check_violations(p, pd.DataFrame({"f": 0}, index=p.index))


    def manager(p):
        DataConstraintMgr.check_violations(0, cs, p, Counter(), "rid")


    def by_hand(p):
        kept = constraint._DataConstraint__preprocess(p)
        constraint._check_violations(kept, pd.DataFrame({"f": 0}, index=p.index))


    # Each extension module reads its names for itself: a look by the own check is not one by the
    # manager's.
    if when == "after an own check":
        own(payload)
    elif when == "after a manager check":
        manager(payload)
    owner = {"pair": pair_frequency_rule.CatCatDistributionConstraint,
             "span": span_rule.NumericRangeConstraint}[foreign]
    frequency_rule.CategoricalDistributionConstraint._check_violations = (
        vars(owner)["_check_violations"])
    category = payload.astype({"a": "category"})
    print(json.dumps({"plain": outcome(lambda: by_hand(payload)),
                      "own": outcome(lambda: own(payload)),
                      "own, category": outcome(lambda: own(category)),
                      "manager": outcome(lambda: manager(payload)),
                      "manager, category": outcome(lambda: manager(category))}))
""")


@pytest.mark.parametrize("foreign, error", [("pair", "KeyError('rare_pairs')"),
                                            ("span", "KeyError('ranges')")])
@pytest.mark.parametrize("when", ["before any check", "after an own check",
                                  "after a manager check"])
def test_a_step_replaced_by_another_kinds_step_is_called_by_every_check(when, foreign, error):
    # In a fresh process, so that "before any check" is the first look of every module.
    done = subprocess.run([sys.executable, "-c", FOREIGN_STEP, when, foreign],
                          capture_output=True, text=True, check=True)
    outcomes = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcomes == {route: error for route in outcomes}
