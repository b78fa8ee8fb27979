import collections
import json
import uuid

import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints import entity
from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
    CategoricalDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule import (
    CategoricalNumericRangeConstraint,
)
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

SINGLE = ConstraintKind.SINGLE_COLUMN
TWO = ConstraintKind.TWO_COLUMN

NAME_FILTERS = {
    ConstraintName.FREQUENCY_RULE: "get_frequency_rules",
    ConstraintName.SPAN_RULE: "get_span_rules",
    ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT: "get_pair_frequency_rules",
    ConstraintName.CAT_NUM_RANGE_CONSTRAINT: "get_grouped_span_rules",
}
ALL_FILTERS = ["single_column_constraints", "two_column_constraints", *NAME_FILTERS.values()]


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


class Stub:
    """A constraint reduced to the fields the set reads."""

    def __init__(self, id="c", learned=True, name=ConstraintName.SPAN_RULE, kind=SINGLE,
                 columns=("x",), record=None):
        self.id = id
        self.constraint_learned = learned
        self.name = name
        self.kind = kind
        self.columns = list(columns)
        self.record = record

    def to_json(self):
        return self.record


class Bare:
    """An object with only the attributes it is given."""

    def __init__(self, **fields):
        vars(self).update(fields)


def filled(*constraints):
    cs = DataConstraintSet()
    for ct in constraints:
        cs.add_ctr(ct)
    return cs


def record(name, columns, content, kind=None):
    member = ConstraintName(name)
    if kind is None:
        kind = "single_column" if len(columns) == 1 else "two_column"
    return {
        "name": name,
        "id": get_constraint_id(constraint_name=member, columns=list(columns)),
        "kind": kind,
        "columns": list(columns),
        "content": content,
    }


FREQ_RECORD = record("frequency_rule", ["colour"], {"frequency_distribution": {"red": 5, "blue": 3}})
SPAN_RECORD = record("span_rule", ["x"], {"ranges": [{"min": 0.0, "max": 1.0, "count": 3}]})
PAIR_RECORD = record(
    "pair_frequency_rule", ["a", "b"],
    {"source_column": "a", "target_column": "b", "rare_pairs": {"x": ["y"]}})
GROUPED_RECORD = record(
    "grouped_span_rule", ["city", "amount"],
    {"source_column": "city", "target_column": "amount",
     "ranges": {"north": [{"min": 0.0, "max": 10.0, "count": 3}]}})

KIND_OF_RECORD = [
    (FREQ_RECORD, CategoricalDistributionConstraint),
    (SPAN_RECORD, NumericRangeConstraint),
    (GROUPED_RECORD, CategoricalNumericRangeConstraint),
    (PAIR_RECORD, CatCatDistributionConstraint),
]


def loaded(rec):
    cls = dict((r["name"], c) for r, c in KIND_OF_RECORD)[rec["name"]]
    ct = cls()
    ct.from_json(json.loads(json.dumps(rec)))
    return ct


def document(columns=(), constraints=(), **extra):
    doc = {"id": "set-1", "version": "0.02_batch", "columns": list(columns),
           "constraints": list(constraints), "user_inputs": {}}
    doc.update(extra)
    return doc


def column_doc(name, dtype="categorical", count=1):
    return {"name": name, "dtype": dtype, "count": count, "approx_count_distinct": 0,
            "sparse": False, "skip_learning": False}


def state(cs):
    return (cs.id, cs.version, list(cs.columns.items()), list(cs.constraints.items()),
            cs.user_inputs)


# ---------------------------------------------------------------------------
# module and construction
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_load_order():
    names = [n for n in vars(entity) if not n.startswith("__")]
    assert names == [
        "uuid",
        "OrderedDict",
        "CatCatDistributionConstraint",
        "CategoricalDistributionConstraint",
        "CategoricalNumericRangeConstraint",
        "DataColumn",
        "NumericRangeConstraint",
        "ColumnType",
        "ConstraintKind",
        "ConstraintName",
        "DataConstraintSet",
    ]
    assert entity.uuid is uuid
    assert entity.OrderedDict is collections.OrderedDict
    assert entity.DataColumn is DataColumn
    assert entity.NumericRangeConstraint is NumericRangeConstraint
    assert entity.CatCatDistributionConstraint is CatCatDistributionConstraint
    assert DataConstraintSet.__bases__ == (object,)


