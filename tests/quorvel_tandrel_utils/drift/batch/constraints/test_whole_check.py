"""A whole check_violations, of the manager over a set and of the base over one constraint, marks
like the plain reading: each check in the set's order, the kind's pandas step on the rows the base
keeps, whatever the result column held before. One row per case that a fast route could get wrong
while the suite's random payloads rarely meet it."""
import functools
import typing
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints import grouped_span_rule, rule_base, span_rule
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule import (
    CategoricalNumericRangeConstraint)
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint
from quorvel_tandrel_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from reference import checks
from reference.checks import OWN_KINDS as OWN
from reference.counts import check_payload

RANGED = (ConstraintName.SPAN_RULE, ConstraintName.CAT_NUM_RANGE_CONSTRAINT)


def own(name, ctr_id, columns, content, cls=None):
    constraint = (cls or OWN[name])()
    constraint.from_json({"name": name, "id": ctr_id,
                          "kind": "single_column" if len(columns) == 1 else "two_column",
                          "columns": list(columns), "content": content})
    return constraint


def one_range(low, high):
    return [{"min": low, "max": high, "count": 1}]


class Holds(rule_base.DataConstraint):
    """A constraint written in Python whose check writes marks into another constraint's column in
    place, as `.loc` or `.iloc` do, before that constraint is checked."""

    def __init__(self, column, marks, how="loc"):
        super().__init__(ConstraintName.FREQUENCY_RULE, ConstraintKind.SINGLE_COLUMN)
        self.id, self.columns, self.constraint_learned = f"holds {column}", ["rid"], True
        self.column, self.how = column, how
        self.marks = np.asarray(marks).astype("int64")

    def learn_constraints(self, *args, **kwargs):
        pass

    def _check_violations(self, payload, result_df):
        pass

    def to_json(self):
        return {}

    def from_json(self, json_obj):
        pass

    def check_violations(self, payload, result_df):
        if self.how == "loc":
            result_df.loc[:, self.column] = self.marks
        else:
            result_df.iloc[:, result_df.columns.get_loc(self.column)] = self.marks


class PythonSpan(NumericRangeConstraint):
    """A kind's subclass with a step of its own: values above 3."""

    def _check_violations(self, payload, result_df):
        marks = payload[self.columns[0]] > 3
        result_df[self.id] = marks.reindex(result_df.index, fill_value=False)


class PythonGrouped(CategoricalNumericRangeConstraint):
    """A kind's subclass with a step of its own that ors, as its kind does: source "b"."""

    def _check_violations(self, payload, result_df):
        marks = (payload[self.columns[0]] == "b").reindex(result_df.index, fill_value=False)
        result_df[self.id] = result_df[self.id].astype(bool) | marks


def naming_an_absent_id(look_up):
    """A set class whose look-up `look_up` (by name or by column) also names an id the set does
    not hold: the result frame has no column of that id to count."""

    def read(self, key):
        return {**getattr(DataConstraintSet, look_up)(self, key), "absent": None}

    return type("NamingAnAbsentId", (DataConstraintSet,), {look_up: read})


def int_beside_float(low, high):
    """Limits as a replaced get_limits_with_buffer may give them: the lower one an int that a
    double cannot hold."""
    return 2**53 + 1, 2.0**54 + high


def payload_of(**columns):
    n = len(next(iter(columns.values())))
    return pd.DataFrame({"rid": np.arange(n) * 10, **columns})


def long_payload():
    """More rows than one run of marks, with dropped rows in later runs: a nullable integer column
    lacks values there, which read as 0 where a check does not drop them."""
    n = 40_000
    rng = np.random.default_rng(7)
    text = np.array(["a", "b", "c"], dtype=object)[rng.integers(0, 3, n)]
    text[[17_000, 33_333, n - 1]] = None
    whole = pd.array(rng.integers(1, 12, n), dtype="Int64")
    gaps = [17_001, 33_334, n - 2]
    text[gaps], whole[gaps] = "a", pd.NA
    return payload_of(text=text, whole=whole)


