import enum

import pytest

from service.core.constraints import constants
from service.core.constraints.constants import (
    RANGE_BUFFER_CONSTANT,
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from quorvel_tandrel_utils.drift.batch.util import constants as batch_constants


def test_module_binds_exactly_its_vocabulary_in_order():
    public = [n for n in vars(constants) if not n.startswith("__")]
    assert public == ["Enum", "RANGE_BUFFER_CONSTANT", "ConstraintKind", "ColumnType", "ConstraintName"]
    assert constants.Enum is enum.Enum


def test_range_buffer_is_a_fraction_not_a_percentage():
    assert type(RANGE_BUFFER_CONSTANT) is float
    assert RANGE_BUFFER_CONSTANT == 0.05


@pytest.mark.parametrize(
    "cls, members",
    [
        (ConstraintKind, [("SINGLE_COLUMN", "single_column"), ("TWO_COLUMN", "two_column")]),
        (
            ColumnType,
            [
                ("NUMERIC_DISCRETE", "numeric_discrete"),
                ("NUMERIC_CONTINUOUS", "numeric_continuous"),
                ("CATEGORICAL", "categorical"),
            ],
        ),
        (
            ConstraintName,
            [
                ("SHAPE_RULE", "shape_rule"),
                ("SPAN_RULE", "span_rule"),
                ("FREQUENCY_RULE", "frequency_rule"),
                # documents store these under names that differ from the member names
                ("CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_frequency_rule"),
                ("CAT_NUM_DISTRIBUTION_CONSTRAINT", "grouped_shape_rule"),
                ("CAT_NUM_RANGE_CONSTRAINT", "grouped_span_rule"),
            ],
        ),
    ],
)
def test_enumeration_members_in_declaration_order(cls, members):
    assert cls.__bases__ == (enum.Enum,)
    assert [(m.name, m.value) for m in cls] == members
    # no aliases: every declared name is its own member
    assert list(cls.__members__) == [name for name, _ in members]
    for name, value in members:
        member = cls[name]
        assert type(member.value) is str
        assert cls(value) is member
        assert getattr(cls, name) is member
        assert member == getattr(cls, name)


def test_members_do_not_compare_equal_to_their_text():
    # callers that need the text must pass `.value`
    assert ConstraintKind.SINGLE_COLUMN != "single_column"
    assert ConstraintKind.SINGLE_COLUMN.value == "single_column"


@pytest.mark.parametrize("bad", ["SPAN_RULE", "Span_Rule", "missing", None])
def test_lookup_by_unknown_value_raises(bad):
    with pytest.raises(ValueError):
        ConstraintName(bad)


def test_service_enumerations_are_not_the_batch_ones():
    for name in ("ConstraintKind", "ColumnType", "ConstraintName"):
        assert getattr(constants, name) is not getattr(batch_constants, name)
    assert ConstraintName.SPAN_RULE != batch_constants.ConstraintName.SPAN_RULE
    assert "SHAPE_RULE" not in batch_constants.ConstraintName.__members__