def test_new_set_is_empty_with_its_own_containers():
    a, b = DataConstraintSet(), DataConstraintSet()
    assert list(vars(a)) == ["id", "version", "columns", "constraints", "summary_stats",
                             "user_inputs"]
    assert isinstance(a.id, uuid.UUID) and a.id.version == 4
    assert a.id != b.id
    assert a.version == "0.02_batch"
    assert type(a.columns) is collections.OrderedDict and not a.columns
    assert type(a.constraints) is collections.OrderedDict and not a.constraints
    assert a.summary_stats is None
    assert a.user_inputs == {}
    assert a.columns is not b.columns
    assert a.constraints is not b.constraints
    assert a.user_inputs is not b.user_inputs


@pytest.mark.parametrize(
    "call",
    [
        lambda cs: DataConstraintSet(1),
        lambda cs: cs.add_ctr(),
        lambda cs: cs.add_ctr(Stub(), Stub()),
        lambda cs: cs.del_cl(),
        lambda cs: cs.single_column_constraints(1),
        lambda cs: cs.get_constraints_for_column(column="x", extra=1),
        lambda cs: cs.get_constraints_for_name(),
        lambda cs: cs.from_json(json=document()),
    ],
)
def test_wrong_arguments_are_a_type_error(call):
    with pytest.raises(TypeError):
        call(DataConstraintSet())


def test_operations_take_their_declared_keywords():
    cs = DataConstraintSet()
    cs.add_ctr(ct=Stub(id="a"))
    cs.add_cl(cl=DataColumn("x", ColumnType.CATEGORICAL))
    assert list(cs.get_constraints_for_column(column="X")) == ["a"]
    assert list(cs.get_constraints_for_name(name=ConstraintName.SPAN_RULE)) == ["a"]
    cs.del_ctr(id="a")
    cs.del_cl(name="x")
    assert not cs.constraints and not cs.columns
    cs.from_json(json_obj=document())
    assert cs.id == "set-1"


# ---------------------------------------------------------------------------
# adding and deleting
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("learned", [False, None, 0, "", [], {}])
def test_constraint_not_learnt_is_ignored_and_its_id_never_read(learned):
    cs = DataConstraintSet()
    assert cs.add_ctr(Bare(constraint_learned=learned)) is None
    assert not cs.constraints


@pytest.mark.parametrize("learned", [True, 1, "yes", [0]])
def test_any_true_learnt_flag_stores_the_constraint_itself(learned):
    ct = Stub(id="a", learned=learned)
    cs = filled(ct)
    assert list(cs.constraints) == ["a"] and cs.constraints["a"] is ct


def test_constraint_stored_once_it_has_learnt_and_keyed_by_its_id_then():
    ct = Stub(id="a", learned=False)
    cs = filled(ct)
    assert not cs.constraints
    ct.constraint_learned = True
    cs.add_ctr(ct)
    ct.id = "renamed"
    ct.columns.append("y")
    assert list(cs.constraints) == ["a"]
    # the object itself is held: later changes show through the set
    assert cs.constraints["a"].columns == ["x", "y"]


@pytest.mark.parametrize(
    "ct", [Bare(id="a"), Bare(constraint_learned=True)], ids=["no-flag", "learnt-without-id"])
def test_constraint_missing_a_read_field_is_an_attribute_error(ct):
    cs = filled(Stub(id="kept"))
    with pytest.raises(AttributeError):
        cs.add_ctr(ct)
    assert list(cs.constraints) == ["kept"]


def test_same_id_replaces_in_place_and_re_adding_after_delete_goes_last():
    first, second, third = Stub(id="shared"), Stub(id="other"), Stub(id="shared")
    cs = filled(first, second, third)
    assert list(cs.constraints.items()) == [("shared", third), ("other", second)]

    cs.del_ctr("shared")
    cs.add_ctr(first)
    assert list(cs.constraints.items()) == [("other", second), ("shared", first)]


def test_columns_keyed_by_name_replaced_in_place_and_re_added_last():
    a, b, a2 = (DataColumn("a", ColumnType.CATEGORICAL), DataColumn("b", ColumnType.CATEGORICAL),
                DataColumn("a", ColumnType.NUMERIC_DISCRETE))
    cs = DataConstraintSet()
    for col in (a, b, a2):
        assert cs.add_cl(col) is None
    assert list(cs.columns.items()) == [("a", a2), ("b", b)]
    cs.del_cl("a")
    cs.add_cl(a)
    assert list(cs.columns.items()) == [("b", b), ("a", a)]
    # names are not validated
    cs.add_cl(Bare(name=None))
    assert list(cs.columns) == ["b", "a", None]