class Case(typing.NamedTuple):
    entries: list  # constraints in the set's order, some as (key, constraint) under another key
    payload: pd.DataFrame
    # What the result column of a constraint id holds before its check: for the base, in the frame
    # it is handed (of `result_dtype`); for the manager, written in place by a constraint written
    # in Python, checked first, with `.loc` or `.iloc` (`written_with`).
    held: dict = {}
    result_dtype: str = "int64"
    written_with: str = "loc"
    limits: typing.Optional[typing.Callable] = None  # a replaced get_limits_with_buffer
    set_cls: type = DataConstraintSet
    # What the manager's check gives, written out where the case is about it: the marks of some
    # ids and the count of marked rows, or the type of the error it raises.
    expected: typing.Any = None


def sharing_ids(span_cls, grouped_cls, own_first):
    """Constraints of the span and grouped kinds each sharing an id with one of `span_cls` and
    `grouped_cls` at another key of the set."""
    span = own("span_rule", "s", ["x"], {"ranges": one_range(0.0, 1.0)})
    span_too = own("span_rule", "s", ["y"], {"ranges": one_range(0.0, 4.5)}, span_cls)
    grouped = own("grouped_span_rule", "g", ["a", "x"], {"ranges": {"p": one_range(0.0, 1.0)}})
    grouped_too = own("grouped_span_rule", "g", ["a", "y"], {"ranges": {"b": one_range(0.0, 1.0)}},
                      grouped_cls)
    entries = [span, ("s too", span_too), grouped, ("g too", grouped_too)]
    if not own_first:
        entries = [entries[1], entries[0], entries[3], entries[2]]
    return Case(entries, payload_of(a=["p", "b", "b", "p", "q"], x=[0.5, 3.0, 0.7, 9.0, 0.0],
                                    y=[5.0, 0.0, 3.0, 4.0, 1.0]))


# Each of the kinds that write their marks in place of what the column holds, over marks that a
# constraint written in Python wrote into its column just before: [1, 1, 0, 0] becomes the
# kind's own [0, 0, 1, 1], not their or.
REPLACING = [
    own("span_rule", "s", ["x"], {"ranges": one_range(0.0, 1.0)}),
    own("frequency_rule", "f", ["a"], {"frequency_distribution": {"p": 1}}),
    own("pair_frequency_rule", "pr", ["src", "tgt"], {"rare_pairs": {"p": ["u"]}}),
]
REPLACING_PAYLOAD = payload_of(x=[0.5, 0.7, 5.0, 9.0], a=["p", "p", "q", "r"],
                               src=["q", "q", "p", "p"], tgt=["v", "v", "u", "u"])
REPLACING_HELD = {"s": [1, 1, 0, 0], "f": [1, 1, 0, 0], "pr": [1, 1, 0, 0]}
REPLACING_MARKS = {"s": [0, 0, 1, 1], "f": [0, 0, 1, 1], "pr": [0, 0, 1, 1], "count": 2}

