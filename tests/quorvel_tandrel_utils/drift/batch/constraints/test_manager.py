import json
import logging
import typing
import uuid
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints import entity, learner, manager, schema
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.constraints.schema import DriftedTransactionsSchema
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint
from quorvel_tandrel_utils.drift.batch.util import constants
from quorvel_tandrel_utils.drift.batch.util.constants import ConstraintKind, ConstraintName
from reference.counts import count_marked

LOGGER = "quorvel_tandrel_utils.drift.batch.constraints.manager"
NAMES = [member.value for member in ConstraintName]
FIXED = ["constraints_generation_id", "run_id", "is_model_drift", "drift_model_confidence",
         "is_data_drift"]
TYPE_MESSAGE = "Argument '{}' has incorrect type (expected {}, got {})"
NO_DRIFT = "Need either model drift or data drift enabled to generate schema."
NO_SET = "Data Constraint Set needs to be provided if Data Drift is enabled."


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def record(name, ctr_id, columns, content):
    return {"name": name, "id": ctr_id,
            "kind": "single_column" if len(columns) == 1 else "two_column",
            "columns": list(columns), "content": content}


FREQ = record("frequency_rule", "freq:colour", ["colour"], {"frequency_distribution": {"a": 3}})
SPAN = record("span_rule", "span:x", ["x"], {"ranges": [{"min": 0.0, "max": 10.0, "count": 5}]})
GROUPED = record("grouped_span_rule", "grouped:colour,x", ["colour", "x"],
                 {"source_column": "colour", "target_column": "x",
                  "ranges": {"a": [{"min": 0.0, "max": 5.0, "count": 3}]}})
PAIR = record("pair_frequency_rule", "pair:colour,k", ["colour", "k"],
              {"source_column": "colour", "target_column": "k", "rare_pairs": {"a": ["1"]}})


def learnt_set(*records, set_id="set-1"):
    """A set read back from a hand-made document, as a caller would load it."""
    cs = DataConstraintSet()
    cs.from_json(json.loads(json.dumps(
        {"id": set_id, "version": "0.02_batch", "constraints": list(records)})))
    return cs


def custom_set(*constraints):
    cs = DataConstraintSet()
    for ct in constraints:
        cs.add_ctr(ct)
    return cs


class Counter:
    def __init__(self):
        self.calls = []

    def add(self, counts):
        self.calls.append(counts)


class Written:
    """A constraint of our own that writes fixed values into its column and notes each call."""

    def __init__(self, ctr_id, name=ConstraintName.SPAN_RULE, kind=ConstraintKind.SINGLE_COLUMN,
                 columns=("x",), values=None, journal=None):
        self.id = ctr_id
        self.name = name
        self.kind = kind
        self.columns = list(columns)
        self.constraint_learned = True
        self.values = values
        self.journal = journal if journal is not None else []

    def check_violations(self, payload, result_df):
        self.journal.append((self.id, payload.copy(), result_df, list(result_df.columns)))
        if self.values is not None:
            result_df[self.id] = self.values


def payload_frame():
    # r1: unseen colour; r2: colour a beyond its own range but inside the span;
    # r3: beyond the span, beyond a's range and a rare pair; r4: unseen colour beyond the span
    return pd.DataFrame({
        "rid": ["r0", "r1", "r2", "r3", "r4", "r5"],
        "colour": ["a", "b", "a", "a", "b", "a"],
        "x": [1.0, 2.0, 7.0, 11.0, 12.0, 3.0],
        "k": [2, 2, 2, 1, 1, 3],
        "ts": pd.date_range("2024-01-01", periods=6, freq="h"),
    })


# set order deliberately mixes the kinds
MAIN_RECORDS = (GROUPED, FREQ, PAIR, SPAN)
MAIN_MARKS = {
    "grouped:colour,x": [0, 0, 1, 1, 0, 0],
    "freq:colour": [0, 1, 0, 0, 1, 0],
    "pair:colour,k": [0, 0, 0, 1, 0, 0],
    "span:x": [0, 0, 0, 1, 1, 0],
}
MAIN_FEATURES = ["x", "colour", "k", "Colour", "unused"]
MAIN_COUNTS = {"data_drift": {
    "count": 4,
    "constraints": {"frequency_rule": 2, "span_rule": 2, "pair_frequency_rule": 1,
                    "grouped_span_rule": 2},
    "features": {"x": 3, "colour": 4, "k": 1, "Colour": 4, "unused": 0},
}}


def zero_counts(features=()):
    return {"data_drift": {"count": 0, "constraints": {name: 0 for name in NAMES},
                           "features": {f: 0 for f in features}}}


def assert_plain_ints(counts):
    drift = counts["data_drift"]
    values = [drift["count"], *drift["constraints"].values(), *drift["features"].values()]
    assert all(type(v) is int for v in values), [type(v) for v in values]


def assert_same_counts(actual, expected):
    """Equal, in the same key order, every count a plain int."""
    assert actual == expected
    assert list(actual) == ["data_drift"]
    assert list(actual["data_drift"]) == ["count", "constraints", "features"]
    assert list(actual["data_drift"]["constraints"]) == list(expected["data_drift"]["constraints"])
    assert list(actual["data_drift"]["features"]) == list(expected["data_drift"]["features"])
    assert_plain_ints(actual)