def test_column_without_name_is_an_attribute_error():
    cs = DataConstraintSet()
    with pytest.raises(AttributeError):
        cs.add_cl(Bare())
    assert not cs.columns


@pytest.mark.parametrize("op, field", [("del_ctr", "constraints"), ("del_cl", "columns")])
def test_deleting_a_missing_key_is_a_key_error_carrying_the_key(op, field):
    cs = filled(Stub(id="a"))
    cs.add_cl(DataColumn("a", ColumnType.CATEGORICAL))
    before = state(cs)
    with pytest.raises(KeyError) as info:
        getattr(cs, op)("missing")
    assert info.value.args == ("missing",)
    assert state(cs) == before


# ---------------------------------------------------------------------------
# filters and look-ups
# ---------------------------------------------------------------------------


def test_empty_set_gives_new_empty_dictionaries():
    cs = DataConstraintSet()
    for op in ALL_FILTERS:
        one, two = getattr(cs, op)(), getattr(cs, op)()
        assert one == {} and two == {} and one is not two
        one["x"] = Stub()
        assert two == {} and not cs.constraints
    # with nothing to compare, the column is never lower-cased
    assert cs.get_constraints_for_column(5) == {}


@pytest.fixture
def four_kinds():
    """One learnt constraint of each kind, added in the order of the kinds' names."""
    cts = [loaded(FREQ_RECORD), loaded(SPAN_RECORD), loaded(GROUPED_RECORD), loaded(PAIR_RECORD)]
    return filled(*cts), cts


def test_kind_filters_split_the_four_kinds_in_set_order(four_kinds):
    cs, (freq, span, grouped, pair) = four_kinds
    single = cs.single_column_constraints()
    two = cs.two_column_constraints()
    assert type(single) is dict and type(two) is dict
    assert list(single.items()) == [(freq.id, freq), (span.id, span)]
    assert list(two.items()) == [(grouped.id, grouped), (pair.id, pair)]


def test_name_filters_and_name_look_up_find_one_each(four_kinds):
    cs, cts = four_kinds
    by_name = {ct.name: ct for ct in cts}
    for member, op in NAME_FILTERS.items():
        found = getattr(cs, op)()
        assert type(found) is dict
        assert list(found.items()) == [(by_name[member].id, by_name[member])]
        looked_up = cs.get_constraints_for_name(member)
        assert looked_up == found and looked_up is not found


@pytest.mark.parametrize(
    "other", [None, "frequency_rule", ConstraintKind.SINGLE_COLUMN, ColumnType.CATEGORICAL, 0])
def test_name_look_up_of_anything_else_gives_none(four_kinds, other):
    cs, _ = four_kinds
    assert cs.get_constraints_for_name(other) is None


def test_filter_result_is_independent_of_the_set():
    a, b = Stub(id="a"), Stub(id="b")
    cs = filled(a)
    found = cs.get_span_rules()
    cs.add_ctr(b)
    cs.del_ctr("a")
    assert list(found.items()) == [("a", a)]
    found.clear()
    assert list(cs.constraints) == ["b"]


def test_filters_test_members_by_identity_not_by_value():
    cs = filled(
        Stub(id="text-single", name="span_rule", kind="single_column"),
        Stub(id="text-two", name="grouped_span_rule", kind="two_column"),
        Stub(id="none", name=None, kind=None),
    )
    for op in ALL_FILTERS:
        assert getattr(cs, op)() == {}


@pytest.mark.parametrize(
    "op, missing",
    [("single_column_constraints", "kind"), ("two_column_constraints", "kind"),
     ("get_span_rules", "name"), ("get_grouped_span_rules", "name")])
def test_constraint_lacking_the_tested_field_fails_the_filter(op, missing):
    broken = Stub(id="broken")
    delattr(broken, missing)
    cs = filled(Stub(id="fine"), broken)
    with pytest.raises(AttributeError):
        getattr(cs, op)()


