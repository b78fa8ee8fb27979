import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.explainability.entity.constants import (
    ExplanationType,
    InputDataType,
    ProblemType,
)
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)
from quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate import (
    LimeTabularExplainer,
)

LIME = {k: {} for k in ("means", "mins", "maxs", "stds", "feature_values", "feature_frequencies")}


def explainer(problem_type=ProblemType.BINARY, encoding=None, categorical=("colour",),
              counts=None, maxs=None):
    stats = TrainingStats(
        LIME, cat_col_indexes=[2],
        cat_cols_encoding_map={"2": ["green", "red", "blue"]} if encoding is None else encoding,
        categorical_counts=counts or {2: {"red": 5, "blue": 2, "green": 2}},
        maxs={0: 50.0, 1: 9.0} if maxs is None else maxs)
    cfg = ExplainConfig(["age", "size", "colour"], problem_type, stats,
                        categorical_columns=list(categorical))
    return LimeTabularExplainer(cfg)


def rows():
    return pd.DataFrame({
        "extra": [1, 2, 3],
        "colour": ["red", None, "violet"],
        "age": [30.0, np.nan, 70.0],
        "size": [1.0, 2.0, np.nan],
        "prediction": ["yes", "no", "yes"],
        "probability": [[0.2, 0.8], [0.6, 0.4], [0.1, 0.9]],
    })


def prepare(exp, data):
    return exp._LimeTabularExplainer__prepare_data(data_rows=data)


def test_columns_filled_and_coded():
    data = rows()
    before = data.copy()
    exp = explainer()
    df = prepare(exp, data)
    assert list(df.columns) == ["age", "size", "colour", "prediction", "probability"]
    # Missing numbers become the training maximum; a value above it stays.
    assert df["age"].tolist() == [30.0, 50.0, 70.0]
    assert df["size"].tolist() == [1.0, 2.0, 9.0]
    # Missing and unseen categories become the least frequent one (blue: first of the tie),
    # coded among the sorted categories blue, green, red.
    assert df["colour"].tolist() == [2, 0, 0]
    assert df["probability"].tolist() == data["probability"].tolist()
    assert list(exp.cat_col_encoders) == ["colour"]
    assert exp.cat_col_encoders["colour"].classes_.tolist() == ["blue", "green", "red"]
    pd.testing.assert_frame_equal(data, before)


def test_regression_needs_no_probability_column():
    data = rows().drop(columns="probability")
    df = prepare(explainer(ProblemType.REGRESSION), data)
    assert list(df.columns) == ["age", "size", "colour", "prediction"]
    with pytest.raises(KeyError):
        prepare(explainer(), data)


def test_a_number_is_not_the_text_of_a_category():
    data = rows().assign(colour=[1, "1", "1"])
    exp = explainer(encoding={2: ["1", "2"]}, counts={2: {"2": 1, "1": 4}})
    assert prepare(exp, data)["colour"].tolist() == [1, 0, 0]


def test_categories_without_encoding_are_filled_only():
    df = prepare(explainer(encoding={}), rows())
    assert df["colour"].tolist() == ["red", "blue", "blue"]
    assert df["colour"].dtype == object


def test_encoding_of_a_numeric_feature_fills_then_codes():
    exp = explainer(encoding={"1": [1.0, 2.0, 9.0], 2: ["blue", "green", "red"]})
    assert prepare(exp, rows())["size"].tolist() == [0, 1, 2]
    with pytest.raises(ValueError):
        prepare(explainer(encoding={1: [1.0, 2.0]}), rows())


def test_a_numeric_feature_without_a_training_maximum_keeps_its_missing_values():
    df = prepare(explainer(maxs={1: 9.0}), rows())
    assert df["age"].tolist()[0::2] == [30.0, 70.0] and np.isnan(df["age"][1])


def test_an_empty_frame_prepares_to_an_empty_frame():
    df = prepare(explainer(), rows().iloc[:0])
    assert len(df) == 0 and list(df.columns)[:3] == ["age", "size", "colour"]


@pytest.mark.parametrize("stats, error", [
    (dict(counts={2: {}}), ValueError),
    (dict(encoding={7: ["a"]}), IndexError),
    (dict(encoding={-1: ["a"]}), IndexError),
])
def test_unusable_statistics_fail_the_preparation(stats, error):
    with pytest.raises(error):
        prepare(explainer(**stats), rows())


def test_encoders_are_rebuilt_per_call():
    exp = explainer()
    prepare(exp, rows())
    first = exp.cat_col_encoders["colour"]
    prepare(exp, rows())
    assert exp.cat_col_encoders["colour"] is not first


@pytest.mark.parametrize("input_type, types, valid", [
    (InputDataType.STRUCTURED, [ExplanationType.LIME], True),
    (InputDataType.UNSTRUCTURED_TEXT, [ExplanationType.LIME], False),
    (InputDataType.STRUCTURED, [], False),
])
def test_is_valid(input_type, types, valid):
    exp = explainer()
    exp.config.input_data_type = input_type
    exp.config.explanation_types = types
    assert exp.is_valid() is valid


def test_is_valid_compares_the_input_type_by_identity():
    exp = explainer()
    exp.config.input_data_type = "structured"
    assert exp.is_valid() is False


def test_construction_sets_fresh_bookkeeping_and_keeps_the_config():
    a, b = explainer(), explainer()
    assert a.possible_predictions == [] and a.label_map == {}
    assert a.label_map is not b.label_map
    cfg = a.config
    assert LimeTabularExplainer(cfg).config is cfg
    assert LimeTabularExplainer.__doc__ == "Class to compute lime explanation for structured data."