def warnings_of(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def fake_learner(monkeypatch):
    journal = []
    result = object()

    class RecordingLearner:
        def __init__(self, *args, **kwargs):
            journal.append(("init", args, kwargs))

        def learn_constraints(self, *args, **kwargs):
            journal.append(("learn", args, kwargs))
            return result

    monkeypatch.setattr(manager, "DataConstraintLearner", RecordingLearner)
    return SimpleNamespace(journal=journal, result=result, cls=RecordingLearner)


@pytest.fixture
def fake_schema(monkeypatch):
    journal = []

    class RecordingSchema:
        def __init__(self, *args, **kwargs):
            journal.append(("init", args, kwargs))

        def generate(self, *args, **kwargs):
            journal.append(("generate", args, kwargs))
            return "ignored"

    monkeypatch.setattr(manager, "DriftedTransactionsSchema", RecordingSchema)
    return SimpleNamespace(journal=journal, cls=RecordingSchema)


# ---------------------------------------------------------------------------
# module shape
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_load_order():
    assert [n for n in vars(manager) if not n.startswith("__")] == [
        "logging", "Union", "np", "pd", "DataConstraintSet", "DataConstraintLearner",
        "DriftedTransactionsSchema", "CATEGORICAL_UNIQUE_THRESHOLD", "MAX_DISTINCT_CATEGORIES",
        "ConstraintName", "logger", "DataConstraintMgr"]
    assert manager.logging is logging and manager.Union is typing.Union
    assert manager.np is np and manager.pd is pd
    assert manager.DataConstraintSet is entity.DataConstraintSet
    assert manager.DataConstraintLearner is learner.DataConstraintLearner
    assert manager.DriftedTransactionsSchema is schema.DriftedTransactionsSchema
    assert manager.ConstraintName is constants.ConstraintName
    assert (manager.CATEGORICAL_UNIQUE_THRESHOLD, manager.MAX_DISTINCT_CATEGORIES) == (0.8, 100000)
    assert manager.logger is logging.getLogger(LOGGER)


def test_manager_class_is_a_stateless_holder_of_three_static_operations():
    assert DataConstraintMgr.__bases__ == (object,)
    assert DataConstraintMgr.__doc__ == (
        "This is the entry-point class for all that needs to be done with constraints")
    assert [n for n in vars(DataConstraintMgr) if not n.startswith("_")] == [
        "learn_constraints", "generate_schema", "check_violations"]
    first_lines = [getattr(DataConstraintMgr, n).__doc__.strip().splitlines()
                   for n in ("learn_constraints", "generate_schema", "check_violations")]
    assert "Learns/mines constraints from a dataset" in first_lines[0]
    assert "Generate Drifted Transactions Table Schema" in first_lines[1]
    assert "Checks violations against constraints and returns:" in first_lines[2]

    instance = DataConstraintMgr()
    assert vars(instance) == {}
    counter = Counter()
    result = instance.check_violations(1, learnt_set(FREQ), payload_frame(), counter, "rid")
    assert result["freq:colour"].tolist() == MAIN_MARKS["freq:colour"]
    assert len(counter.calls) == 1


def test_entry_points_for_learning_and_schema_log_nothing(fake_learner, caplog):
    caplog.set_level(logging.DEBUG)
    DataConstraintMgr.learn_constraints("frame", ["a"], [], print)
    DataConstraintMgr.generate_schema("rid", "ts", constraint_set=learnt_set(FREQ))
    assert warnings_of(caplog) == []


# ---------------------------------------------------------------------------
# learn_constraints
# ---------------------------------------------------------------------------


LEARN_KEYS = ["enable_two_col_learner", "categorical_unique_threshold", "max_distinct_categories",
              "user_overrides", "max_ranges_modifier", "tail_discard_threshold"]


def test_learn_with_required_arguments_hands_the_documented_defaults(fake_learner):
    frame, features, categorical, callback = object(), ["b", "a"], ["a"], lambda **k: None
    result = DataConstraintMgr.learn_constraints(frame, features, categorical, callback)

    assert result is fake_learner.result
    (init, args, kwargs), (step, learn_args, learn_kwargs) = fake_learner.journal
    assert (init, step) == ("init", "learn")
    # the learner gets the caller's objects by position, untouched
    assert kwargs == {} and len(args) == 4
    assert all(a is b for a, b in zip(args, (frame, features, categorical, callback)))
    assert features == ["b", "a"]
    assert learn_args == ()
    assert list(learn_kwargs) == LEARN_KEYS
    assert learn_kwargs == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
                            "max_distinct_categories": 100000, "user_overrides": [],
                            "max_ranges_modifier": 0.01, "tail_discard_threshold": 0.01}
    assert type(learn_kwargs["tail_discard_threshold"]) is float