def test_column_look_up_ignores_letter_case_but_not_the_whole_name():
    cs = filled(
        Stub(id="lower", columns=["age"]),
        Stub(id="group", columns=["age_group"]),
        Stub(id="upper", columns=["AGE"]),
        Stub(id="pair", kind=TWO, columns=["city", "income"]),
        Stub(id="title", columns=["Age"]),
        Stub(id="sharp", columns=["STRAẞE"]),
        Stub(id="dotted", columns=["İD"]),
    )
    assert list(cs.get_constraints_for_column("Age")) == ["lower", "upper", "title"]
    assert list(cs.get_constraints_for_column("CITY")) == ["pair"]
    assert list(cs.get_constraints_for_column("income")) == ["pair"]
    assert list(cs.get_constraints_for_column("straße")) == ["sharp"]
    # full lower-casing: the dotted capital I becomes i and a combining dot
    assert list(cs.get_constraints_for_column("i\u0307d")) == ["dotted"]
    assert cs.get_constraints_for_column("id") == {}
    assert cs.get_constraints_for_column("ag") == {}
    found = cs.get_constraints_for_column("age")
    assert type(found) is dict and found["lower"] is cs.constraints["lower"]


def test_column_look_up_errors_on_non_text_only_when_compared():
    cs = filled(Stub(id="a", columns=["x", 5]))
    # the walk stops at the first match, so the number is never lower-cased
    assert list(cs.get_constraints_for_column("X")) == ["a"]
    with pytest.raises(AttributeError):
        cs.get_constraints_for_column("y")
    with pytest.raises(AttributeError):
        cs.get_constraints_for_column(5)
    broken = Stub(id="b")
    del broken.columns
    cs.add_ctr(broken)
    with pytest.raises(AttributeError):
        cs.get_constraints_for_column("x")


# ---------------------------------------------------------------------------
# the set document: writing
# ---------------------------------------------------------------------------


def test_new_set_writes_five_keys_and_never_the_summary_frame():
    cs = DataConstraintSet()
    cs.summary_stats = pd.DataFrame({"x": [1.0]})
    doc = cs.to_json()
    assert list(doc.items()) == [
        ("id", str(cs.id)),
        ("version", "0.02_batch"),
        ("columns", []),
        ("constraints", []),
        ("user_inputs", {}),
    ]
    assert doc["user_inputs"] is cs.user_inputs
    assert cs.to_json()["columns"] is not doc["columns"]
    assert cs.to_json()["constraints"] is not doc["constraints"]
    doc["user_inputs"]["max_ranges_modifier"] = 0.1
    assert cs.user_inputs == {"max_ranges_modifier": 0.1}


def test_constraint_with_no_record_is_left_out_but_stays_in_the_set():
    silent = Stub(id="silent", record=None)
    empty = Stub(id="empty", record={})
    real = Stub(id="real", record={"id": "real"})
    cs = filled(silent, empty, real)
    assert cs.to_json()["constraints"] == [{}, {"id": "real"}]
    assert list(cs.constraints) == ["silent", "empty", "real"]


def test_failing_record_writer_passes_through_and_changes_nothing():
    class Failing(Stub):
        def to_json(self):
            raise RuntimeError("cannot write")

    cs = filled(Stub(id="a", record={}), Failing(id="b"))
    before = state(cs)
    with pytest.raises(RuntimeError, match="cannot write"):
        cs.to_json()
    assert state(cs) == before


# ---------------------------------------------------------------------------
# the set document: reading
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("version", ["batch", "0.02_batch", "1.0-batch", "xbatch"])
def test_any_version_ending_in_batch_is_read_and_written_back(version):
    cs = DataConstraintSet()
    assert cs.from_json(document(version=version)) is None
    assert cs.version == version
    assert cs.to_json()["version"] == version


@pytest.mark.parametrize(
    "doc, shown",
    [
        ({"version": "0.02_BATCH"}, "0.02_BATCH"),
        ({"version": "0.02_batch "}, "0.02_batch "),
        ({"version": "batch.1"}, "batch.1"),
        ({"version": ""}, ""),
        ({}, "None"),
        (document(version="0.01_online"), "0.01_online"),
    ],
)
def test_other_versions_are_refused_before_anything_changes(doc, shown):
    cs = filled(Stub(id="a"))
    before = state(cs)
    with pytest.raises(Exception) as info:
        cs.from_json(doc)
    assert type(info.value) is Exception
    assert str(info.value) == f"This version of constraints json - {shown} - is not supported."
    assert state(cs) == before


