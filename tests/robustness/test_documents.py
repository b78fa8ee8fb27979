"""Generated constraint documents, well formed and mutated, through every reader of the batch path
(the set, its columns, the four kinds, the drifted-transactions schema) and, where a reader takes
them, through the violation check. A document is either read, or refused with a plain Python
exception; a document that is read checks a payload exactly as the plain pandas reading in
tests/reference does, or fails where that reading fails. Column and schema documents are read
into the same fields, and written back into the same documents, as their plain readings there."""
import copy
import json
import logging

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
    CategoricalDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule import (
    CategoricalNumericRangeConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.constraints.pair_frequency_rule import (
    CatCatDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.schema import DriftedTransactionsSchema
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint
from quorvel_tandrel_utils.drift.batch.util.constants import ColumnType
from reference import checks, documents
from reference.counts import check_payload

FUZZ = settings(max_examples=300, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

KIND_CLASSES = {
    "frequency_rule": CategoricalDistributionConstraint,
    "span_rule": NumericRangeConstraint,
    "grouped_span_rule": CategoricalNumericRangeConstraint,
    "pair_frequency_rule": CatCatDistributionConstraint,
}

# The payload's columns; "gone" is named by documents but absent from every payload.
CATEGORY_COLUMNS = ["c", "d"]
NUMBER_COLUMNS = ["x", "y"]
COLUMN_NAMES = CATEGORY_COLUMNS + NUMBER_COLUMNS + ["gone"]
TEXTS = ["a", "b", "1", "1.0", "2", "True", "nan", "None", "", "é", "2020-01-01"]


@pytest.fixture(autouse=True)
def quiet_counts_log():
    # the manager logs the counts of every check at WARNING level
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


def assert_clean(error):
    """A refusal is an ordinary exception raised on purpose, not the binding layer's catch-all."""
    assert isinstance(error, Exception), repr(error)
    assert not isinstance(error, SystemError), repr(error)


def outcome(call):
    try:
        return call(), None
    except Exception as error:  # noqa: BLE001 - any refusal is compared below
        assert_clean(error)
        return None, error


# ---------------------------------------------------------------------------
# documents
# ---------------------------------------------------------------------------

# texts that name payload columns, alone or run together, so that a text read as a list of names
# meets real columns
NAMES = TEXTS + COLUMN_NAMES + ["cx", "xy", "rid"]
json_scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**70), 2**70),
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(NAMES), st.text(max_size=3))
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.sampled_from(NAMES), inner, max_size=3),
    max_leaves=6)
numbers = st.one_of(
    st.integers(-50, 50), st.floats(-50, 50, allow_nan=False),
    st.sampled_from([float("nan"), float("inf"), -float("inf"), 2**53, 10**20, -0.0]))


@st.composite
def range_records(draw):
    lo = draw(numbers)
    hi = draw(st.one_of(numbers, st.just(lo)))
    return {"min": lo, "max": hi, "count": draw(st.integers(0, 100))}


def record_of(name, ctr_id, columns, content):
    kind = "two_column" if name in ("grouped_span_rule", "pair_frequency_rule") else "single_column"
    return {"name": name, "id": ctr_id, "kind": kind, "columns": columns, "content": content}


@st.composite
def well_formed_records(draw, name=None):
    name = name or draw(st.sampled_from(list(KIND_CLASSES)))
    # ids stay clear of the record id column's name (that collision has a test of its own)
    ctr_id = draw(st.sampled_from(["k1", "k2", "k3", "span", 'frequency_rule:["c"]', "c"]))
    if name == "frequency_rule":
        column = draw(st.sampled_from(COLUMN_NAMES))
        keys = draw(st.dictionaries(st.sampled_from(TEXTS), st.integers(0, 9), max_size=5))
        return record_of(name, ctr_id, [column], {"frequency_distribution": keys})
    if name == "span_rule":
        column = draw(st.sampled_from(COLUMN_NAMES))
        return record_of(name, ctr_id, [column],
                         {"ranges": draw(st.lists(range_records(), max_size=3))})
    source = draw(st.sampled_from(COLUMN_NAMES))
    target = draw(st.sampled_from(COLUMN_NAMES))
    if name == "grouped_span_rule":
        ranges = draw(st.dictionaries(st.sampled_from(TEXTS), st.lists(range_records(), max_size=2),
                                      max_size=4))
        content = {"source_column": source, "target_column": target, "ranges": ranges}
    else:
        pairs = draw(st.dictionaries(st.sampled_from(TEXTS), st.lists(st.sampled_from(TEXTS), max_size=3),
                                     max_size=4))
        content = {"source_column": source, "target_column": target, "rare_pairs": pairs}
    return record_of(name, ctr_id, [source, target], content)