CASES = {
    "or-ing kind over marks written with loc": Case(
        [own("grouped_span_rule", "g", ["a", "x"], {"ranges": {"p": one_range(0.0, 1.0)}})],
        payload_of(a=["p", "p", "q", "q", "p", "q"], x=[0.5, 9.0, 0.5, 9.0, 0.2, 3.0]),
        held={"g": [1, 1, 1, 1, 1, 1]}),
    "or-ing kind over marks written with iloc, some not 0/1": Case(
        [own("grouped_span_rule", "g", ["a", "x"], {"ranges": {"p": one_range(0.0, 1.0),
                                                               "q": one_range(2.0, 4.0)}})],
        payload_of(a=["p", "p", "q", "q", None, "q"], x=[0.5, 9.0, 0.5, 3.0, 0.2, np.nan]),
        held={"g": [0, 0, 2, 1, -1, 1]}, written_with="iloc"),
    "or-ing kind over a float result column": Case(
        [own("grouped_span_rule", "g", ["a", "x"], {"ranges": {"p": one_range(0.0, 1.0)}})],
        payload_of(a=["p", "p", "q", "q"], x=[0.5, 9.0, 0.5, np.nan]),
        held={"g": [0.0, 0.5, 2.5, 1.0]}, result_dtype="float64"),
    "grouped record without keys over a float result column": Case(
        [own("grouped_span_rule", "g", ["a", "x"], {"ranges": {}})],
        payload_of(a=["p", "p", "q"], x=[0.5, 9.0, 0.5]),
        held={"g": [2.5, 0.0, 0.5]}, result_dtype="float64"),
    "kinds that replace, over marks written with loc": Case(
        REPLACING, REPLACING_PAYLOAD, held=REPLACING_HELD, expected=REPLACING_MARKS),
    "kinds that replace, over marks written with iloc": Case(
        REPLACING, REPLACING_PAYLOAD, held=REPLACING_HELD, written_with="iloc",
        expected=REPLACING_MARKS),
    "span check of NaN only into a column holding marks": Case(
        [own("span_rule", "s", ["x"], {"ranges": one_range(0.0, 1.0)}),
         own("frequency_rule", "f", ["x"], {"frequency_distribution": {"1.0": 1}})],
        payload_of(x=[np.nan] * 5),
        held={"s": [1, 0, 1, 1, 0], "f": [0, 1, 1, 0, 0]}),
    "frequency record listing two columns": Case(
        [own("frequency_rule", "f", ["a", "b"], {"frequency_distribution": {"p": 1}})],
        payload_of(a=["p", "q", "p", "p", "q"], b=[1.0, np.nan, None, 2.0, 3.0])),
    "repeated row labels and a dropped row": Case(
        [own("frequency_rule", "f", ["a"], {"frequency_distribution": {"p": 1}}),
         own("span_rule", "s", ["x"], {"ranges": one_range(0.0, 1.0)}),
         own("pair_frequency_rule", "pr", ["a", "b"], {"rare_pairs": {"p": ["u"]}}),
         own("grouped_span_rule", "g", ["a", "x"], {"ranges": {"p": one_range(0.0, 1.0)}})],
        payload_of(a=["p", "q", None, "p", "p"], b=["u", "u", "u", "v", "u"],
                   x=[0.5, 3.0, 2.0, np.nan, 7.0]).set_axis([4, 4, 1, 2, 2])),
    "pair record with a source key that is no text": Case(
        [own("pair_frequency_rule", "pr", ["s", "t"], {"rare_pairs": {1: ["x"], "2": ["x"]}})],
        payload_of(s=["1", "2", "1", "3"], t=["x", "x", "y", "x"])),
    "more rows than a run, rows dropped past the first run": Case(
        [own("frequency_rule", "f", ["text"], {"frequency_distribution": {"a": 1, "b": 1}}),
         own("frequency_rule", "fw", ["whole"], {"frequency_distribution": {"0": 1, "1": 1}}),
         own("span_rule", "s", ["whole"], {"ranges": one_range(1.0, 9.0)}),
         own("grouped_span_rule", "g", ["text", "whole"], {"ranges": {"a": one_range(1.0, 9.0)}}),
         own("pair_frequency_rule", "pr", ["text", "whole"], {"rare_pairs": {"a": ["0", "1"]}})],
        long_payload()),
    "replaced limits: an int beside a float": Case(
        [own("span_rule", "s", ["x"], {"ranges": one_range(0.0, 9.0)}),
         own("grouped_span_rule", "g", ["a", "x"], {"ranges": {"p": one_range(0.0, 9.0)}})],
        payload_of(a=["p", "p", "p", "q"], x=np.array([2**53, 2**53 + 1, 2**53 + 2, 2**53])),
        limits=int_beside_float),
    "an own kind and a subclass sharing an id, the own one first":
        sharing_ids(PythonSpan, PythonGrouped, own_first=True),
    "an own kind and a subclass sharing an id, the subclass first":
        sharing_ids(PythonSpan, PythonGrouped, own_first=False),
    "two own kinds sharing an id":
        sharing_ids(NumericRangeConstraint, CategoricalNumericRangeConstraint, own_first=True),
    # the counts read the frame's column of every id the look-ups name: KeyError, not counts
    "a set whose look-up by name names an id the frame lacks": Case(
        REPLACING, REPLACING_PAYLOAD, set_cls=naming_an_absent_id("get_constraints_for_name"),
        expected=KeyError),
    "a set whose look-up by column names an id the frame lacks": Case(
        REPLACING, REPLACING_PAYLOAD, set_cls=naming_an_absent_id("get_constraints_for_column"),
        expected=KeyError),
}


