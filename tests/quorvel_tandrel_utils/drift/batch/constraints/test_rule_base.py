import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints import rule_base
from quorvel_tandrel_utils.drift.batch.constraints.rule_base import DataConstraint
from quorvel_tandrel_utils.drift.batch.util import rule_toolkit
from quorvel_tandrel_utils.drift.batch.util.constants import ConstraintKind, ConstraintName


class MarkingConstraint(DataConstraint):
    """A kind written in Python: marks payload rows whose value is above a limit."""

    def __init__(self):
        super().__init__(ConstraintName.SPAN_RULE, ConstraintKind.SINGLE_COLUMN)
        self.seen = []

    def learn_constraints(self, column, limit):
        self.columns = [column]
        self.generate_id()
        self.content["limit"] = limit
        self.constraint_learned = True

    def _check_violations(self, payload, result_df):
        self.seen.append(payload.copy())
        result_df[self.id] = payload[self.columns[0]] > self.content["limit"]
        return "ignored"

    def to_json(self):
        return {
            "name": self.name.value,
            "id": self.id,
            "kind": self.kind.value,
            "columns": self.columns,
            "content": self.content,
        }


def learnt(limit=5):
    constraint = MarkingConstraint()
    constraint.learn_constraints("x", limit)
    return constraint


def result_frame(constraint, rows):
    return pd.DataFrame({constraint.id: np.zeros(rows, dtype=int)})


def test_module_binds_its_names_in_load_order():
    names = [n for n in vars(rule_base) if not n.startswith("__")]
    assert names == [
        "abstractmethod",
        "get_constraint_id",
        "pd",
        "ConstraintKind",
        "ConstraintName",
        "DataConstraint",
    ]
    assert rule_base.pd is pd
    assert rule_base.get_constraint_id is rule_toolkit.get_constraint_id


def test_construction_sets_fields_in_order_with_fresh_containers():
    a = DataConstraint(ConstraintName.FREQUENCY_RULE, kind=ConstraintKind.SINGLE_COLUMN)
    b = DataConstraint()
    assert list(vars(a)) == ["name", "id", "kind", "columns", "content", "constraint_learned"]
    assert a.name is ConstraintName.FREQUENCY_RULE and a.kind is ConstraintKind.SINGLE_COLUMN
    assert (b.name, b.id, b.kind, b.columns, b.content, b.constraint_learned) == (
        None, None, None, [], {}, False)
    assert a.columns is not b.columns and a.content is not b.content
    assert DataConstraint.__mro__ == (DataConstraint, object)
    assert DataConstraint.__module__ == "quorvel_tandrel_utils.drift.batch.constraints.rule_base"


@pytest.mark.parametrize("args, kwargs", [((1, 2, 3), {}), ((), {"nome": 1})])
def test_construction_refuses_unknown_arguments(args, kwargs):
    with pytest.raises(TypeError):
        DataConstraint(*args, **kwargs)


def test_generate_id_passes_the_member_and_the_list_itself(monkeypatch):
    calls = []

    def fake_id(**kwargs):
        calls.append(kwargs)
        return "the-id"

    monkeypatch.setattr(rule_base, "get_constraint_id", fake_id)
    constraint = DataConstraint()
    constraint.generate_id()
    assert constraint.id == "the-id"
    assert calls[0]["constraint_name"] is None and calls[0]["columns"] is constraint.columns

    real = learnt()
    assert calls[-1]["constraint_name"] is ConstraintName.SPAN_RULE
    assert real.id == "the-id"


@pytest.mark.parametrize("call", [
    lambda c: c.learn_constraints(),
    lambda c: c.to_json(),
    lambda c: c._check_violations("anything", None),
    lambda c: c.check_violations(pd.DataFrame({"x": [1]}), pd.DataFrame({None: [0]})),
])
def test_abstract_operations_raise_bare_not_implemented(call):
    constraint = DataConstraint()
    with pytest.raises(NotImplementedError) as info:
        call(constraint)
    assert info.value.args == ()


def test_check_drops_incomplete_rows_and_leaves_the_rest_to_the_kind():
    constraint = learnt(limit=5)
    payload = pd.DataFrame({"x": [1.0, 7.0, np.nan, 9.0], "other": [None, 1, 2, 3]})
    results = result_frame(constraint, 4)
    results["untouched"] = [True, False, True, False]

    # This kind leaves the dropped row without a mark, so the integer conversion meets a missing
    # value and pandas reports it; the kind has already written its marks by then.
    with pytest.raises(ValueError):
        constraint.check_violations(payload, results)

    # A missing value in the constraint's column drops the row; one in another column does not.
    assert constraint.seen[0].index.tolist() == [0, 1, 3]
    assert results[constraint.id].tolist()[:2] == [0.0, 1.0]
    assert results["untouched"].tolist() == [True, False, True, False]


def test_check_with_boolean_marks_from_a_full_payload():
    constraint = learnt(limit=5)
    payload = pd.DataFrame({"x": [1, 7, 3, 9]})
    results = result_frame(constraint, 4)
    constraint.check_violations(payload, results)
    assert results[constraint.id].tolist() == [0, 1, 0, 1]
    assert results[constraint.id].dtype == np.int64


