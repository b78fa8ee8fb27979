"""Times the violation checks of a learnt service constraint set holding all four kinds on a
generated payload of 1,000,000 rows against the plain route of each check (each
payload value tested one by one through the statistics functions, rows selected by pandas masks),
asserts identical result frames and violation information, and prints the ratios.

The set is learnt through the service manager and read back from its JSON document, as a
monitoring service holds it (category keys then are texts)."""
import json
import time

import numpy as np
import pandas as pd

from service.core.constraints import util
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.pair_frequency_rule import CatCatDistributionConstraint

ROWS = 1_000_000
TRAINING_ROWS = 20_000


def frame(rng, n, drift=0.0):
    colour = rng.choice(["red", "green", "blue", "amber"], n, p=[0.4, 0.3, 0.2, 0.1])
    size = rng.choice([1, 2, 3, 4, 5], n)
    size[(colour == "green") & (size == 4)] = 1  # a pair training never holds
    size[(colour == "blue") & (size == 5)] = 2
    weight = np.where(colour == "red", rng.normal(50, 5, n), rng.normal(80, 6, n))
    score = rng.uniform(0, 10, n)
    data = pd.DataFrame({"colour": colour, "size": size, "weight": weight, "score": score})
    if drift:
        hit = rng.random(n) < drift
        data.loc[hit, "weight"] = rng.normal(120, 30, int(hit.sum()))
        hit = rng.random(n) < drift
        data.loc[hit, "score"] = rng.uniform(-5, 15, int(hit.sum()))
        hit = rng.random(n) < drift
        data.loc[hit, ["colour", "size"]] = ["green", 4]
    return data


# ---------------------------------------------------------------------------------------------
# The plain route of each kind's check


def drop_held(working, held):
    return working.drop(held[held.astype(bool)].index)


def span_check(c, payload, result_df):
    working = payload.copy()
    for record in c.content["ranges"]:
        if len(working) == 0:
            continue
        held = working[c.columns[0]].apply(
            lambda v: not util.is_min_max_outlier(v, col_min=record["min"], col_max=record["max"]))
        working = drop_held(working, held)
    if len(working) == 0:
        return {}
    result_df.loc[result_df["scoring_id"].isin(working["scoring_id"]), c.id] = 1
    pairs = []
    for record in c.content["ranges"]:
        b = util.get_min_max_buffer(record["min"], record["max"])
        pairs.append((util.get_primitive_value(record["min"] - b), util.get_primitive_value(record["max"] + b)))
    return c.get_violation_info("KVXDD9003E", [c.columns[0], pairs])


def shape_check(c, payload, result_df):
    conditions = payload[c.columns[0]].apply(
        lambda v: util.is_distribution_outlier(v, c.content.get("distribution")))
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
    return key


def grouped_check(c, payload, result_df):
    stored = c.content.get("distribution", {})
    found = False
    for key in stored:
        value = comparison_value(key, payload[c.source_column].dtype)
        rows = payload[payload[c.source_column] == value].copy()
        if len(rows) == 0:
            continue
        conditions = rows[c.target_column].apply(lambda v: util.is_distribution_outlier(v, stored[key]))
        if sum(conditions) == 0:
            continue
        outliers = rows.drop(conditions[~conditions.astype(bool)].index)
        result_df.loc[result_df["scoring_id"].isin(outliers["scoring_id"]), c.id] = 1
        found = True
    return c.get_violation_info("KVXDD9004E", c.columns) if found else {}


def pair_check(c, payload, result_df):
    findings = []
    for entry in c.rare_combinations:
        s = entry.get("source_value")
        for t in entry.get("target_values"):
            ids = payload[(payload[c.src_col_name] == s) & (payload[c.trgt_col_name] == t)]["scoring_id"].copy()
            if len(ids):
                result_df.loc[result_df["scoring_id"].isin(ids), c.id] = 1
                findings.append(ids)
    return c.get_violation_info("KVXDD9001E", c.columns) if findings else {}


PLAIN = {"span_rule": span_check, "shape_rule": shape_check,
         "grouped_shape_rule": grouped_check, "pair_frequency_rule": pair_check}


def timed(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    rng = np.random.default_rng(11)
    training = frame(rng, TRAINING_ROWS)
    learnt = DataConstraintMgr().learn_constraints(
        training, list(training.columns), ["colour"], False, enable_two_col_learner=True,
        categorical_unique_threshold=0.8, debug=False, user_overrides=[])
    constraint_set = DataConstraintSet()
    constraint_set.from_json(json.loads(json.dumps(learnt.to_json())))
    names = {c.name.value for c in constraint_set.constraints.values()}
    assert names == set(PLAIN), names

    payload = frame(rng, ROWS, drift=0.002)
    payload["scoring_id"] = [f"s{i}" for i in rng.permutation(ROWS)]
    base = pd.DataFrame({"scoring_id": payload["scoring_id"].copy()})
    for cid in constraint_set.constraints:
        base[cid] = 0
    fast_df, plain_df = base.copy(), base.copy()

    total_fast = total_plain = 0.0
    print(f"{'constraint':<46} {'kind route':>12} {'plain route':>12} {'ratio':>8}  marked rows")
    for cid, c in constraint_set.constraints.items():
        fast, info = timed(lambda: c._check_violations(payload, fast_df), 3)
        plain, expected = timed(lambda: PLAIN[c.name.value](c, payload, plain_df), 1)
        assert info == expected, (cid, info, expected)
        assert fast_df[cid].equals(plain_df[cid]), cid
        total_fast += fast
        total_plain += plain
        print(f"{cid:<46} {fast * 1e3:9.1f} ms {plain * 1e3:9.1f} ms {plain / fast:7.1f}x  "
              f"{int(fast_df[cid].sum())}")
    assert fast_df.equals(plain_df)
    print(f"{'whole set (' + str(len(constraint_set)) + ' constraints)':<46} {total_fast * 1e3:9.1f} ms "
          f"{total_plain * 1e3:9.1f} ms {total_plain / total_fast:7.1f}x")

    # The plain categorical-categorical check scans both columns once per rare pair; the kind's own
    # check scans them once. A constraint as a wide pair of columns yields it: 60 rare pairs.
    payload["region"] = rng.integers(0, 100, ROWS)
    payload["segment"] = np.array([f"seg{i}" for i in range(30)], dtype=object)[rng.integers(0, 30, ROWS)]
    rare = {}
    for region, segment in zip(rng.choice(100, 60), rng.choice(30, 60)):
        rare.setdefault(int(region), set()).add(f"seg{segment}")
    wide = CatCatDistributionConstraint()
    wide.from_json({"name": "pair_frequency_rule", "id": "wide", "kind": "two_column",
                    "columns": ["region", "segment"],
                    "content": {"source_column": "region", "target_column": "segment",
                                "rare_combinations": [{"source_value": k, "target_values": sorted(v)}
                                                      for k, v in sorted(rare.items())]}})
    fast_df = pd.DataFrame({"scoring_id": payload["scoring_id"].copy(), "wide": 0})
    plain_df = fast_df.copy()
    fast, info = timed(lambda: wide._check_violations(payload, fast_df), 3)
    plain, expected = timed(lambda: pair_check(wide, payload, plain_df), 1)
    assert info == expected and fast_df.equals(plain_df)
    pairs = sum(len(v) for v in rare.values())
    print(f"{'pair_frequency_rule, ' + str(pairs) + ' rare pairs':<46} {fast * 1e3:9.1f} ms "
          f"{plain * 1e3:9.1f} ms {plain / fast:7.1f}x  {int(fast_df['wide'].sum())}")


if __name__ == "__main__":
    main()
