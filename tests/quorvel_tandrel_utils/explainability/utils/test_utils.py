import pytest

from quorvel_tandrel_utils.explainability.utils.attribute_reader import FeatureObjectParserUtil
from quorvel_tandrel_utils.explainability.utils.figure_tools import NumberUtil


def test_normalised_weights_keep_order_and_share_the_total():
    entries = NumberUtil.normalize_feature_weights([("b", -0.3), ("a", 0.1)])
    assert entries == [("b", -0.3, pytest.approx(-0.75)), ("a", 0.1, pytest.approx(0.25))]
    assert NumberUtil.normalize_feature_weights([("a", 0.0)]) == [("a", 0.0, 0.0)]
    assert NumberUtil.normalize_feature_weights([]) == []


@pytest.mark.parametrize("label, categorical, discretised, expected", [
    ("city=NY", True, True, {"feature_name": "city", "feature_value": "NY"}),
    ("city = New York", True, False, {"feature_name": "city", "feature_value": "New York"}),
    ("age <= 30.00", False, True,
     {"feature_name": "age", "feature_range": {"min": None, "min_inclusive": False, "max": 30.0,
                                               "max_inclusive": True}}),
    ("-1.50 < mean area <= 2.00", False, True,
     {"feature_name": "mean area", "feature_range": {"min": -1.5, "min_inclusive": False,
                                                     "max": 2.0, "max_inclusive": True}}),
    ("age > 40.00", False, True,
     {"feature_name": "age", "feature_range": {"min": 40.0, "min_inclusive": False, "max": None,
                                               "max_inclusive": False}}),
    ("age", False, False, {"feature_name": "age"}),
])
def test_feature_object_from_limes_label(label, categorical, discretised, expected):
    feature = FeatureObjectParserUtil.get_feature_object(
        weighted_feature=(label, -0.2, -0.5), is_categorical=categorical,
        discretize_continuous=discretised)
    assert feature == dict(expected, weight=-0.2, importance=-0.5)