@pytest.mark.parametrize("payload", [
    pd.DataFrame({"x": pd.Series([], dtype=float)}),
    pd.DataFrame({"x": [np.nan, None], "y": [1, 2]}),
])
def test_check_without_surviving_rows_skips_the_kind_and_keeps_values(payload):
    constraint = learnt()
    results = pd.DataFrame({constraint.id: [0.0, 1.0]}).iloc[: len(payload)]
    results = results.copy()
    constraint.check_violations(payload, results)
    assert constraint.seen == []
    assert results[constraint.id].dtype == np.int64


def test_check_failures_come_from_pandas_unchanged():
    constraint = learnt()
    with pytest.raises(KeyError):
        constraint.check_violations(pd.DataFrame({"y": [1]}), result_frame(constraint, 1))
    with pytest.raises(KeyError):
        constraint.check_violations(pd.DataFrame({"x": [np.nan]}), pd.DataFrame({"other": [0]}))


def test_base_check_uses_the_private_step_under_the_base_name():
    class Sneaky(MarkingConstraint):
        def __preprocess(self, payload):  # mangled to _Sneaky__preprocess: not the base's step
            raise AssertionError("a kind cannot replace the base's private step")

    constraint = Sneaky()
    constraint.learn_constraints("x", 0)
    results = result_frame(constraint, 2)
    constraint.check_violations(pd.DataFrame({"x": [1, -1]}), results)
    assert results[constraint.id].tolist() == [1, 0]


def test_round_trip_through_the_record_keeps_identity_of_kind_and_containers():
    written = learnt(limit=3).to_json()
    record = copy.deepcopy(written)
    loaded = MarkingConstraint()
    assert loaded.from_json(record) is None
    assert loaded.id == written["id"]
    assert loaded.kind is ConstraintKind.SINGLE_COLUMN
    assert loaded.columns is record["columns"] and loaded.content is record["content"]
    assert loaded.constraint_learned is True
    record["columns"].append("y")
    assert loaded.columns == ["x", "y"]


def test_from_json_ignores_name_and_validates_nothing():
    constraint = MarkingConstraint()
    constraint.from_json({"name": "frequency_rule", "kind": "two_column"})
    assert constraint.name is ConstraintName.SPAN_RULE
    assert constraint.kind is ConstraintKind.TWO_COLUMN
    assert (constraint.id, constraint.columns, constraint.content) == (None, None, None)
    assert constraint.constraint_learned is True


@pytest.mark.parametrize("record", [{"id": "new"}, {"id": "new", "kind": "three_column"}])
def test_from_json_with_bad_kind_replaces_only_the_id(record):
    constraint = learnt()
    before = (constraint.kind, constraint.columns, constraint.content)
    with pytest.raises(ValueError):
        constraint.from_json(record)
    assert constraint.id == "new"
    assert (constraint.kind, constraint.columns, constraint.content) == before


def test_from_json_looks_the_kind_enumeration_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(rule_base, "ConstraintKind", lambda value: seen.append(value) or value)
    constraint = DataConstraint()
    constraint.from_json({"kind": "anything"})
    assert seen == ["anything"] and constraint.kind == "anything"


def test_instances_copy_and_pickle_like_plain_objects():
    constraint = DataConstraint(ConstraintName.FREQUENCY_RULE, ConstraintKind.SINGLE_COLUMN)
    constraint.columns.append("c")
    constraint.extra = {"k": [1]}
    for clone in (copy.deepcopy(constraint), pickle.loads(pickle.dumps(constraint))):
        assert type(clone) is DataConstraint
        assert vars(clone) == vars(constraint)
        assert clone.columns is not constraint.columns
        assert clone.name is ConstraintName.FREQUENCY_RULE


def test_python_kinds_always_get_their_own_copy_of_the_payload():
    # Nothing is dropped here; a kind written in Python may still change what it is given, so it
    # must never receive the caller's frame itself.
    constraint = learnt(limit=5)
    payload = pd.DataFrame({"x": [1, 7]})
    constraint.check_violations(payload, result_frame(constraint, 2))
    assert constraint.seen[0] is not payload


def test_own_kinds_see_the_same_rows_whether_or_not_rows_are_dropped():
    from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
        CategoricalDistributionConstraint,
    )

    constraint = CategoricalDistributionConstraint()
    constraint.from_json({"id": "f", "kind": "single_column", "columns": ["c"],
                          "content": {"frequency_distribution": {"a": 1}}})
    complete = pd.DataFrame({"c": ["a", "b"], "other": [None, 1]})
    with_gap = pd.DataFrame({"c": ["a", None], "other": [None, 1]})
    for payload, expected in ((complete, [0, 1]), (with_gap, [0, 1])):
        before = payload.copy()
        results = pd.DataFrame({"f": [0, 0]})
        constraint.check_violations(payload, results)
        assert results["f"].tolist() == expected
        pd.testing.assert_frame_equal(payload, before)


def test_the_four_operations_carry_the_abstract_marker_but_block_nothing():
    marked = [n for n, v in vars(DataConstraint).items() if getattr(v, "__isabstractmethod__", False)]
    assert marked == ["learn_constraints", "_check_violations", "to_json", "from_json"]
    assert getattr(DataConstraint.generate_id, "__isabstractmethod__", False) is False
    DataConstraint()  # the class is not an abstract one: it can still be built
