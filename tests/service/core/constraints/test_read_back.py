"""A constraint set read back from its JSON document marks what the learnt set marks, whatever
holds a categorical column's values: numbers and booleans in an object column, an instant or a
duration in any of its holders, objects a document cannot hold as they are. Every learnt document
is JSON-writable, and the drift trainer archives it."""
import datetime
import fractions
import json
import tarfile

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.sentinel_builder import DriftTrainer
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr

ROWS = 600


def _objects(values):
    return lambda codes: pd.Series([values[c] for c in codes], dtype=object)


def _one_none(values):
    def holder(codes):
        column = _objects(values)(codes)
        column.iloc[0] = None
        return column
    return holder


# Each holder turns category codes 0, 1, 2 into a column. The first two are the controls whose
# keys a document already gave back as they were. Values of types that do not sort together learn
# no pair constraint (its counts are sorted by value), so those columns are learnt alone.
HOLDERS = {
    "int64": lambda codes: pd.Series(codes + 1),
    "texts": _objects(["a", "b", "c"]),
    "Python ints": _objects([1, 2, 3]),
    "Python ints, one None": _one_none([1, 2, 3]),
    "Python floats": _objects([0.5, 1.5, 2.5]),
    "whole Python floats": _objects([1.0, 2.0, 3.0]),
    "numpy int64": _objects([np.int64(1), np.int64(2), np.int64(3)]),
    "numpy float32": _objects([np.float32(0.5), np.float32(1.5), np.float32(2.5)]),
    "numpy bool_": _objects([np.bool_(True), np.bool_(False), np.bool_(False)]),
    "booleans and a text": _objects([True, False, "maybe"]),
    "booleans and a text, one None": _one_none([True, False, "maybe"]),
    "numbers and texts": _objects([1, "1.5", 2.5]),
    "bytes": _objects([b"a", b"b", b"\xff"]),
    "tuples": _objects([(1, 2), (3,), ()]),
    "Fractions": _objects([fractions.Fraction(1, 3), fractions.Fraction(2, 3),
                           fractions.Fraction(1, 1)]),
}


UNSORTED = {"booleans and a text", "booleans and a text, one None", "numbers and texts"}
TWO_CATEGORIES = {"numpy bool_"}


def _frames(holder):
    """Training and payload frames: f and g categorical in the holder (g rarely "2" where f is
    "0"), x following f; the payload's x far out on every ninth row."""
    rng = np.random.default_rng(7)
    f = rng.choice(3, ROWS, p=[0.5, 0.3, 0.2])
    g = np.where(f == 0, rng.choice(3, ROWS, p=[0.6, 0.39, 0.01]), rng.choice(3, ROWS))
    x = rng.normal(10 + 10 * f, 1.0)
    training = pd.DataFrame({"f": holder(f), "g": holder(g), "x": x})
    payload = training.assign(x=x + np.where(np.arange(ROWS) % 9 == 0, 80, 0),
                              scoring_id=np.arange(ROWS) * 3)
    return training, payload


def _learn(frame, categorical=("f", "g")):
    return DataConstraintMgr().learn_constraints(frame, list(frame.columns),
                                                 categorical_columns=list(categorical),
                                                 progress_bar=False)


def _read_back(constraint_set):
    back = DataConstraintSet()
    back.from_json(json.loads(json.dumps(constraint_set.to_json())))
    return back


def _marks(constraint_set, payload):
    marks = {}
    for cid, constraint in constraint_set.constraints.items():
        result = pd.DataFrame({"scoring_id": payload["scoring_id"], cid: 0})
        info = constraint._check_violations(payload, result)
        marks[cid] = (info, result[cid].tolist())
    return marks


def _as_texts(frame):
    """The categorical columns as the texts of their values: the same categories, held as texts."""
    return frame.assign(**{c: frame[c].map(str, na_action="ignore") for c in ("f", "g")
                           if c in frame})


@pytest.mark.parametrize("name", HOLDERS)
def test_the_set_read_back_marks_as_the_learnt_set(name):
    training, payload = _frames(HOLDERS[name])
    if name in UNSORTED:
        training = training.drop(columns="g")
    learnt = _learn(training, categorical=[c for c in ("f", "g") if c in training])
    marks = _marks(learnt, payload)
    assert _marks(_read_back(learnt), payload) == marks
    # the marks are those of the same categories held as texts, so none are lost on either side
    texts = _learn(_as_texts(training), categorical=[c for c in ("f", "g") if c in training])
    assert marks == _marks(texts, _as_texts(payload))
    kinds = {cid.split(":")[0] for cid, (_, m) in marks.items() if any(m)}
    assert "grouped_shape_rule" in kinds
    assert ("pair_frequency_rule" in kinds) == (name not in UNSORTED | TWO_CATEGORIES)