@pytest.mark.parametrize("version", [None, 2, 0.02])
def test_version_that_is_not_text_is_an_attribute_error(version):
    cs = DataConstraintSet()
    before = state(cs)
    with pytest.raises(AttributeError):
        cs.from_json(document(version=version))
    assert state(cs) == before


def test_version_alone_gives_an_empty_set_with_no_id():
    one, two = DataConstraintSet(), DataConstraintSet()
    one.from_json({"version": "0.02_batch"})
    two.from_json({"version": "0.02_batch"})
    assert (one.id, one.version, one.user_inputs) == (None, "0.02_batch", {})
    assert one.user_inputs is not two.user_inputs
    assert not one.columns and not one.constraints
    assert one.to_json()["id"] == "None"


def test_reading_takes_the_id_text_and_the_user_inputs_object():
    doc = document(id="0b9f7d1c-uuid-text", user_inputs={"enable_two_col_learner": True})
    cs = DataConstraintSet()
    cs.summary_stats = frame = pd.DataFrame({"x": [1.0]})
    cs.from_json(doc)
    assert cs.id == "0b9f7d1c-uuid-text" and type(cs.id) is str
    assert cs.user_inputs is doc["user_inputs"]
    assert cs.summary_stats is frame
    assert cs.to_json()["id"] == "0b9f7d1c-uuid-text"


def test_each_record_name_builds_its_own_kind():
    doc = json.loads(json.dumps(document(
        constraints=[FREQ_RECORD, SPAN_RECORD, PAIR_RECORD, GROUPED_RECORD, SPAN_RECORD])))
    cs = DataConstraintSet()
    cs.from_json(doc)
    kinds = {r["id"]: c for r, c in KIND_OF_RECORD}
    assert list(cs.constraints) == [FREQ_RECORD["id"], SPAN_RECORD["id"], PAIR_RECORD["id"],
                                    GROUPED_RECORD["id"]]
    for ct_id, ct in cs.constraints.items():
        assert type(ct) is kinds[ct_id]
        assert ct.constraint_learned is True
    # every record gets an object of its own
    assert len({id(ct) for ct in cs.constraints.values()}) == 4
    assert cs.to_json()["constraints"] == [FREQ_RECORD, SPAN_RECORD, PAIR_RECORD, GROUPED_RECORD]
    assert [type(ct.name) for ct in cs.constraints.values()] == [ConstraintName] * 4
    assert [ct.kind for ct in cs.constraints.values()] == [SINGLE, SINGLE, TWO, TWO]


@pytest.mark.parametrize(
    "bad_name",
    ["nope", None, "NumericRangeConstraint", "FREQUENCY_RULE", "DataConstraint"])
def test_unknown_record_name_stops_reading_after_earlier_records(bad_name):
    bad = dict(SPAN_RECORD, name=bad_name, id="bad")
    doc = document(columns=[column_doc("x")], constraints=[FREQ_RECORD, bad, PAIR_RECORD])
    cs = DataConstraintSet()
    with pytest.raises(ValueError):
        cs.from_json(doc)
    assert list(cs.columns) == ["x"]
    assert list(cs.constraints) == [FREQ_RECORD["id"]]


def test_record_without_name_is_refused_by_the_lookup():
    doc = document(constraints=[{k: v for k, v in SPAN_RECORD.items() if k != "name"}])
    cs = DataConstraintSet()
    with pytest.raises(ValueError):
        cs.from_json(doc)
    assert not cs.constraints


def test_duplicate_names_and_ids_keep_the_later_entry_at_the_first_place():
    later_freq = dict(FREQ_RECORD, content={"frequency_distribution": {"green": 1}})
    doc = document(
        columns=[column_doc("a", count=1), column_doc("b"), column_doc("a", "numeric_discrete", 9)],
        constraints=[FREQ_RECORD, SPAN_RECORD, later_freq],
    )
    cs = DataConstraintSet()
    cs.from_json(doc)
    assert list(cs.columns) == ["a", "b"]
    assert cs.columns["a"].dtype is ColumnType.NUMERIC_DISCRETE and cs.columns["a"].count == 9
    written = cs.to_json()
    assert [r["id"] for r in written["constraints"]] == [FREQ_RECORD["id"], SPAN_RECORD["id"]]
    assert written["constraints"][0] == later_freq