@pytest.mark.parametrize("by_keyword", [False, True])
def test_learn_passes_caller_values_on_as_given(fake_learner, by_keyword):
    modifier, overrides = {"amount": 0.5}, [{"constraint_type": "single", "features": ["a"]}]
    values = dict(enable_two_col_learner=0, categorical_unique_threshold=1,
                  max_distinct_categories="many", max_ranges_modifier=modifier,
                  tail_discard_threshold=1, user_overrides=overrides)
    required = ("frame", ["a"], [], print)
    if by_keyword:
        # keyword order of the caller must not leak into the learner's call
        DataConstraintMgr.learn_constraints(
            user_overrides=overrides, tail_discard_threshold=1, max_ranges_modifier=modifier,
            callback=print, max_distinct_categories="many", categorical_unique_threshold=1,
            enable_two_col_learner=0, categorical_columns=[], feature_columns=["a"],
            training_data="frame")
    else:
        DataConstraintMgr.learn_constraints(*required, *values.values())

    _, (_, _, learn_kwargs) = fake_learner.journal
    assert list(learn_kwargs) == LEARN_KEYS
    assert learn_kwargs["max_ranges_modifier"] is modifier
    assert learn_kwargs["user_overrides"] is overrides
    assert learn_kwargs["enable_two_col_learner"] == 0
    assert type(learn_kwargs["categorical_unique_threshold"]) is int
    assert learn_kwargs["max_distinct_categories"] == "many"
    assert learn_kwargs["tail_discard_threshold"] == 1.0
    assert type(learn_kwargs["tail_discard_threshold"]) is float


class Floaty:
    def __float__(self):
        return 0.125


@pytest.mark.parametrize(
    "given, expected",
    [(1, 1.0), (0, 0.0), (np.float32(0.5), 0.5), (np.float64(0.02), 0.02),
     (Decimal("0.05"), 0.05), (Fraction(1, 4), 0.25), (Floaty(), 0.125)],
)
def test_tail_threshold_reaches_the_learner_as_a_float(fake_learner, given, expected):
    DataConstraintMgr.learn_constraints("frame", [], [], print, tail_discard_threshold=given)
    value = fake_learner.journal[1][2]["tail_discard_threshold"]
    assert isinstance(value, float) and value == expected


@pytest.mark.parametrize("given", [None, "0.1", [0.1], object()])
def test_tail_threshold_that_is_no_number_stops_before_a_learner_exists(fake_learner, given):
    with pytest.raises(TypeError):
        DataConstraintMgr.learn_constraints("frame", [], [], print, tail_discard_threshold=given)
    assert fake_learner.journal == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: DataConstraintMgr.learn_constraints("frame", [], []),
        lambda: DataConstraintMgr.learn_constraints("frame", [], [], print, True, 0.8, 10, 0.01,
                                                    0.01, [], "extra"),
        lambda: DataConstraintMgr.learn_constraints("frame", [], [], print, max_bins=3),
        lambda: DataConstraintMgr.learn_constraints("frame", [], [], print, training_data="x"),
    ],
    ids=["missing", "too-many", "unknown-keyword", "given-twice"],
)
def test_learn_argument_binding_errors(fake_learner, call):
    with pytest.raises(TypeError):
        call()
    assert fake_learner.journal == []


def test_learn_defaults_are_fixed_when_the_module_loads(fake_learner, monkeypatch):
    monkeypatch.setattr(manager, "CATEGORICAL_UNIQUE_THRESHOLD", 0.3)
    monkeypatch.setattr(manager, "MAX_DISTINCT_CATEGORIES", 7)
    monkeypatch.setattr(constants, "CATEGORICAL_UNIQUE_THRESHOLD", 0.3)
    monkeypatch.setattr(constants, "MAX_DISTINCT_CATEGORIES", 7)
    DataConstraintMgr.learn_constraints("frame", [], [], print)
    kwargs = fake_learner.journal[1][2]
    assert (kwargs["categorical_unique_threshold"], kwargs["max_distinct_categories"]) == (
        0.8, 100000)


@pytest.mark.parametrize("where", ["init", "learn"])
def test_learner_errors_reach_the_caller_unchanged(monkeypatch, where):
    error = RuntimeError("spark went away")

    class FailingLearner:
        def __init__(self, *args):
            if where == "init":
                raise error

        def learn_constraints(self, **kwargs):
            raise error

    monkeypatch.setattr(manager, "DataConstraintLearner", FailingLearner)
    with pytest.raises(RuntimeError) as info:
        DataConstraintMgr.learn_constraints("frame", [], [], print)
    assert info.value is error


# ---------------------------------------------------------------------------
# generate_schema
# ---------------------------------------------------------------------------


def test_schema_is_built_by_keyword_and_generated_by_position(fake_schema):
    cs = learnt_set(FREQ)
    sch = DataConstraintMgr.generate_schema("rid", "ts", True, True, 3, cs)
    assert isinstance(sch, fake_schema.cls)
    assert fake_schema.journal == [("init", (), {"max_constraints_per_column": 3}),
                                   ("generate", ("rid", "ts", cs), {})]
    assert fake_schema.journal[1][1][2] is cs


def test_schema_for_a_set_holds_its_ids_and_the_timestamp_column():
    cs = learnt_set(*MAIN_RECORDS, FREQ | {"id": "freq:other", "columns": ["other"]})
    sch = DataConstraintMgr.generate_schema("rid", "ts", constraint_set=cs,
                                            max_constraints_per_column=1)
    assert isinstance(sch, DriftedTransactionsSchema)
    assert sch.id == "set-1" and sch.max_constraints_per_column == 1
    assert sch.bitmap == {"frequency_rule_000": ["freq:colour"], "frequency_rule_001": ["freq:other"],
                          "span_rule": ["span:x"], "pair_frequency_rule": ["pair:colour,k"],
                          "grouped_span_rule": ["grouped:colour,x"]}
    assert [c.name for c in sch.columns] == ["rid", "ts", *FIXED, *sch.bitmap]
    assert sch.to_json()


