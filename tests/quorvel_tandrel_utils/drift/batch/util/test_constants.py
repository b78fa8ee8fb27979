import copy
import enum
import pickle

import pytest

from quorvel_tandrel_utils.drift.batch.util import constants
from quorvel_tandrel_utils.drift.batch.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
    DriftTableColumnType,
)

MODULE_PATH = "quorvel_tandrel_utils.drift.batch.util.constants"

# The values end up in stored constraint ids and drift table schemas, so the
# exact names, values and their declaration order are part of the contract.
EXPECTED_MEMBERS = {
    ColumnType: [
        ("CATEGORICAL", "categorical"),
        ("NUMERIC_DISCRETE", "numeric_discrete"),
        ("NUMERIC_CONTINUOUS", "numeric_continuous"),
    ],
    ConstraintKind: [
        ("SINGLE_COLUMN", "single_column"),
        ("TWO_COLUMN", "two_column"),
    ],
    ConstraintName: [
        ("FREQUENCY_RULE", "frequency_rule"),
        ("SPAN_RULE", "span_rule"),
        ("CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_frequency_rule"),
        ("CAT_NUM_RANGE_CONSTRAINT", "grouped_span_rule"),
    ],
    DriftTableColumnType: [
        ("STRING", "string"),
        ("TIMESTAMP", "timestamp"),
        ("BOOLEAN", "boolean"),
        ("FLOAT", "float"),
    ],
}

ENUMS = list(EXPECTED_MEMBERS)
ALL_MEMBERS = [member for enum_cls in ENUMS for member in enum_cls]


@pytest.mark.parametrize("enum_cls", ENUMS, ids=lambda e: e.__name__)
def test_enum_members_values_and_order(enum_cls):
    assert issubclass(enum_cls, enum.Enum)
    # Plain enums: a member must not compare equal to its bare value text.
    assert not issubclass(enum_cls, str)
    assert [(m.name, m.value) for m in enum_cls] == EXPECTED_MEMBERS[enum_cls]
    assert len(enum_cls.__members__) == len(EXPECTED_MEMBERS[enum_cls])


@pytest.mark.parametrize("enum_cls", ENUMS, ids=lambda e: e.__name__)
def test_values_are_unique_and_not_equal_to_plain_text(enum_cls):
    values = [m.value for m in enum_cls]
    assert len(set(values)) == len(values)
    for member in enum_cls:
        assert member != member.value


@pytest.mark.parametrize("member", ALL_MEMBERS, ids=str)
def test_lookup_by_value_and_name_gives_identical_member(member):
    enum_cls = type(member)
    assert enum_cls(member.value) is member
    assert enum_cls[member.name] is member


@pytest.mark.parametrize("enum_cls", ENUMS, ids=lambda e: e.__name__)
def test_unknown_value_is_rejected(enum_cls):
    with pytest.raises(ValueError):
        enum_cls("no_such_value")
    # Lookup is by value, not by member name.
    with pytest.raises(ValueError):
        enum_cls(next(iter(enum_cls)).name)


@pytest.mark.parametrize("enum_cls", ENUMS, ids=lambda e: e.__name__)
def test_enum_lives_in_its_own_module(enum_cls):
    # Pickling resolves classes through __module__, so it has to be importable.
    assert enum_cls.__module__ == MODULE_PATH
    assert getattr(constants, enum_cls.__name__) is enum_cls


@pytest.mark.parametrize("member", ALL_MEMBERS, ids=str)
def test_members_survive_pickle_and_deepcopy_as_identical_objects(member):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(member, protocol=protocol)) is member
    assert copy.deepcopy(member) is member
    assert copy.copy(member) is member
    # Nested in a container as it would be inside broadcast config objects.
    payload = {"kind": member, "all": list(type(member))}
    restored = pickle.loads(pickle.dumps(payload))
    assert restored["kind"] is member
    assert all(a is b for a, b in zip(restored["all"], type(member)))


def test_numeric_thresholds():
    assert type(constants.CATEGORICAL_UNIQUE_THRESHOLD) is float
    assert constants.CATEGORICAL_UNIQUE_THRESHOLD == 0.8
    assert type(constants.MAX_DISTINCT_CATEGORIES) is int
    assert constants.MAX_DISTINCT_CATEGORIES == 100000
