"""The checks of the service constraint kinds written value by value, step by step as the kinds
define them: the reference every faster route of a check must agree with, verdict for verdict."""
import types

import numpy as np
import pandas as pd
import pytest

from reference.dtypes import key_text, keys_dtype, numpy_equivalent
from service.core.constraints import grouped_shape_rule, shape_rule, span_rule, util


def _drop_held(frame, held):
    return frame.drop(held[held.astype(bool)].index)


def span_check(c, payload, result_df):
    working = payload.copy()
    working[c.columns[0]] = numpy_equivalent(working[c.columns[0]])
    for record in c.content["ranges"]:
        column = working[c.columns[0]]
        if len(working) == 0:
            continue
        held = column.apply(
            lambda v: not span_rule.is_min_max_outlier(v, col_min=record["min"], col_max=record["max"])
        )
        working = _drop_held(working, held)
    if len(working) == 0:
        return {}
    result_df.loc[result_df["scoring_id"].isin(working["scoring_id"]), c.id] = 1
    pairs = []
    for record in c.content["ranges"]:
        b = util.get_min_max_buffer(record["min"], record["max"])
        pairs.append((util.get_primitive_value(record["min"] - b), util.get_primitive_value(record["max"] + b)))
    return c.get_violation_info("KVXDD9003E", [c.columns[0], pairs])


def shape_check(c, payload, result_df):
    conditions = numpy_equivalent(payload[c.columns[0]]).apply(
        lambda v: shape_rule.is_distribution_outlier(v, c.content.get("distribution"))
    )
    if sum(conditions) == 0:
        return {}
    violating = payload.drop(conditions[~conditions.astype(bool)].index)
    result_df.loc[result_df["scoring_id"].isin(violating["scoring_id"]), c.id] = 1
    return c.get_violation_info("KVXDD9002E", c.columns)


def comparison_value(key, dtype):
    if np.issubdtype(dtype, np.integer):
        if isinstance(key, str):
            try:
                return int(key)
            except ValueError:
                number = float(key)
                return int(number) if number.is_integer() else None
        return int(key)
    if np.issubdtype(dtype, np.number):
        return float(key)
    if isinstance(key, str) and np.issubdtype(dtype, np.bool_):
        return {"true": True, "True": True, "false": False, "False": False}.get(key, key)
    if dtype == object:  # an object column's values and its keys compare as their key texts
        return key_text(key)
    return key


def grouped_check(c, payload, result_df):
    stored = c.content.get("distribution", {})
    if not stored:
        return {}
    source = numpy_equivalent(payload[c.source_column])
    target = numpy_equivalent(payload[c.target_column])
    dtype = keys_dtype(source)
    if dtype == object:
        source = source.map(key_text, na_action="ignore")
    found = False
    for key in stored:
        value = comparison_value(key, dtype)
        rows = payload[source == value].copy()
        if len(rows) == 0:
            continue
        conditions = target[source == value].apply(
            lambda v: grouped_shape_rule.is_distribution_outlier(v, stored[key])
        )
        if sum(conditions) == 0:
            continue
        outliers = rows.drop(conditions[~conditions.astype(bool)].index)
        result_df.loc[result_df["scoring_id"].isin(outliers["scoring_id"]), c.id] = 1
        found = True
    return c.get_violation_info("KVXDD9004E", c.columns) if found else {}


def pair_check(c, payload, result_df):
    findings = []
    columns = None  # read on the first pair, as the check reads them
    for entry in c.rare_combinations:
        s = entry.get("source_value")
        for t in entry.get("target_values"):
            if columns is None:
                columns = (numpy_equivalent(payload[c.src_col_name]),
                           numpy_equivalent(payload[c.trgt_col_name]))
            source, target = columns
            matching = payload[(source == s) & (target == t)]
            ids = matching["scoring_id"].copy()
            if len(ids):
                result_df.loc[result_df["scoring_id"].isin(ids), c.id] = 1
                findings.append(ids)
    return c.get_violation_info("KVXDD9001E", c.columns) if findings else {}


def pair_learn(constraint, source_column, target_column, training_data):
    """The rare combinations as the full source x target table of expected counts gives them."""
    s, t = source_column.name, target_column.name
    n = len(training_data)
    src_counts = source_column.value_counts.sort_index().to_dict()
    trgt_counts = target_column.value_counts.sort_index().to_dict()
    expected = constraint._CatCatDistributionConstraint__get_expected_joint_counts(src_counts, trgt_counts, n)
    frame = pd.DataFrame()
    frame[s] = training_data[s].dropna()
    frame[t] = training_data[t].dropna()
    upper = int(0.02 * n)
    rare = []
    for value, group in frame.groupby(s):
        observed = group[t].value_counts().to_dict()
        kept = [
            target for target, e in expected[value].items()
            if e > 2 and e < upper and observed.get(target, 0) < e
        ]
        if kept:
            rare.append({"source_value": value, "target_values": sorted(kept)})
    return rare


@pytest.fixture
def plain():
    return types.SimpleNamespace(
        span=span_check, shape=shape_check, grouped=grouped_check, pair=pair_check, pair_learn=pair_learn
    )


def run_both(constraint, check, payload, result_df):
    """The kind's own check and the value-by-value one on copies of one result frame."""
    ours = result_df.copy()
    theirs = result_df.copy()
    info = constraint._check_violations(payload, ours)
    expected = check(constraint, payload, theirs)
    return info, expected, ours, theirs


@pytest.fixture
def both():
    return run_both