INSTANTS = [pd.Timestamp(2024, 1, 1 + i, 10, 30) for i in range(3)]
DURATIONS = [pd.Timedelta(hours=i + 1, seconds=30) for i in range(3)]

# Each holder of the same values, by the column dtype the values were learnt in.
TIME_HOLDERS = {
    "datetime64": [
        ("object of Timestamps", _objects(INSTANTS)),
        ("object of numpy.datetime64", _objects([t.to_datetime64() for t in INSTANTS])),
        ("object of numpy.datetime64 in seconds",
         _objects([np.datetime64(t.to_datetime64(), "s") for t in INSTANTS])),
        ("object of datetime.datetime", _objects([t.to_pydatetime() for t in INSTANTS])),
        ("texts", _objects([str(t) for t in INSTANTS])),
    ],
    "timedelta64": [
        ("object of Timedeltas", _objects(DURATIONS)),
        ("object of numpy.timedelta64", _objects([t.to_timedelta64() for t in DURATIONS])),
        ("object of numpy.timedelta64 in seconds",
         _objects([np.timedelta64(int(t.total_seconds()), "s") for t in DURATIONS])),
        ("object of datetime.timedelta", _objects([t.to_pytimedelta() for t in DURATIONS])),
        ("texts", _objects([str(t) for t in DURATIONS])),
    ],
}


@pytest.mark.parametrize("dtype, label, holder", [
    (dtype, label, holder) for dtype, holders in TIME_HOLDERS.items() for label, holder in holders])
def test_an_instant_or_a_duration_is_spelt_alike_in_every_holder(dtype, label, holder):
    values = INSTANTS if dtype == "datetime64" else DURATIONS
    as_dtype = lambda codes: pd.Series([values[c] for c in codes])  # noqa: E731
    training, payload = _frames(as_dtype)
    assert training["f"].dtype == np.dtype(f"{dtype}[ns]")
    learnt = _learn(training)
    expected = _marks(learnt, payload)
    assert any(any(m) for cid, (_, m) in expected.items() if cid.startswith("grouped_shape_rule"))
    held_training, held_payload = _frames(holder)
    # learnt from the holder, the document is the one learnt from the dtype
    assert _read_back(_learn(held_training)).to_json()["constraints"] == \
        _read_back(learnt).to_json()["constraints"]
    for constraint_set in (learnt, _read_back(learnt)):
        assert _marks(constraint_set, held_payload) == expected


@pytest.mark.parametrize("name", ["bytes", "tuples", "Fractions"])
def test_objects_a_document_cannot_hold_are_learnt_as_their_texts(name):
    training, _ = _frames(HOLDERS[name])
    document = json.loads(json.dumps(_learn(training).to_json()))
    assert document == json.loads(json.dumps(_learn(_as_texts(training)).to_json())) | {
        "id": document["id"]}


def test_a_complex_column_is_learnt_as_the_texts_of_its_values():
    training, payload = _frames(HOLDERS["int64"])
    complex_training = training.assign(z=training["f"] + 1j)
    learnt = _learn(complex_training, categorical=("f", "g"))
    document = json.loads(json.dumps(learnt.to_json()))
    column = next(c for c in document["columns"] if c["name"] == "z")
    assert column["dtype"] == "categorical"
    expected = _learn(training.assign(z=(training["f"] + 1j).map(str)), categorical=("f", "g"))
    assert document | {"id": None} == json.loads(json.dumps(expected.to_json())) | {"id": None}
    complex_payload = payload.assign(z=payload["f"] + 1j)
    assert _marks(_read_back(learnt), complex_payload) == _marks(learnt, complex_payload)


@pytest.mark.parametrize("name", ["bytes", "tuples", "Fractions", "complex"])
def test_the_drift_trainer_archives_what_it_learnt(name, tmp_path):
    training, _ = _frames(HOLDERS["int64" if name == "complex" else name])
    if name == "complex":
        training["x"] = training["x"] + 1j
    trainer = DriftTrainer(training.assign(label=np.arange(ROWS) % 2),
                           {"problem_type": "binary", "label_column": "label",
                            "feature_columns": ["f", "g", "x"], "categorical_columns": ["f", "g"]})
    trainer.learn_constraints(progress_bar=False)
    trainer.create_archive(str(tmp_path), "drift.tar.gz")
    with tarfile.open(tmp_path / "drift.tar.gz") as archive:
        stored = json.loads(archive.extractfile("data_drift_constraints.json").read())
    assert stored == json.loads(json.dumps(trainer.constraints.to_json()))