def constraint_set(entries, held, how, set_cls=DataConstraintSet):
    """The set: the constraints written in Python that hold marks first, then the entries in
    order, each under its id or under the key it comes with."""
    cs = set_cls()
    for column, marks in held.items():
        holds = Holds(column, marks, how)
        cs.constraints[holds.id] = holds
    for entry in entries:
        key, constraint = entry if isinstance(entry, tuple) else (entry.id, entry)
        cs.constraints[key] = constraint
    return cs


def plain_check(constraint, payload, result_df, limits=None):
    """One constraint's check read plainly: a constraint written in Python runs its own check, a
    kind's subclass its own step, a kind its pandas step."""
    if isinstance(constraint, Holds):
        constraint.check_violations(payload, result_df)
        return
    if type(constraint) not in OWN.values():
        checks.check(constraint, payload, result_df, type(constraint)._check_violations)
        return
    step = checks.step_of(constraint)
    if limits is not None and constraint.name in RANGED:
        step = functools.partial(step, limits=limits)
    checks.check(constraint, payload, result_df, step)


def outcome(call):
    """The result of `call`, or the type of the error it raised."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return call()
    except Exception as error:  # noqa: BLE001 - compared with the plain reading's
        return type(error)


def assert_same(actual, expected):
    if isinstance(expected, type):
        assert actual is expected
        return
    assert not isinstance(actual, type), actual
    for got, wanted in zip(actual, expected):
        if isinstance(wanted, pd.DataFrame):
            pd.testing.assert_frame_equal(got, wanted)
        else:
            assert got == wanted


class Counter:
    def add(self, counts):
        self.counts = counts


@pytest.fixture
def limits_of(monkeypatch):
    def replace(limits):
        if limits is not None:
            monkeypatch.setattr(span_rule, "get_limits_with_buffer", limits)
            monkeypatch.setattr(grouped_span_rule, "get_limits_with_buffer", limits)

    return replace


@pytest.mark.parametrize("name", CASES)
def test_the_managers_check_marks_and_counts_like_the_plain_reading(name, limits_of):
    case = CASES[name]
    limits_of(case.limits)
    payload = case.payload
    features = [c for c in payload.columns if c != "rid"] + ["rid"]

    def managed():
        counter = Counter()
        cs = constraint_set(case.entries, case.held, case.written_with, case.set_cls)
        result = DataConstraintMgr.check_violations(0, cs, payload, counter, "rid", None, features)
        return result, counter.counts

    def plain():
        cs = constraint_set(case.entries, case.held, case.written_with, case.set_cls)
        return check_payload(cs, payload, "rid", features,
                             check=functools.partial(plain_check, limits=case.limits))

    managed_outcome = outcome(managed)
    assert_same(managed_outcome, outcome(plain))
    if isinstance(case.expected, type):
        assert managed_outcome is case.expected
    elif case.expected:
        result, counts = managed_outcome
        for constraint_id, marks in case.expected.items():
            if constraint_id != "count":
                assert result[constraint_id].tolist() == marks, constraint_id
        assert counts["data_drift"]["count"] == case.expected["count"]


@pytest.mark.parametrize("name", CASES)
def test_the_bases_check_marks_like_the_plain_reading(name, limits_of):
    case = CASES[name]
    limits_of(case.limits)
    for constraint in constraint_set(case.entries, {}, "loc").constraints.values():
        held = case.held.get(constraint.id, [0] * len(case.payload))

        def check(route):
            result_df = pd.DataFrame({constraint.id: held}, index=case.payload.index,
                                     dtype=case.result_dtype)
            route(case.payload, result_df)
            return (result_df,)

        assert_same(outcome(lambda: check(constraint.check_violations)),
                    outcome(lambda: check(lambda p, r: plain_check(constraint, p, r,
                                                                   case.limits))))