# Shapes left out of the mutations: a True/False id is a label that pandas reads as a mask when
# the counts select the mark columns by a list of ids.
KNOWN_FAULT_SHAPES = {"id": (bool,)}


@st.composite
def mutated(draw, document):
    """The document with one field (top level or in the content) removed, replaced by any JSON
    value, or holding its items in another container."""
    document = copy.deepcopy(document)
    holders = [document]
    if isinstance(document.get("content"), dict):
        # the content is where the kinds differ: mutate it more often
        holders += [document["content"]] * 2
    holder = draw(st.sampled_from(holders))
    if not holder:
        return document
    key = draw(st.sampled_from(sorted(holder)))
    avoid = KNOWN_FAULT_SHAPES.get(key, ())
    how = draw(st.sampled_from(["remove", "replace", "recontain"]))
    if how == "remove":
        del holder[key]
    elif how == "replace":
        holder[key] = draw(json_values.filter(lambda v: not isinstance(v, avoid)))
    else:
        # the same items in another container: where a reader iterates instead of indexing or
        # asking for keys, these read as something else without an error
        other = recontained(holder[key])
        if not isinstance(other, avoid):
            holder[key] = other
    return document


def recontained(value):
    if isinstance(value, dict):
        return list(value)
    if isinstance(value, list):
        if all(isinstance(item, str) for item in value):
            return "".join(value)
        return {str(item): item for item in value}
    if isinstance(value, str):
        return list(value)
    return [value]


records = st.one_of(well_formed_records(), well_formed_records().flatmap(mutated))


@st.composite
def column_documents(draw):
    dtype = draw(st.sampled_from([t.value for t in ColumnType]))
    doc = {"name": draw(st.sampled_from(COLUMN_NAMES)), "dtype": dtype, "count": 10,
           "approx_count_distinct": 3, "sparse": draw(st.booleans()),
           "skip_learning": draw(st.booleans())}
    if dtype != ColumnType.CATEGORICAL.value:
        doc.update({"min": 0.0, "max": 9.0, "mean": 4.5, "std": 2.0, "percentiles": [1.0, 5.0],
                    "count_actual": 10, "bin_width": 1.0, "is_tails_discarded": draw(st.booleans()),
                    "tail_thresholds": ["1%", "99%"]})
    if doc["skip_learning"]:
        doc["skip_learning_reason"] = "Sparse data. 25th and 75th percentiles are same."
    return draw(st.one_of(st.just(doc), mutated(doc)))


@st.composite
def set_documents(draw):
    doc = {
        "id": draw(st.sampled_from(["set-1", None, 5])),
        "version": draw(st.sampled_from(["0.02_batch", "0.02_batch", "0.01", "x_batch", None])),
        "columns": draw(st.lists(column_documents(), max_size=2)),
        "constraints": draw(st.lists(records, max_size=4)),
        "user_inputs": {},
    }
    return draw(st.one_of(st.just(doc), st.just(doc).flatmap(mutated)))


# ---------------------------------------------------------------------------
# payloads the documents are checked against
# ---------------------------------------------------------------------------