def test_reading_adds_to_a_filled_set_and_twice_leaves_the_same_entries():
    own = Stub(id="own", record={"id": "own"})
    cs = filled(own)
    cs.add_cl(DataColumn("own", ColumnType.CATEGORICAL))
    doc = document(columns=[column_doc("x")], constraints=[SPAN_RECORD], version="v_batch")
    cs.from_json(doc)
    cs.from_json(doc)
    assert (cs.id, cs.version) == ("set-1", "v_batch")
    assert list(cs.columns) == ["own", "x"]
    assert list(cs.constraints) == ["own", SPAN_RECORD["id"]]
    assert cs.constraints["own"] is own


@pytest.mark.parametrize("key", ["columns", "constraints"])
def test_null_list_fails_after_the_plain_fields_are_taken(key):
    doc = document(columns=[column_doc("x")], constraints=[SPAN_RECORD],
                   user_inputs={"k": 1})
    doc[key] = None
    cs = DataConstraintSet()
    with pytest.raises(TypeError):
        cs.from_json(doc)
    assert (cs.id, cs.user_inputs) == ("set-1", {"k": 1})
    assert list(cs.columns) == ([] if key == "columns" else ["x"])
    assert not cs.constraints


@pytest.mark.parametrize(
    "bad, error",
    [
        ({"name": "bad"}, ValueError),
        ({"name": "bad", "dtype": "text"}, ValueError),
        ({"name": 5, "dtype": "categorical"}, TypeError),
    ],
    ids=["no-dtype", "unknown-dtype", "non-text-name"],
)
def test_failing_column_document_keeps_the_columns_before_it(bad, error):
    doc = document(columns=[column_doc("a"), bad, column_doc("c")], constraints=[SPAN_RECORD])
    cs = DataConstraintSet()
    with pytest.raises(error):
        cs.from_json(doc)
    assert list(cs.columns) == ["a"]
    assert not cs.constraints


# ---------------------------------------------------------------------------
# a whole learnt set
# ---------------------------------------------------------------------------


WIDE_SUMMARY = pd.Series(
    {"count": 1000.0, "mean": 50.0, "stddev": 20.0, "min": 0.0, "25%": 30.0, "50%": 50.0,
     "75%": 70.0, "max": 100.0, "1%": 2.0, "99%": 95.0, "bins": 11.0, "bin_width": 25.0},
    dtype=float)


def counted(name, dtype, categories, counts):
    col = DataColumn(name, dtype)
    col.value_counts = pd.Series(counts, index=pd.Index(categories, dtype=object),
                                 name="frequency", dtype="int64")
    col.count = sum(counts)
    col.approx_count_distinct = len(categories)
    return col


@pytest.fixture
def learnt_set():
    cs = DataConstraintSet()
    colour = counted("colour", ColumnType.CATEGORICAL, ["red", "blue"], [5, 3])
    rooms = counted("rooms", ColumnType.NUMERIC_DISCRETE, [1, 2, 3], [4, 2, 2])
    amount = DataColumn("amount", ColumnType.NUMERIC_CONTINUOUS)
    amount.summary = WIDE_SUMMARY
    amount.set_numeric_stats(4, 0.01)
    amount.approx_count_distinct = 640
    for col in (colour, rooms, amount):
        cs.add_cl(col)

    freq = CategoricalDistributionConstraint()
    freq.learn_constraints(colour, None)
    cs.add_ctr(freq)
    cs.add_ctr(loaded(GROUPED_RECORD))
    cs.user_inputs = {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
                      "max_distinct_categories": 100000, "max_ranges_modifier": 0.01,
                      "tail_discard_threshold": 0.01, "user_overrides": []}
    return cs


def test_learnt_set_round_trips_except_distinct_counts(learnt_set):
    first = learnt_set.to_json()
    assert [c["name"] for c in first["columns"]] == ["colour", "rooms", "amount"]
    assert [r["name"] for r in first["constraints"]] == ["frequency_rule", "grouped_span_rule"]

    restored = DataConstraintSet()
    restored.from_json(json.loads(json.dumps(first)))
    again = restored.to_json()

    expected = dict(first, columns=[dict(c, approx_count_distinct=0) for c in first["columns"]])
    assert again == expected
    assert list(again) == list(first)
    assert [list(c) for c in again["columns"]] == [list(c) for c in first["columns"]]
    assert restored.id == str(learnt_set.id)
    assert [type(ct) for ct in restored.constraints.values()] == [
        CategoricalDistributionConstraint, CategoricalNumericRangeConstraint]
    assert [c.dtype for c in restored.columns.values()] == [
        ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS]