@pytest.mark.parametrize(
    "model, data, with_set, message",
    [
        (False, False, False, NO_DRIFT),
        (False, False, True, NO_DRIFT),
        (0, [], True, NO_DRIFT),
        (None, "", False, NO_DRIFT),
        (True, True, False, NO_SET),
        (False, True, False, NO_SET),
        ("yes", 1, False, NO_SET),
    ],
)
def test_schema_refuses_inconsistent_drift_settings(fake_schema, model, data, with_set, message):
    cs = learnt_set(FREQ) if with_set else None
    with pytest.raises(Exception) as info:
        DataConstraintMgr.generate_schema("rid", None, model, data, 1000000, cs)
    assert type(info.value) is Exception and str(info.value) == message
    assert fake_schema.journal == []


def test_only_a_record_id_means_data_drift_without_a_set():
    with pytest.raises(Exception, match="^Data Constraint Set needs to be provided"):
        DataConstraintMgr.generate_schema("rid")


@pytest.mark.parametrize("data", [False, 0, None])
def test_schema_without_data_drift_or_set_has_a_fresh_id_and_empty_bitmap(data):
    one = DataConstraintMgr.generate_schema("rid", data_drift_enabled=data)
    two = DataConstraintMgr.generate_schema("rid", None, True, data)
    for sch in (one, two):
        assert isinstance(sch.id, uuid.UUID) and sch.id.version == 4
        assert sch.bitmap == {name: [] for name in NAMES}
        assert [c.name for c in sch.columns] == ["rid", *FIXED, *NAMES]
    assert one.id != two.id


@pytest.mark.parametrize("model, data", [(False, True), (True, False), (0, "yes")])
def test_flags_are_not_handed_on_to_the_schema(model, data):
    sch = DataConstraintMgr.generate_schema("rid", "", model, data,
                                            constraint_set=learnt_set(FREQ, PAIR))
    names = [c.name for c in sch.columns]
    assert names == ["rid", *FIXED, *NAMES]
    assert sch.bitmap["frequency_rule"] == ["freq:colour"]
    assert sch.bitmap["pair_frequency_rule"] == ["pair:colour,k"]


class Text(str):
    pass


LONG_TYPE = type("T" * 250, (), {})


@pytest.mark.parametrize(
    "record_id, timestamp, name, got",
    [
        (5, None, "record_id_column", "int"),
        (b"rid", "ts", "record_id_column", "bytes"),
        (Text("rid"), None, "record_id_column", "Text"),
        (5, 6, "record_id_column", "int"),
        ("rid", 5, "record_timestamp_column", "int"),
        ("rid", ["ts"], "record_timestamp_column", "list"),
        ("rid", LONG_TYPE(), "record_timestamp_column", "T" * 200),
    ],
)
def test_schema_names_must_be_text_checked_before_the_flags(fake_schema, record_id, timestamp,
                                                             name, got):
    with pytest.raises(TypeError) as info:
        DataConstraintMgr.generate_schema(record_id, timestamp, False, False)
    assert str(info.value) == TYPE_MESSAGE.format(name, "str", got)
    assert fake_schema.journal == []


def test_schema_accepts_none_as_record_id_column():
    sch = DataConstraintMgr.generate_schema(None, data_drift_enabled=False)
    assert sch.columns[0].name is None


@pytest.mark.parametrize(
    "value, error",
    [(0, ValueError), (-3, ValueError), (True, TypeError), (False, TypeError),
     (2.0, TypeError), ("3", TypeError), (None, TypeError)],
)
def test_schema_refuses_a_bad_bitmap_width(value, error):
    with pytest.raises(error):
        DataConstraintMgr.generate_schema("rid", None, True, True, value, learnt_set(FREQ))
    with pytest.raises(error):
        DataConstraintMgr.generate_schema("rid", max_constraints_per_column=value,
                                          data_drift_enabled=False)
    # the drift settings are judged first
    with pytest.raises(Exception, match="^Need either model drift"):
        DataConstraintMgr.generate_schema("rid", None, False, False, value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: DataConstraintMgr.generate_schema(),
        lambda: DataConstraintMgr.generate_schema("rid", None, True, True, 5, None, "extra"),
        lambda: DataConstraintMgr.generate_schema("rid", drift=True),
        lambda: DataConstraintMgr.generate_schema("rid", record_id_column="rid"),
    ],
    ids=["missing", "too-many", "unknown-keyword", "given-twice"],
)
def test_schema_argument_binding_errors(fake_schema, call):
    with pytest.raises(TypeError):
        call()
    assert fake_schema.journal == []


# ---------------------------------------------------------------------------
# check_violations: marks, counts, log
# ---------------------------------------------------------------------------