def payloads():
    n = 9
    rid = [f"r{i}" for i in range(n)]
    return {
        "plain": pd.DataFrame({
            "rid": rid,
            "c": ["a", "b", "1", "a", None, "é", "nan", "2", ""],
            "d": [1, 2, 1, 2, 3, 1, 2, 1, 1],
            "x": [0.0, 5.0, 49.0, np.nan, -3.0, 1e20, 2.0, 7.5, 50.0],
            "y": np.arange(n, dtype="int64") * 7 - 20,
        }),
        "mixed": pd.DataFrame({
            "rid": rid,
            "c": pd.Series([1, "1", 1.0, True, None, "a", 2.5, "b", -0.0], dtype=object),
            "d": pd.Series([1, None, 2, 1, 2, None, 1, 2, 3], dtype="Int64"),
            "x": pd.Series([0.5, 1.0, None, 3.0, 2e9, -1.0, 0.0, 9.0, 40.0], dtype="Float64"),
            "y": pd.Series(np.array([0, 1, 2**63, 2**64 - 1, 5, 6, 7, 8, 9], dtype=np.uint64)),
        }, index=[8, 3, 5, 0, 1, 7, 2, 6, 4]),
        "categorical": pd.DataFrame({
            "rid": rid,
            "c": pd.Series(["a", "b", "a", None, "b", "a", "a", "b", "2"], dtype="category"),
            "d": pd.Series([True, False, True, True, False, True, False, True, True]),
            "x": pd.Series([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], dtype="float32"),
            "y": pd.Series([-128, 127, 0, 1, 2, 3, 4, 5, 6], dtype="int8"),
        }),
    }


PAYLOADS = payloads()


def check_both(constraint_set, payload):
    """The manager's check and the plain reading of it, each as (result, counts) or an error."""
    class Counter:
        def add(self, counts):
            self.counts = counts

    counter = Counter()
    features = COLUMN_NAMES

    def fast():
        result = DataConstraintMgr.check_violations(0, constraint_set, payload, counter, "rid",
                                                    feature_columns=list(features))
        return result, counter.counts

    return outcome(fast), outcome(lambda: check_payload(constraint_set, payload, "rid", features))


def assert_same_check(constraint_set, payload):
    (fast, fast_error), (plain, plain_error) = check_both(constraint_set, payload)
    event("check failed" if plain_error is not None else "check gave marks")
    if plain_error is not None:
        # no silent marks where the plain reading of the check cannot go on
        assert fast_error is not None, f"marked where the plain reading fails with {plain_error!r}"
        return
    assert fast_error is None, f"{fast_error!r} where the plain reading gives marks"
    pd.testing.assert_frame_equal(fast[0], plain[0])
    assert fast[1] == plain[1]


# ---------------------------------------------------------------------------
# the readers
# ---------------------------------------------------------------------------


@FUZZ
@given(document=set_documents(), payload=st.sampled_from(list(PAYLOADS)))
def test_set_documents_are_read_or_refused_and_checked_like_the_plain_reading(document, payload):
    document = json.loads(json.dumps(document))  # what a stored document reads back as
    constraint_set = DataConstraintSet()
    _, error = outcome(lambda: constraint_set.from_json(document))
    if error is not None:
        event(f"set refused: {type(error).__name__}")
        return
    event(f"set read with {len(constraint_set.constraints)} constraints")
    assert_same_check(constraint_set, PAYLOADS[payload])
    # a set that was read writes a document and a schema, or refuses to
    outcome(constraint_set.to_json)
    schema, error = outcome(lambda: DataConstraintMgr.generate_schema(
        "rid", constraint_set=constraint_set))
    if error is None:
        restored = DriftedTransactionsSchema()
        restored.from_json(json.loads(json.dumps(schema.to_json())))
        assert restored.to_json() == json.loads(json.dumps(schema.to_json()))


@FUZZ
@given(record=records, payload=st.sampled_from(list(PAYLOADS)),
       name=st.sampled_from(list(KIND_CLASSES)))
