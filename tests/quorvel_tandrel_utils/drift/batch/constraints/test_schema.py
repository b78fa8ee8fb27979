import collections
import json
import subprocess
import sys
import uuid

import pytest

from quorvel_tandrel_utils.drift.batch.constraints import schema as schema_module
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.schema import (
    DriftedTransactionsSchema,
    TableColumn,
)
from quorvel_tandrel_utils.drift.batch.util.constants import (
    ConstraintKind,
    ConstraintName,
    DriftTableColumnType,
)

S = DriftTableColumnType.STRING
T = DriftTableColumnType.TIMESTAMP
B = DriftTableColumnType.BOOLEAN
F = DriftTableColumnType.FLOAT

GROUPS = ["frequency_rule", "span_rule", "pair_frequency_rule", "grouped_span_rule"]
FIXED_NAMES = ["constraints_generation_id", "run_id", "is_model_drift", "drift_model_confidence",
               "is_data_drift"]
FIELDS = ["name", "type", "length", "not_null", "unique", "default_value"]


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


class Stub:
    """A constraint reduced to the fields the set reads."""

    def __init__(self, id, name, kind=ConstraintKind.SINGLE_COLUMN):
        self.id = id
        self.name = name
        self.kind = kind
        self.columns = ["x"]
        self.constraint_learned = True


def constraint_set(counts=(), set_id=None):
    """A real set holding `counts[i]` constraints of the i-th group's name."""
    cs = DataConstraintSet()
    if set_id is not None:
        cs.id = set_id
    for member, n in zip(ConstraintName, counts):
        for i in range(n):
            cs.add_ctr(Stub(f"{member.value}#{i}", member))
    return cs


def fields(col):
    return (col.name, col.type, col.length, col.not_null, col.unique, col.default_value)


def fixed_rows(record_id="rid", timestamp=None):
    rows = [(record_id, S, 1024, True, True, None)]
    if timestamp:
        rows.append((timestamp, T, None, True, False, None))
    return rows + [
        ("constraints_generation_id", S, 40, True, False, None),
        ("run_id", S, 40, True, False, None),
        ("is_model_drift", B, None, True, False, False),
        ("drift_model_confidence", F, None, False, False, None),
        ("is_data_drift", B, None, True, False, False),
    ]


def bitmap_row(name, m):
    return (name, S, m, False, False, None)


def generated(m=1000000, counts=(), record_id="rid", timestamp=None, set_id=None):
    sch = DriftedTransactionsSchema(max_constraints_per_column=m)
    cs = constraint_set(counts, set_id)
    sch.generate(record_id, timestamp, cs)
    return sch, cs


def helper(sch):
    return getattr(sch, "_DriftedTransactionsSchema__set_constraints_helper")


def snapshot(sch):
    return (sch.id, [fields(c) for c in sch.columns], dict(sch.bitmap))


# ---------------------------------------------------------------------------
# module and construction
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_load_order():
    names = [n for n in vars(schema_module) if not n.startswith("__")]
    assert names == [
        "uuid",
        "DataConstraintSet",
        "ConstraintName",
        "DriftTableColumnType",
        "TableColumn",
        "DriftedTransactionsSchema",
    ]
    assert schema_module.uuid is uuid
    assert schema_module.DataConstraintSet is DataConstraintSet
    assert TableColumn.__bases__ == (object,) and DriftedTransactionsSchema.__bases__ == (object,)


