"""Every dtype a caller brings is analysed as the same data in a numpy dtype: a frame whose column is
nullable, Arrow-backed, text or categorical gives the co-related attributes, group mappings, bins,
distinct values and outcome counts of the frame with that column in its numpy equivalent, as host
values that a JSON writer takes, and the caller's frame is left as it was."""
import json

import numpy as np
import pandas as pd
import pytest

from reference.dtypes import numpy_equivalent
from service.runtime.indirect_bias.utils.association_finder import CoRelationsUtil
from service.runtime.indirect_bias.utils.group_projection import MappingUtil
from service.runtime.indirect_bias.utils.proxy_audit import IndirectBiasUtil

ROWS = 240
WHOLE = 10 * np.arange(5) + 15
FRACTIONAL = 2.5 * np.arange(5) + 0.25
TEXTS = np.array(["a", "b", "c", "d", "e"], dtype=object)


def with_gaps(values):
    values = list(values)
    return [None if i % 7 == 3 else v for i, v in enumerate(values)]


# Each case makes the column from the levels 0..4 that the protected attribute follows.
COLUMNS = {
    "Int64": lambda level: pd.array(WHOLE[level], dtype="Int64"),
    "Int64 with gaps": lambda level: pd.array(with_gaps(WHOLE[level]), dtype="Int64"),
    "Float64": lambda level: pd.array(FRACTIONAL[level], dtype="Float64"),
    "int64[pyarrow]": lambda level: pd.array(WHOLE[level], dtype="int64[pyarrow]"),
    "double[pyarrow]": lambda level: pd.array(FRACTIONAL[level], dtype="double[pyarrow]"),
    "string": lambda level: pd.array(TEXTS[level], dtype="string"),
    "string[pyarrow]": lambda level: pd.array(TEXTS[level], dtype="string[pyarrow]"),
    "category of texts": lambda level: pd.Categorical(TEXTS[level]),
    "category of numbers": lambda level: pd.Categorical(WHOLE[level]),
    "boolean": lambda level: pd.array(level >= 2, dtype="boolean"),
    "boolean with gaps": lambda level: pd.array(with_gaps(level >= 2), dtype="boolean"),
}


def make_frame(column):
    rng = np.random.default_rng(5)
    level = rng.integers(0, 5, ROWS)
    return pd.DataFrame({
        "sex": np.where(level + rng.integers(0, 2, ROWS) >= 3, "m", "f").astype(object),
        "age": rng.integers(18, 81, ROWS).astype("int64"),
        "hours": np.round(rng.normal(40, 6, ROWS), 1),
        "proxy": column(level),
        "label": rng.integers(0, 2, ROWS).astype("int64"),
    })


def plain(frame):
    out = frame.copy()
    out["proxy"] = numpy_equivalent(frame["proxy"])
    return out


def outcome(call):
    """The result, or the type of the error: the numpy frame's failure is the one expected."""
    try:
        return call()
    except (KeyError, ValueError, TypeError) as error:
        return type(error)


def protected_groups(column):
    """Groups of a protected attribute held in `column`: two value ranges of a numeric column,
    two values of any other."""
    if column.dtype in (np.int64, np.float64):
        low, middle, high = (float(v) for v in column.quantile([0, 0.5, 1]))
        return MappingUtil.get_indirect_majority_minority_for_numerical_attr, [[low, middle]], [
            [middle, high]]
    first, second = column.value_counts().index[:2].tolist()
    return MappingUtil.get_indirect_majority_minority_for_categorical_attr, [first], [second]


# Outcomes by a label column "outcome": favourable a range of labels, unfavourable one label.
INPUTS = {"class_label": "outcome", "favourable_class": [[0.5, 1.0]], "unfavourable_class": [0]}


def outcomes(frame, protected, group, correlations):
    """The outcome counts of a majority group of `protected` stored with `correlations`."""
    configuration = {"parameters": {"features": [{
        "feature": protected,
        "correlated_majority": [{"feature_value": group, "correlations": correlations}]}]}}
    return outcome(lambda: IndirectBiasUtil.compute_correlated_attr_distribution(
        frame, configuration, INPUTS, protected, group, True))


def analyses(frame, groups_of, label=None):
    """The analyses of `frame`, whose outcome counts read `label` (the frame's label column
    when none) as the label column."""
    project, majority, minority = protected_groups(groups_of)
    labelled = frame.assign(outcome=frame["label"] if label is None else label)
    # stored values of the column: its two groups' ranges when numeric, else its values
    numeric = groups_of.dtype in (np.int64, np.float64)
    values = [{"feature_value": v}
              for v in (majority + minority if numeric else groups_of.dropna().unique().tolist())]
    return {
        "co-related with sex": outcome(
            lambda: CoRelationsUtil.find_co_related_attributes(frame, "sex", "label")),
        "co-related with the column": outcome(
            lambda: CoRelationsUtil.find_co_related_attributes(frame, "proxy", "label")),
        "groups of sex": MappingUtil.get_indirect_majority_minority_for_categorical_attr(
            frame, "sex", ["proxy", "age"], ["m"], ["f"]),
        "groups of the column": project(frame, "proxy", ["age", "hours"], majority, minority),
        "bins": MappingUtil.get_numerical_bins(frame, ["proxy", "age"], bins_count=4),
        "distinct values of the column": outcome(
            lambda: IndirectBiasUtil.get_distinct_attribute_values(frame, "proxy")),
        "outcomes per distinct value of the column": outcomes(
            labelled, "sex", "m", [{"feature": "proxy"}]),
        "outcomes per stored value of the column": outcomes(
            labelled, "sex", "m", [{"feature": "proxy", "values": values}]),
        "outcomes of a group of the column": outcomes(
            labelled, "proxy", majority[0], [{"feature": "age"}, {"feature": "sex"}]),
    }


def same(got, expected):
    """Equal, a NaN counting as equal to a NaN (a missing value among the distinct values)."""
    if isinstance(got, dict) and isinstance(expected, dict):
        return got.keys() == expected.keys() and all(same(got[k], expected[k]) for k in got)
    if isinstance(got, (list, tuple)) and isinstance(expected, (list, tuple)):
        return (type(got) is type(expected) and len(got) == len(expected)
                and all(same(g, e) for g, e in zip(got, expected)))
    if isinstance(got, float) and isinstance(expected, float) and got != got:
        return expected != expected
    return got == expected


# The unscaled ages keep the logistic regression from converging in its default iterations: on
# both frames alike, which is all the comparison needs.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("column", COLUMNS.values(), ids=COLUMNS.keys())
def test_a_column_is_analysed_as_its_numpy_equivalent(column):
    frame = make_frame(column)
    before = frame.copy(deep=True)
    reference = plain(frame)
    expected = analyses(reference, reference["proxy"])

    # the outcome counts read a categorical label, whose numpy equivalent is the int64 label
    got = analyses(frame, reference["proxy"], pd.Categorical(frame["label"]))

    assert same(got, expected), (got, expected)
    json.dumps({k: v for k, v in got.items() if not isinstance(v, type)})
    pd.testing.assert_frame_equal(frame, before)
    # The regression frame itself is the numpy frame's.
    pd.testing.assert_frame_equal(CoRelationsUtil.pre_processing_df(frame, "sex", "label")[0],
                                  CoRelationsUtil.pre_processing_df(reference, "sex", "label")[0])
    pd.testing.assert_frame_equal(frame, before)