def test_each_kind_reads_any_record_and_checks_like_the_plain_reading(record, payload, name):
    """Every kind reads every record shape (also another kind's): the kind, not the record's
    name, decides how it is checked."""
    constraint = KIND_CLASSES[name]()
    _, error = outcome(lambda: constraint.from_json(record))
    if error is not None:
        return
    frame = PAYLOADS[payload]
    fast_result = pd.DataFrame({"other": 7}, index=frame.index)
    plain_result = fast_result.copy()
    if isinstance(constraint.id, str) and constraint.id != "other":
        fast_result[constraint.id] = 0
        plain_result[constraint.id] = 0
    _, fast_error = outcome(lambda: constraint.check_violations(frame, fast_result))
    _, plain_error = outcome(lambda: checks.check(constraint, frame, plain_result))
    event("check failed" if plain_error is not None else "check gave marks")
    if plain_error is not None:
        assert fast_error is not None, f"marked where the plain reading fails with {plain_error!r}"
        return
    assert fast_error is None, f"{fast_error!r} where the plain reading gives marks"
    pd.testing.assert_frame_equal(fast_result, plain_result)


def in_order(value):
    """Dictionaries as lists of their items, so that a comparison sees the order of keys too."""
    if isinstance(value, dict):
        return [(key, in_order(item)) for key, item in value.items()]
    return value


def assert_same_outcome(ours, plain):
    """(result, error) pairs: an error where the plain reading fails, its result where it does
    not."""
    (result, error), (expected, plain_error) = ours, plain
    event("written" if plain_error is None else "not written")
    if plain_error is not None:
        assert error is not None, f"{result!r} where the plain reading fails with {plain_error!r}"
        return
    assert error is None, f"{error!r} where the plain reading gives {expected!r}"
    assert in_order(result) == in_order(expected)


@FUZZ
@given(read=st.lists(column_documents(), min_size=1, max_size=2),
       dtype=st.sampled_from(list(ColumnType)))
def test_column_documents_are_read_and_written_like_the_plain_reading(read, dtype):
    """A second document is read into the fields the first one filled."""
    column = DataColumn("c", dtype)
    for document in read:
        expected = documents.read_column(vars(column), document)
        _, error = outcome(lambda: column.from_json(document))
        assert error is None, f"{error!r} reading a dictionary"
        assert vars(column) == expected
    assert_same_outcome(outcome(column.to_json), outcome(lambda: documents.write_column(expected)))


schema_documents = st.fixed_dictionaries({
    "id": json_values,
    "columns": st.one_of(
        st.dictionaries(st.sampled_from(["rid", "run_id", "c"]), st.one_of(
            st.fixed_dictionaries({"type": st.sampled_from(["STRING", "BOOLEAN", "FLOAT", "TIMESTAMP", "X"]),
                                   "not_null": st.booleans(), "unique": st.booleans()},
                                  optional={"length": json_values, "default": json_values}),
            json_values), max_size=3),
        json_values),
    "bitmap": json_values,
})


def schema_state(schema):
    return {"id": schema.id, "columns": [dict(vars(c)) for c in schema.columns],
            "bitmap": schema.bitmap}


@FUZZ
@given(document=schema_documents, held=st.booleans())
def test_schema_documents_are_read_and_written_like_the_plain_reading(document, held):
    schema = DriftedTransactionsSchema()
    if held:  # a schema that already holds columns appends the document's after them
        schema.generate("rid")
    expected = schema_state(schema)
    _, error = outcome(lambda: schema.from_json(document))
    _, plain_error = outcome(lambda: documents.read_schema(expected, document))
    assert (error is None) == (plain_error is None), (error, plain_error)
    event("schema read" if error is None else f"schema refused: {type(error).__name__}")
    # what was read before a refusal stays read, on both sides
    state = schema_state(schema)
    assert state["columns"] == expected["columns"]
    assert state["id"] is expected["id"] and state["bitmap"] is expected["bitmap"]
    if error is None:
        assert_same_outcome(outcome(schema.to_json),
                            outcome(lambda: documents.write_schema(expected)))