def test_check_marks_rows_counts_them_logs_and_reports(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    cs, payload, counter = learnt_set(*MAIN_RECORDS), payload_frame(), Counter()
    before = payload.copy()

    result = DataConstraintMgr.check_violations(7, cs, payload, counter, "rid", "ts",
                                                MAIN_FEATURES)

    expected = pd.DataFrame({**{k: np.array(v, dtype="int64") for k, v in MAIN_MARKS.items()},
                             "rid": payload["rid"], "ts": payload["ts"]})
    pd.testing.assert_frame_equal(result, expected)
    assert isinstance(result.index, pd.RangeIndex)
    pd.testing.assert_frame_equal(payload, before)

    assert len(counter.calls) == 1
    counts = counter.calls[0]
    assert_same_counts(counts, MAIN_COUNTS)
    records = warnings_of(caplog)
    assert [r.levelno for r in records] == [logging.WARNING]
    assert records[0].getMessage() == "\npart_00007 " + str(MAIN_COUNTS)


def test_positional_call_and_keyword_call_agree():
    cs = learnt_set(*MAIN_RECORDS)
    by_position, by_keyword = Counter(), Counter()
    a = DataConstraintMgr.check_violations(0, cs, payload_frame(), by_position, "rid", None,
                                           MAIN_FEATURES)
    b = DataConstraintMgr.check_violations(
        feature_columns=MAIN_FEATURES, record_id_column="rid", violations_counter=by_keyword,
        payload_df=payload_frame(), constraints_set=cs, index=0)
    pd.testing.assert_frame_equal(a, b)
    assert list(a.columns) == [*MAIN_MARKS, "rid"]
    assert by_position.calls == by_keyword.calls == [MAIN_COUNTS]


def relabel(kind, frame):
    n = len(frame)
    if kind == "shuffled":
        return frame.set_axis([5, 3, 0, 1, 4, 2])
    if kind == "reversed":
        return frame.set_axis(list(range(n))[::-1])
    if kind == "text":
        return frame.set_axis(list("fedcba"))
    if kind == "record-id":
        return frame.set_index("rid", drop=False)
    if kind == "later-slice":
        big = pd.concat([frame.iloc[[0]]] * 1000 + [frame], ignore_index=True)
        return big.iloc[1000:]
    if kind == "repeated":
        return frame.set_axis([0, 0, 1, 1, 2, 2])
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind", ["shuffled", "reversed", "text", "record-id", "later-slice", "repeated"])
def test_rows_are_matched_by_position_whatever_the_payload_labels(kind):
    cs = learnt_set(*MAIN_RECORDS)
    plain, plain_counter = payload_frame(), Counter()
    labelled, labelled_counter = relabel(kind, payload_frame()), Counter()
    before = labelled.copy()

    expected = DataConstraintMgr.check_violations(1, cs, plain, plain_counter, "rid", "ts",
                                                  MAIN_FEATURES)
    result = DataConstraintMgr.check_violations(1, cs, labelled, labelled_counter, "rid", "ts",
                                                MAIN_FEATURES)

    pd.testing.assert_frame_equal(result, expected)
    assert list(result.index) == list(range(6))
    assert result["rid"].tolist() == ["r0", "r1", "r2", "r3", "r4", "r5"]
    assert labelled_counter.calls == plain_counter.calls == [MAIN_COUNTS]
    assert_plain_ints(labelled_counter.calls[0])
    pd.testing.assert_frame_equal(labelled, before)


@pytest.mark.parametrize("timestamp, copied", [(None, []), ("", []), ("ts", ["ts"])])
def test_empty_set_gives_only_the_copied_columns_and_zero_counts(timestamp, copied):
    payload = payload_frame().astype({"rid": "string"})
    counter = Counter()
    result = DataConstraintMgr.check_violations(3, DataConstraintSet(), payload, counter, "rid",
                                                timestamp, ["x", "colour"])
    assert list(result.columns) == ["rid", *copied]
    for name in ["rid", *copied]:
        pd.testing.assert_series_equal(result[name], payload[name])
    assert counter.calls == [zero_counts(["x", "colour"])]
    assert_plain_ints(counter.calls[0])


def test_payload_without_rows_keeps_every_column_and_counts_zero(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    counter = Counter()
    result = DataConstraintMgr.check_violations(12, learnt_set(*MAIN_RECORDS),
                                                payload_frame().iloc[:0], counter, "rid", "ts",
                                                ["x", "k"])
    assert list(result.columns) == [*MAIN_MARKS, "rid", "ts"]
    assert len(result) == 0
    assert counter.calls == [zero_counts(["x", "k"])]
    assert_plain_ints(counter.calls[0])
    assert [r.getMessage() for r in warnings_of(caplog)] == [
        "\npart_00012 " + str(zero_counts(["x", "k"]))]


def test_constraint_whose_column_is_missing_everywhere_keeps_zero():
    payload = payload_frame().assign(colour=[None] * 6)
    counter = Counter()
    result = DataConstraintMgr.check_violations(0, learnt_set(FREQ, SPAN), payload, counter,
                                                "rid", None, ["colour", "x"])
    assert result["freq:colour"].tolist() == [0] * 6
    assert result["span:x"].tolist() == MAIN_MARKS["span:x"]
    drift = counter.calls[0]["data_drift"]
    assert drift["count"] == 2 and drift["features"] == {"colour": 0, "x": 2}
    assert drift["constraints"] == {"frequency_rule": 0, "span_rule": 2,
                                    "pair_frequency_rule": 0, "grouped_span_rule": 0}


def test_features_match_columns_without_case_and_repeats_keep_one_entry():
    counter = Counter()
    DataConstraintMgr.check_violations(0, learnt_set(*MAIN_RECORDS), payload_frame(), counter,
                                       "rid", None, ["COLOUR", "k", "colour", "COLOUR", "X"])
    assert counter.calls[0]["data_drift"]["features"] == {"COLOUR": 4, "k": 1, "colour": 4, "X": 3}
    assert list(counter.calls[0]["data_drift"]["features"]) == ["COLOUR", "k", "colour", "X"]


def test_default_features_give_an_empty_mapping_on_every_call():
    cs, counter = learnt_set(*MAIN_RECORDS), Counter()
    DataConstraintMgr.check_violations(0, cs, payload_frame(), counter, "rid")
    DataConstraintMgr.check_violations(1, cs, payload_frame(), counter, "rid", "ts")
    assert [c["data_drift"]["features"] for c in counter.calls] == [{}, {}]
    assert [c["data_drift"]["count"] for c in counter.calls] == [4, 4]
    first, second = counter.calls
    assert first is not second
    assert first["data_drift"]["features"] is not second["data_drift"]["features"]


@pytest.mark.parametrize(
    "index, label",
    [(7, "00007"), ("7", "00007"), (0, "00000"), (12345, "12345"), (123456, "123456"),
     (-7, "-0007"), ("+3", "+0003"), ("ab", "000ab"), (None, "0None")],
)
def test_log_line_pads_the_part_label(caplog, index, label):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    counter = Counter()
    DataConstraintMgr.check_violations(index, learnt_set(FREQ), payload_frame(), counter, "rid")
    expected = {"data_drift": {"count": 2, "constraints": {"frequency_rule": 2, "span_rule": 0,
                                                           "pair_frequency_rule": 0,
                                                           "grouped_span_rule": 0},
                               "features": {}}}
    assert counter.calls == [expected]
    assert [r.getMessage() for r in warnings_of(caplog)] == [f"\npart_{label} {expected}"]


def test_single_column_checks_run_before_two_column_checks():
    journal = []
    two_a = Written("two_a", ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ConstraintKind.TWO_COLUMN,
                    ("colour", "x"), journal=journal)
    one_a = Written("one_a", journal=journal)
    two_b = Written("two_b", ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT,
                    ConstraintKind.TWO_COLUMN, ("colour", "k"), journal=journal)
    one_b = Written("one_b", ConstraintName.FREQUENCY_RULE, columns=("colour",), journal=journal)
    payload = payload_frame()
    result = DataConstraintMgr.check_violations(0, custom_set(two_a, one_a, two_b, one_b),
                                                payload, Counter(), "rid", "ts")
    assert [entry[0] for entry in journal] == ["one_a", "one_b", "two_a", "two_b"]
    for _, seen_payload, seen_result, seen_columns in journal:
        assert seen_result is result
        # the copies are in place before any constraint looks at the frame
        assert seen_columns == ["two_a", "one_a", "two_b", "one_b", "rid", "ts"]
        assert seen_payload.reset_index(drop=True).equals(payload)


# ---------------------------------------------------------------------------
# check_violations: failures
# ---------------------------------------------------------------------------


class Items(list):
    pass


@pytest.mark.parametrize(
    "overrides, name, expected, got",
    [
        ({"record_id_column": 5}, "record_id_column", "str", "int"),
        ({"record_id_column": Text("rid")}, "record_id_column", "str", "Text"),
        ({"record_id_column": 5, "record_timestamp_column": 5, "feature_columns": ()},
         "record_id_column", "str", "int"),
        ({"record_timestamp_column": b"ts"}, "record_timestamp_column", "str", "bytes"),
        ({"record_timestamp_column": 1.5, "feature_columns": ()},
         "record_timestamp_column", "str", "float"),
        ({"feature_columns": ("x",)}, "feature_columns", "list", "tuple"),
        ({"feature_columns": "x"}, "feature_columns", "list", "str"),
        ({"feature_columns": Items(["x"])}, "feature_columns", "list", "Items"),
        ({"feature_columns": LONG_TYPE()}, "feature_columns", "list", "T" * 200),
    ],
)
def test_check_refuses_wrong_argument_types_before_doing_anything(caplog, overrides, name,
                                                                  expected, got):
    caplog.set_level(logging.DEBUG)
    probe, counter = Written("probe"), Counter()
    arguments = dict(index=0, constraints_set=custom_set(probe), payload_df=payload_frame(),
                     violations_counter=counter, record_id_column="rid",
                     record_timestamp_column="ts", feature_columns=["x"])
    arguments.update(overrides)
    with pytest.raises(TypeError) as info:
        DataConstraintMgr.check_violations(**arguments)
    assert str(info.value) == TYPE_MESSAGE.format(name, expected, got)
    assert probe.journal == [] and counter.calls == [] and warnings_of(caplog) == []


def test_features_given_as_none_fail_after_the_checks_ran(caplog):
    caplog.set_level(logging.DEBUG)
    probe, counter = Written("probe"), Counter()
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        DataConstraintMgr.check_violations(0, custom_set(probe), payload_frame(), counter, "rid",
                                           None, None)
    assert [entry[0] for entry in probe.journal] == ["probe"]
    assert counter.calls == [] and warnings_of(caplog) == []


@pytest.mark.parametrize(
    "drop, timestamp",
    [("rid", None), ("ts", "ts")],
)
def test_payload_without_a_copied_column_fails_before_any_check(drop, timestamp):
    probe, counter = Written("probe"), Counter()
    with pytest.raises(KeyError):
        DataConstraintMgr.check_violations(0, custom_set(probe), payload_frame().drop(columns=drop),
                                           counter, "rid", timestamp)
    assert probe.journal == [] and counter.calls == []


def test_payload_without_a_constraint_column_stops_at_that_constraint():
    first = Written("first", ConstraintName.FREQUENCY_RULE, columns=("colour",))
    later_single = Written("later_single", ConstraintName.FREQUENCY_RULE, columns=("k",))
    two = Written("two", ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ConstraintKind.TWO_COLUMN,
                  ("colour", "k"))
    span = NumericRangeConstraint()
    span.from_json(json.loads(json.dumps(SPAN)))
    counter = Counter()
    with pytest.raises(KeyError):
        DataConstraintMgr.check_violations(0, custom_set(two, first, span, later_single),
                                           payload_frame().drop(columns="x"), counter, "rid")
    assert [len(c.journal) for c in (first, later_single, two)] == [1, 0, 0]
    assert counter.calls == []


def test_an_error_of_the_counter_comes_after_the_log_line(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    error = RuntimeError("counter full")

    class Refusing:
        def add(self, counts):
            raise error

    with pytest.raises(RuntimeError) as info:
        DataConstraintMgr.check_violations(2, learnt_set(FREQ), payload_frame(), Refusing(), "rid")
    assert info.value is error
    assert len(warnings_of(caplog)) == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda cs, p, c: DataConstraintMgr.check_violations(0, cs, p, c),
        lambda cs, p, c: DataConstraintMgr.check_violations(0, cs, p, c, "rid", None, [], "extra"),
        lambda cs, p, c: DataConstraintMgr.check_violations(0, cs, p, c, "rid", features=[]),
        lambda cs, p, c: DataConstraintMgr.check_violations(0, cs, p, c, "rid", index=1),
    ],
    ids=["missing", "too-many", "unknown-keyword", "given-twice"],
)
def test_check_argument_binding_errors(call):
    probe, counter = Written("probe"), Counter()
    with pytest.raises(TypeError):
        call(custom_set(probe), payload_frame(), counter)
    assert probe.journal == [] and counter.calls == []


# ---------------------------------------------------------------------------
# check_violations: counting against a plain pandas reference
# ---------------------------------------------------------------------------


POOL = ["alpha", "beta", "gamma", "Alpha"]
FEATURE_POOL = ["alpha", "BETA", "gamma", "delta", "ALPHA", "alpha"]
FLOATS = np.array([-1.5, -0.5, 0.0, 0.0, 0.25, 0.5, 2.0])


def random_marks(rng, n, style):
    if style == "binary":
        return rng.integers(0, 2, n).astype("int64")
    if style == "integers":
        return rng.integers(-3, 4, n).astype("int64")
    return rng.choice(FLOATS, n)


@pytest.mark.parametrize("mode", ["binary", "integers", "with_float"])
@pytest.mark.parametrize("seed", range(6))
def test_counts_agree_with_a_plain_pandas_reference(mode, seed):
    rng = np.random.default_rng(1000 * seed + len(mode))
    n = [0, 1, 7, 40, 40, 13][seed]
    constraints = []
    for i in range(int(rng.integers(1, 9))):
        member = list(ConstraintName)[int(rng.integers(0, 4))]
        two = member in (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT,
                         ConstraintName.CAT_NUM_RANGE_CONSTRAINT)
        columns = [str(c) for c in rng.choice(POOL, 2 if two else 1, replace=False)]
        if mode == "binary":
            style = "binary"
        elif mode == "integers":
            style = str(rng.choice(["binary", "integers"]))
        else:
            style = str(rng.choice(["binary", "integers", "float"]))
        constraints.append(Written(
            f"c{i}", member, ConstraintKind.TWO_COLUMN if two else ConstraintKind.SINGLE_COLUMN,
            columns, values=random_marks(rng, n, style)))
    if mode == "with_float" and constraints and n:
        constraints[0].values = rng.choice(FLOATS, n)
    features = [str(f) for f in rng.choice(FEATURE_POOL, int(rng.integers(1, 5)))]
    payload = pd.DataFrame({"rid": [f"r{j}" for j in range(n)],
                            **{c: rng.normal(size=n) for c in ["alpha", "beta", "gamma"]}})
    if rng.integers(0, 2):
        payload = payload.set_axis(rng.permutation(n) + 500)

    counter = Counter()
    result = DataConstraintMgr.check_violations(seed, custom_set(*constraints), payload, counter,
                                                "rid", None, features)

    marks = pd.DataFrame({c.id: c.values for c in constraints}, index=pd.RangeIndex(n))
    if constraints:
        pd.testing.assert_frame_equal(result[[c.id for c in constraints]], marks)
    assert list(result.columns) == [*(c.id for c in constraints), "rid"]
    assert list(result.index) == list(range(n))
    expected_names = {
        member.value: count_marked(marks, [c.id for c in constraints if c.name is member])
        for member in ConstraintName}
    expected_features = {}
    for feature in features:
        keys = [c.id for c in constraints
                if feature.lower() in [col.lower() for col in c.columns]]
        expected_features[feature] = count_marked(marks, keys)
    expected = {"data_drift": {"count": count_marked(marks, marks.columns),
                               "constraints": expected_names,
                               "features": expected_features}}
    assert len(counter.calls) == 1
    assert_same_counts(counter.calls[0], expected)


@pytest.mark.parametrize(
    "columns, expected",
    [
        # a negative mark cancels a positive one in the same row
        ({"a": [1, 1, 0], "b": [-1, 0, 0]}, 1),
        ({"a": [2, -2, 0], "b": [-1, 2, 0]}, 1),
        ({"a": [0, 0, 0], "b": [-5, -1, 0]}, 0),
        ({"a": [0.5, -0.5, 0.0], "b": [-0.5, 0.25, 0.0]}, 0),
    ],
)
def test_total_counts_rows_whose_marks_sum_above_zero(columns, expected):
    constraints = [Written(k, values=np.array(v)) for k, v in columns.items()]
    counter = Counter()
    DataConstraintMgr.check_violations(0, custom_set(*constraints), payload_frame().iloc[:3],
                                       counter, "rid", None, ["x"])
    drift = counter.calls[0]["data_drift"]
    assert (drift["count"], drift["constraints"]["span_rule"], drift["features"]["x"]) == (
        expected, expected, expected)
    assert_plain_ints(counter.calls[0])


# ---------------------------------------------------------------------------
# end to end on local Spark
# ---------------------------------------------------------------------------


def training_rows():
    # colour a lives in [0, 30], colour b in [60, 100]; k cycles through 0..4 in both
    rows = []
    for i in range(300):
        amount = i * 0.2 if i < 150 else 60.0 + (i - 150) * 40.0 / 149.0
        rows.append(("a" if i < 150 else "b", i % 5, float(amount)))
    return pd.DataFrame(rows, columns=["colour", "k", "amount"])


@pytest.mark.spark
def test_learn_round_trip_schema_and_check_on_local_spark(spark, caplog):
    progress = []
    training = spark.createDataFrame(training_rows())
    learnt = DataConstraintMgr.learn_constraints(
        training, ["colour", "k", "amount"], ["colour"],
        lambda *args, **kwargs: progress.append((args, kwargs)), max_ranges_modifier=1.0)
    assert isinstance(learnt, DataConstraintSet) and progress

    cs = DataConstraintSet()
    cs.from_json(json.loads(json.dumps(learnt.to_json())))
    by_shape = {(ct.name.value, tuple(ct.columns)): ct_id for ct_id, ct in cs.constraints.items()}
    freq_colour = by_shape[("frequency_rule", ("colour",))]
    freq_k = by_shape[("frequency_rule", ("k",))]
    span_amount = by_shape[("span_rule", ("amount",))]
    grouped_colour = by_shape[("grouped_span_rule", ("colour", "amount"))]
    grouped_k = by_shape[("grouped_span_rule", ("k", "amount"))]

    sch = DataConstraintMgr.generate_schema("txn_id", "event_time", constraint_set=cs)
    assert sch.id == str(learnt.id)
    assert sch.bitmap == {
        name: [ct_id for ct_id, ct in cs.constraints.items() if ct.name.value == name]
        for name in NAMES}
    assert [c.name for c in sch.columns][:7] == ["txn_id", "event_time", *FIXED]

    payload = pd.DataFrame({
        "txn_id": ["ok-a", "unseen-colour", "far-amount", "a-in-b-range", "unseen-k", "ok-b"],
        "event_time": pd.date_range("2024-03-01", periods=6, freq="min"),
        "colour": ["a", "z", "a", "a", "b", "b"],
        "k": [0, 1, 2, 3, 99, 4],
        "amount": [10.0, 10.0, 1000.0, 80.0, 70.0, 90.0],
    })
    expected_marks = {
        freq_colour: [0, 1, 0, 0, 0, 0],
        freq_k: [0, 0, 0, 0, 1, 0],
        span_amount: [0, 0, 1, 0, 0, 0],
        grouped_colour: [0, 0, 1, 1, 0, 0],
        grouped_k: [0, 0, 1, 0, 0, 0],
    }
    caplog.set_level(logging.WARNING, logger=LOGGER)
    counter = Counter()
    result = DataConstraintMgr.check_violations(7, cs, payload, counter, "txn_id", "event_time",
                                                ["amount", "colour", "k"])

    assert list(result.columns) == [*cs.constraints, "txn_id", "event_time"]
    for ct_id in cs.constraints:
        assert result[ct_id].tolist() == expected_marks.get(ct_id, [0] * 6), ct_id
    assert result["txn_id"].tolist() == payload["txn_id"].tolist()
    pd.testing.assert_series_equal(result["event_time"], payload["event_time"])

    expected = {"data_drift": {
        "count": 4,
        "constraints": {"frequency_rule": 2, "span_rule": 1, "pair_frequency_rule": 0,
                        "grouped_span_rule": 2},
        "features": {"amount": 2, "colour": 3, "k": 2},
    }}
    assert len(counter.calls) == 1
    assert_same_counts(counter.calls[0], expected)
    assert [r.getMessage() for r in warnings_of(caplog)] == ["\npart_00007 " + str(expected)]