def test_loading_the_module_leaves_the_chunking_package_unloaded():
    code = (
        "import sys\n"
        "import quorvel_tandrel_utils.drift.batch.constraints.schema as s\n"
        "print('more_itertools' in sys.modules)\n"
        "sch = s.DriftedTransactionsSchema()\n"
        "sch.generate('rid', None, None)\n"
        "print('more_itertools' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # a generation without any constraint has no slicing to do either
    assert out.stdout.split() == ["False", "False"]


def test_table_column_stores_its_arguments_in_order():
    assert list(vars(TableColumn("a")).items()) == [
        ("name", "a"), ("type", None), ("length", None), ("not_null", False), ("unique", False),
        ("default_value", None)]
    col = TableColumn(name=None, col_type=B, length=7, not_null=1, unique="u", default_value=0)
    assert fields(col) == (None, B, 7, 1, "u", 0)
    assert fields(TableColumn("b", S, 3, True, True, "d")) == ("b", S, 3, True, True, "d")


@pytest.mark.parametrize("bad, type_name", [(5, "int"), (b"a", "bytes"), (S, "DriftTableColumnType")])
def test_table_column_refuses_a_name_that_is_not_text(bad, type_name):
    with pytest.raises(TypeError) as info:
        TableColumn(bad)
    assert str(info.value) == f"Argument 'name' has incorrect type (expected str, got {type_name})"


def test_new_schema_is_empty_with_its_own_containers():
    a, b = DriftedTransactionsSchema(), DriftedTransactionsSchema(max_constraints_per_column=3)
    assert list(vars(a).items()) == [
        ("id", None), ("max_constraints_per_column", 1000000), ("columns", []), ("bitmap", {}),
        ("categorical_distribution_columns", []), ("numeric_range_columns", []),
        ("catcat_distribution_columns", []), ("catnum_range_columns", [])]
    assert b.max_constraints_per_column == 3
    for field in vars(a):
        if isinstance(getattr(a, field), (list, dict)):
            assert getattr(a, field) is not getattr(b, field)


@pytest.mark.parametrize(
    "value, error",
    [(True, TypeError), (False, TypeError), (2.0, TypeError), ("3", TypeError), (None, TypeError),
     (0, ValueError), (-1, ValueError)],
)
def test_schema_refuses_a_maximum_that_is_not_a_positive_whole_number(value, error):
    with pytest.raises(error):
        DriftedTransactionsSchema(max_constraints_per_column=value)
    with pytest.raises(error):
        DriftedTransactionsSchema(value)


# ---------------------------------------------------------------------------
# generate
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("timestamp", [None, "", "event_ts"])
def test_generate_without_a_set_lays_out_fixed_and_empty_bitmap_columns(timestamp):
    sch = DriftedTransactionsSchema(max_constraints_per_column=5)
    assert sch.generate("rid", timestamp) is None
    assert isinstance(sch.id, uuid.UUID) and sch.id.version == 4
    assert [fields(c) for c in sch.columns] == fixed_rows("rid", timestamp) + [
        bitmap_row(v, 5) for v in GROUPS]
    assert list(sch.bitmap.items()) == [(v, []) for v in GROUPS]
    lists = list(sch.bitmap.values())
    assert len({id(x) for x in lists}) == 4
    other = DriftedTransactionsSchema()
    other.generate("rid")
    assert other.id != sch.id


def test_generate_takes_the_set_id_object_unconverted():
    text_id = "6f1c2a52-0d5e-4e57-9a38-8d7b6c1f0e11"
    sch, _ = generated(set_id=text_id)
    assert sch.id is text_id
    cs = DataConstraintSet()
    sch = DriftedTransactionsSchema()
    sch.generate("rid", None, cs)
    assert sch.id is cs.id


def test_generate_with_none_record_id_names_the_first_column_none():
    sch = DriftedTransactionsSchema()
    sch.generate(None)
    assert fields(sch.columns[0]) == (None, S, 1024, True, True, None)


@pytest.mark.parametrize(
    "args, name, type_name",
    [((5, None), "record_id_column", "int"), (("rid", 5), "record_timestamp_column", "int"),
     ((b"rid", "ts"), "record_id_column", "bytes"), (("rid", ["ts"]), "record_timestamp_column", "list")],
)
def test_generate_refuses_non_text_names_before_anything_changes(args, name, type_name):
    sch = DriftedTransactionsSchema()
    with pytest.raises(TypeError) as info:
        sch.generate(*args, constraint_set=constraint_set((1,)))
    assert str(info.value) == (
        f"Argument '{name}' has incorrect type (expected str, got {type_name})")
    assert snapshot(sch) == (None, [], {})


@pytest.mark.parametrize(
    "m, counts, record_id, timestamp",
    [
        *[(5, (), name, None) for name in FIXED_NAMES],
        *[(5, (), "rid", name) for name in FIXED_NAMES],
        *[(5, (), name, None) for name in GROUPS],
        (5, (), "rid", "span_rule"),
        (5, (), "same", "same"),
        (1, (0, 2), "span_rule_000", None),
        (1, (0, 2), "rid", "span_rule_001"),
        (1, (3,), "frequency_rule_002", "ts"),
    ],
)
def test_generate_refuses_names_that_clash_with_the_layout(m, counts, record_id, timestamp):
    sch = DriftedTransactionsSchema(max_constraints_per_column=m)
    cs = constraint_set(counts)
    with pytest.raises(ValueError):
        sch.generate(record_id, timestamp, cs)
    assert snapshot(sch) == (None, [], {})

    # a schema already generated keeps its first layout too
    sch.generate("rid", "ts", cs)
    before = snapshot(sch)
    with pytest.raises(ValueError):
        sch.generate(record_id, timestamp, cs)
    assert snapshot(sch) == before


@pytest.mark.parametrize(
    "m, counts, record_id, timestamp",
    [
        # names the generation would not produce
        (5, (), "span_rule_000", None),
        (1, (0, 2), "span_rule", "span_rule_002"),
        (5, (), "RUN_ID", "Run_Id"),
        (5, (), "same", ""),
    ],
)
def test_generate_accepts_names_that_do_not_clash(m, counts, record_id, timestamp):
    sch = DriftedTransactionsSchema(max_constraints_per_column=m)
    sch.generate(record_id, timestamp, constraint_set(counts))
    assert sch.columns[0].name == record_id
    names = [c.name for c in sch.columns]
    assert len(names) == len(set(names))


@pytest.mark.parametrize(
    "m, n, columns",
    [
        (3, 0, ["V"]),
        (3, 3, ["V"]),
        (3, 4, ["V_000", "V_001"]),
        (3, 7, ["V_000", "V_001", "V_002"]),
        (1, 1, ["V"]),
        (1, 3, ["V_000", "V_001", "V_002"]),
    ],
)
def test_group_is_split_into_slices_of_the_maximum(m, n, columns):
    sch, cs = generated(m=m, counts=(0, n))
    names = [c.replace("V", "span_rule") for c in columns]
    ids = list(cs.get_span_rules())
    expected = [ids[i * m:(i + 1) * m] for i in range(len(names))] if n else [[]]
    assert list(sch.bitmap.items()) == [
        ("frequency_rule", []), *zip(names, expected), ("pair_frequency_rule", []),
        ("grouped_span_rule", [])]
    assert [fields(c) for c in sch.columns[6:]] == [
        bitmap_row(v, m) for v in ["frequency_rule", *names, "pair_frequency_rule",
                                   "grouped_span_rule"]]


def test_index_of_a_thousand_or_more_keeps_all_its_digits():
    sch, _ = generated(m=1, counts=(0, 0, 0, 1001))
    names = [c.name for c in sch.columns[6:]]
    assert names[3:6] == ["grouped_span_rule_000", "grouped_span_rule_001", "grouped_span_rule_002"]
    assert names[-2:] == ["grouped_span_rule_999", "grouped_span_rule_1000"]
    assert sch.bitmap["grouped_span_rule_1000"] == ["grouped_span_rule#1000"]


def test_bitmap_lists_follow_the_filters_and_stay_put_when_the_set_changes():
    a = Stub("a", ConstraintName.FREQUENCY_RULE)
    pair = Stub("p", ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ConstraintKind.TWO_COLUMN)
    b = Stub("b", ConstraintName.FREQUENCY_RULE)
    cs = DataConstraintSet()
    for ct in (b, pair, a):
        cs.add_ctr(ct)
    sch = DriftedTransactionsSchema()
    sch.generate("rid", None, cs)
    assert sch.bitmap == {"frequency_rule": ["b", "a"], "span_rule": [],
                          "pair_frequency_rule": ["p"], "grouped_span_rule": []}
    cs.add_ctr(Stub("c", ConstraintName.FREQUENCY_RULE))
    cs.del_ctr("p")
    assert sch.bitmap["frequency_rule"] == ["b", "a"]
    assert sch.bitmap["pair_frequency_rule"] == ["p"]


def test_second_generate_doubles_columns_but_not_bitmap_names():
    sch, cs = generated(m=2, counts=(3, 1), timestamp="ts")
    first_id = sch.id
    first = [fields(c) for c in sch.columns]
    sch.generate("rid", "ts", None)
    assert [fields(c) for c in sch.columns] == first + fixed_rows("rid", "ts") + [
        bitmap_row(v, 2) for v in GROUPS]
    assert isinstance(sch.id, uuid.UUID) and sch.id != first_id
    # same names get new lists, names only the first run produced stay
    assert list(sch.bitmap.items()) == [
        ("frequency_rule_000", ["frequency_rule#0", "frequency_rule#1"]),
        ("frequency_rule_001", ["frequency_rule#2"]),
        ("span_rule", []),
        ("pair_frequency_rule", []),
        ("grouped_span_rule", []),
        ("frequency_rule", []),
    ]


def test_group_operation_alone_appends_its_columns_at_the_end():
    sch = DriftedTransactionsSchema(max_constraints_per_column=1)
    cs = constraint_set((0, 0, 2))
    assert sch.set_pair_frequency_rules(cs) is None
    assert sch.set_span_rules(constraint_set=None) is None
    assert [c.name for c in sch.columns] == [
        "pair_frequency_rule_000", "pair_frequency_rule_001", "span_rule"]
    assert sch.id is None
    assert sch.bitmap == {"pair_frequency_rule_000": ["pair_frequency_rule#0"],
                          "pair_frequency_rule_001": ["pair_frequency_rule#1"], "span_rule": []}


def test_helper_accepts_only_a_plain_dictionary():
    sch = DriftedTransactionsSchema(max_constraints_per_column=2)
    helper(sch)(ConstraintName.SPAN_RULE, {"a": 1, "b": 2, "c": 3})
    assert sch.bitmap == {"span_rule_000": ["a", "b"], "span_rule_001": ["c"]}
    before = snapshot(sch)
    with pytest.raises(TypeError) as info:
        helper(sch)(ConstraintName.SPAN_RULE, collections.OrderedDict(a=1))
    # the type is named as the interpreter names it, with or without its module
    assert str(info.value) in (
        "Argument 'constraints' has incorrect type (expected dict, got OrderedDict)",
        "Argument 'constraints' has incorrect type (expected dict, got collections.OrderedDict)",
    )
    with pytest.raises(TypeError):
        helper(sch)(ConstraintName.SPAN_RULE, None)
    assert snapshot(sch) == before


def test_failing_group_leaves_the_earlier_groups_in_place():
    class OrderedGroups(DataConstraintSet):
        """A set whose last filter hands back an ordered dictionary, which the helper refuses."""

        def get_grouped_span_rules(self):
            return collections.OrderedDict(super().get_grouped_span_rules())

    cs = OrderedGroups()
    cs.add_ctr(Stub("f", ConstraintName.FREQUENCY_RULE))
    sch = DriftedTransactionsSchema()
    with pytest.raises(TypeError):
        sch.generate("rid", None, cs)
    assert sch.id is cs.id
    assert [c.name for c in sch.columns] == [
        "rid", *FIXED_NAMES, "frequency_rule", "span_rule", "pair_frequency_rule"]
    assert sch.bitmap == {"frequency_rule": ["f"], "span_rule": [], "pair_frequency_rule": []}


def test_unloadable_chunking_package_fails_after_the_first_columns():
    # the chunking package is only needed once a name has constraints; make it unloadable
    code = (
        "import sys\n"
        "from quorvel_tandrel_utils.drift.batch.constraints.schema import DriftedTransactionsSchema\n"
        "from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet\n"
        "from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (\n"
        "    CategoricalDistributionConstraint)\n"
        "ct = CategoricalDistributionConstraint()\n"
        "ct.from_json({'name': 'frequency_rule', 'id': 'f', 'kind': 'single_column',\n"
        "              'columns': ['x'], 'content': {'frequency_distribution': {'a': 1}}})\n"
        "cs = DataConstraintSet()\n"
        "cs.add_ctr(ct)\n"
        "sys.modules['more_itertools'] = None\n"
        "sch = DriftedTransactionsSchema()\n"
        "try:\n"
        "    sch.generate('rid', None, cs)\n"
        "except ImportError:\n"
        "    print(sch.id == cs.id, [c.name for c in sch.columns], sch.bitmap)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    names = ["rid", *FIXED_NAMES, "frequency_rule"]
    assert out.stdout.strip() == f"True {names} {{}}"


# ---------------------------------------------------------------------------
# documents
# ---------------------------------------------------------------------------


def test_never_generated_schema_writes_empty_document():
    assert list(DriftedTransactionsSchema().to_json().items()) == [
        ("id", "None"), ("columns", {}), ("bitmap", {})]


@pytest.mark.parametrize(
    "col, obj",
    [
        (TableColumn("a", S), {"type": "string", "not_null": False, "unique": False}),
        (TableColumn("a", B, None, True, False, False),
         {"type": "boolean", "not_null": True, "unique": False, "default": False}),
        (TableColumn("a", F, 0, None, None, 0.0),
         {"type": "float", "not_null": None, "unique": None, "length": 0, "default": 0.0}),
    ],
)
def test_table_column_writes_only_what_it_holds(col, obj):
    doc = col.to_json()
    assert list(doc) == ["a"]
    assert list(doc["a"].items()) == list(obj.items())


def test_table_column_without_type_cannot_be_written():
    with pytest.raises(AttributeError):
        TableColumn("a").to_json()


def test_generated_document_holds_the_layout():
    sch, cs = generated(m=2, counts=(3, 1), timestamp="ts")
    doc = sch.to_json()
    assert list(doc) == ["id", "columns", "bitmap"]
    assert doc["id"] == str(cs.id) and len(doc["id"]) == 36
    bitmap_obj = {"type": "string", "not_null": False, "unique": False, "length": 2}
    assert list(doc["columns"].items()) == [
        ("rid", {"type": "string", "not_null": True, "unique": True, "length": 1024}),
        ("ts", {"type": "timestamp", "not_null": True, "unique": False}),
        ("constraints_generation_id",
         {"type": "string", "not_null": True, "unique": False, "length": 40}),
        ("run_id", {"type": "string", "not_null": True, "unique": False, "length": 40}),
        ("is_model_drift",
         {"type": "boolean", "not_null": True, "unique": False, "default": False}),
        ("drift_model_confidence", {"type": "float", "not_null": False, "unique": False}),
        ("is_data_drift", {"type": "boolean", "not_null": True, "unique": False, "default": False}),
        ("frequency_rule_000", bitmap_obj),
        ("frequency_rule_001", bitmap_obj),
        ("span_rule", bitmap_obj),
        ("pair_frequency_rule", bitmap_obj),
        ("grouped_span_rule", bitmap_obj),
    ]
    # the bitmap is the schema's own map
    assert doc["bitmap"] is sch.bitmap
    assert sch.to_json()["columns"] is not doc["columns"]


def test_generated_twice_writes_each_name_once_in_first_order():
    sch, _ = generated(m=2, counts=(3,))
    once = list(sch.to_json()["columns"])
    sch.generate("rid", None, constraint_set((1,)))
    doc = sch.to_json()
    assert len(sch.columns) == 2 * len(once) - 1
    assert list(doc["columns"]) == once + ["frequency_rule"]


def test_repeated_column_name_keeps_the_first_place_and_the_later_fields():
    sch = DriftedTransactionsSchema()
    sch.columns = [TableColumn("run_id", S, 1024, True, True), TableColumn("x", F),
                   TableColumn("run_id", S, 40, True, False)]
    doc = json.loads(json.dumps(sch.to_json()))
    assert list(doc["columns"].items()) == [
        ("run_id", {"type": "string", "not_null": True, "unique": False, "length": 40}),
        ("x", {"type": "float", "not_null": False, "unique": False}),
    ]
    back = DriftedTransactionsSchema()
    back.from_json(doc)
    assert [fields(c) for c in back.columns] == [("run_id", S, 40, True, False, None),
                                                 ("x", F, None, False, False, None)]


def test_document_round_trips_through_json_text():
    sch, _ = generated(m=2, counts=(3, 0, 1, 2), timestamp="ts")
    first = sch.to_json()
    back = DriftedTransactionsSchema(max_constraints_per_column=9)
    assert back.from_json(json.loads(json.dumps(first))) is None
    again = back.to_json()
    assert again == first
    assert list(again["columns"]) == list(first["columns"])
    assert [list(v) for v in again["columns"].values()] == [
        list(v) for v in first["columns"].values()]
    assert list(again["bitmap"]) == list(first["bitmap"])
    assert type(back.id) is str and back.id == str(sch.id)
    assert back.max_constraints_per_column == 9
    assert all(type(c) is TableColumn for c in back.columns)


def test_table_column_reader_takes_absent_keys_as_none_and_keeps_its_name():
    col = TableColumn("keep", S, 5, True, True, "d")
    assert col.from_json({"type": "boolean"}) is None
    assert fields(col) == ("keep", B, None, None, None, None)
    assert col.to_json() == {"keep": {"type": "boolean", "not_null": None, "unique": None}}
    col.from_json(json_obj={"type": "float", "name": "other", "default": False, "length": 3})
    assert fields(col) == ("keep", F, 3, None, None, False)


def test_reading_appends_columns_and_replaces_id_and_bitmap():
    sch, _ = generated(m=4)
    before = list(sch.columns)
    lists = sch.categorical_distribution_columns
    doc = {"id": "doc-id", "columns": {"extra": {"type": "string", "not_null": True,
                                                 "unique": False, "length": 4}},
           "bitmap": {"extra": ["c1"]}}
    sch.from_json(doc)
    assert sch.id == "doc-id"
    assert sch.columns[:len(before)] == before
    assert fields(sch.columns[-1]) == ("extra", S, 4, True, False, None)
    assert sch.bitmap is doc["bitmap"]
    assert sch.max_constraints_per_column == 4
    assert sch.categorical_distribution_columns is lists


@pytest.mark.parametrize("columns", [None, "absent"])
def test_document_without_columns_fails_after_the_id(columns):
    sch, _ = generated()
    before = snapshot(sch)
    doc = {"id": "doc-id", "bitmap": {"z": []}}
    if columns is None:
        doc["columns"] = None
    with pytest.raises(AttributeError):
        sch.from_json(doc)
    assert sch.id == "doc-id"
    assert snapshot(sch)[1:] == before[1:]


@pytest.mark.parametrize("bad", [{"not_null": True}, {"type": "text"}, {"type": None}])
def test_column_with_unknown_type_stops_reading_after_earlier_columns(bad):
    sch = DriftedTransactionsSchema()
    doc = {"id": "d", "columns": {"a": {"type": "float"}, "b": bad, "c": {"type": "string"}},
           "bitmap": {"a": []}}
    with pytest.raises(ValueError):
        sch.from_json(doc)
    assert [c.name for c in sch.columns] == ["a"]
    assert sch.bitmap == {}


def test_column_name_that_is_not_text_is_refused_by_the_column():
    sch = DriftedTransactionsSchema()
    with pytest.raises(TypeError):
        sch.from_json({"id": "d", "columns": {5: {"type": "float"}}, "bitmap": {}})
    assert sch.columns == []
