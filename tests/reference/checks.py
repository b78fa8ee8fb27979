"""The batch kinds' violation checks as plain pandas operations.

Each `*_step` is a kind's own step (`_check_violations`): it gets the payload rows that the base
kept and writes the constraint's mark column of the result frame. `check` adds what the base does
around it (drop the rows that lack a value in the constraint's columns, run the step when a row is
left, make the marks integers), so it reads a whole `check_violations` call."""
import warnings

import pandas as pd

from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
    CategoricalDistributionConstraint)
from quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule import (
    CategoricalNumericRangeConstraint)
from quorvel_tandrel_utils.drift.batch.constraints.pair_frequency_rule import (
    CatCatDistributionConstraint)
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint
from quorvel_tandrel_utils.drift.batch.util.constants import ConstraintName

# The package's own class of each kind, by the name its documents give it.
OWN_KINDS = {
    "frequency_rule": CategoricalDistributionConstraint,
    "span_rule": NumericRangeConstraint,
    "grouped_span_rule": CategoricalNumericRangeConstraint,
    "pair_frequency_rule": CatCatDistributionConstraint,
}

RANGE_BUFFER = 0.05


def widened(min_value, max_value):
    """A range record's limits grown by a twentieth of its width on each side, in float."""
    lower, upper = float(min_value), float(max_value)
    buffer = RANGE_BUFFER * (upper - lower)
    return lower - buffer, upper + buffer


def frequency_step(constraint, payload, result_df):
    """Rows whose value, as text, is none of the learnt categories; rows the payload lacks count
    as unknown."""
    keys = [str(k) for k in constraint.content["frequency_distribution"].keys()]
    marks = ~payload[constraint.columns[0]].astype(str).isin(keys)
    result_df[constraint.id] = marks.reindex(result_df.index, fill_value=True)


def span_step(constraint, payload, result_df, limits=widened):
    """Rows whose value lies outside every widened range; rows the payload lacks are not marked."""
    values = payload[constraint.columns[0]]
    outside = pd.Series(True, index=values.index)
    for record in constraint.content["ranges"]:
        lower, upper = limits(record["min"], record["max"])
        outside &= ~values.between(lower, upper, inclusive="both")
    result_df[constraint.id] = outside.reindex(result_df.index, fill_value=False)


def grouped_span_step(constraint, payload, result_df, limits=widened):
    """Rows whose source text is a learnt category and whose target lies outside every widened
    range of that category, or-ed into the marks the result frame already holds."""
    source, target = constraint.columns
    for key, records in constraint.content["ranges"].items():
        condition = payload[source].astype(str) == key
        for record in records:
            lower, upper = limits(record["min"], record["max"])
            condition = condition & ~payload[target].between(lower, upper, inclusive="both")
        # combined by label: rows the payload lacks keep their value
        condition = condition.reindex(result_df.index, fill_value=False).astype(bool)
        result_df[constraint.id] = result_df[constraint.id].astype(bool) | condition


def pair_frequency_step(constraint, payload, result_df):
    """Rows whose two values, as texts, form a rare pair."""
    source, target = constraint.columns
    pairs = {(s, t) for s, targets in constraint.content["rare_pairs"].items() for t in targets}
    texts = zip(payload[source].astype(str), payload[target].astype(str))
    marks = pd.Series([pair in pairs for pair in texts], index=payload.index, dtype=bool)
    result_df[constraint.id] = marks.reindex(result_df.index, fill_value=False)


STEPS = {
    ConstraintName.FREQUENCY_RULE: frequency_step,
    ConstraintName.SPAN_RULE: span_step,
    ConstraintName.CAT_NUM_RANGE_CONSTRAINT: grouped_span_step,
    ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT: pair_frequency_step,
}


def step_of(constraint):
    return STEPS[constraint.name]


def check(constraint, payload, result_df, step=None):
    """A whole check_violations call: the base's drop of incomplete rows, the kind's step, the
    integer marks. pandas' own warnings (mixed types in astype(str) and the like) are not the
    reading's concern."""
    step = step or step_of(constraint)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kept = payload.dropna(subset=constraint.columns)
        if len(kept):
            step(constraint, kept, result_df)
        result_df[constraint.id] = result_df[constraint.id].astype(int)


def marks(constraint, payload, result_index, **step_options):
    """The marks of one check on a result frame of zeros with the given row labels."""
    result_df = pd.DataFrame({constraint.id: 0}, index=result_index, dtype="int64")
    step = step_of(constraint)
    if step_options:
        def step(c, p, r, _step=step):
            _step(c, p, r, **step_options)
    check(constraint, payload, result_df, step)
    return result_df[constraint.id].tolist()
