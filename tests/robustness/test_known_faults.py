"""Faults that probing the batch path and the service statistics found, each with the sound
behaviour it now has."""
import logging
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.constraints.schema import DriftedTransactionsSchema
from reference.counts import check_payload
from service.core.constraints import util

@pytest.fixture(autouse=True)
def quiet_counts_log():
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


class Counter:
    def __init__(self):
        self.calls = []

    def add(self, counts):
        self.calls.append(counts)


def constraint_set(*records):
    constraints = DataConstraintSet()
    constraints.from_json({"version": "0.02_batch", "constraints": list(records)})
    return constraints


def frequency(columns, distribution, ctr_id="f"):
    return {"name": "frequency_rule", "id": ctr_id, "kind": "single_column", "columns": columns,
            "content": {"frequency_distribution": distribution}}


# ---------------------------------------------------------------------------
# documents read as something else
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("gap", [False, True], ids=["complete", "with-gap"])
def test_columns_given_as_text_fail_as_the_drop_step_does(gap):
    # "cx" read letter by letter names the payload's columns "c" and "x"
    payload = pd.DataFrame({"rid": ["r0", "r1", "r2"], "c": ["a", "b", "z"],
                            "x": [1.0, np.nan if gap else 0.0, 2.0]})
    with pytest.raises(KeyError) as base:
        payload.dropna(subset="cx")
    counter = Counter()
    with pytest.raises(KeyError) as raised:
        DataConstraintMgr.check_violations(0, constraint_set(frequency("cx", {"a": 1})), payload,
                                           counter, "rid")
    assert raised.value.args == base.value.args
    assert counter.calls == []


@pytest.mark.parametrize("distribution", ["ab", ["a", "b"]], ids=["text", "list"])
def test_a_distribution_that_is_not_a_mapping_fails_as_reading_its_keys_does(distribution):
    payload = pd.DataFrame({"rid": ["r0", "r1", "r2", "r3"], "c": ["a", "b", "ab", "z"]})
    with pytest.raises(AttributeError):
        distribution.keys()
    with pytest.raises(AttributeError):
        DataConstraintMgr.check_violations(0, constraint_set(frequency(["c"], distribution)),
                                           payload, Counter(), "rid")


# ---------------------------------------------------------------------------
# payloads and values
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float64[pyarrow]", "int64[pyarrow]", "double[pyarrow]",
                                   "bool[pyarrow]"])
def test_arrow_backed_targets_get_the_marks_of_their_masked_twins(dtype):
    grouped = {"name": "grouped_span_rule", "id": "g", "kind": "two_column", "columns": ["c", "x"],
               "content": {"source_column": "c", "target_column": "x",
                           "ranges": {"a": [{"min": 0.0, "max": 5.0, "count": 1}]}}}
    values = [True, False, True] if dtype.startswith("bool") else [1, 20, 7]
    masked = "boolean" if dtype.startswith("bool") else "Float64"
    marks = {}
    for kind in (masked, dtype):
        payload = pd.DataFrame({"rid": ["r0", "r1", "r2"], "c": ["a", "b", "a"],
                                "x": pd.array(values, dtype=kind)})
        result = DataConstraintMgr.check_violations(0, constraint_set(grouped), payload, Counter(), "rid")
        marks[kind] = result["g"].tolist()
        expected, _ = check_payload(constraint_set(grouped), payload, "rid", [])
        assert marks[kind] == expected["g"].tolist()
    assert marks[dtype] == marks[masked]


@pytest.mark.parametrize(
    "record, repeated",
    [
        (frequency(["city"], {"berlin": 1}), "city"),
        ({"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["amount"],
          "content": {"ranges": [{"min": 0, "max": 10, "count": 1}]}}, "amount"),
        ({"name": "grouped_span_rule", "id": "g", "kind": "two_column", "columns": ["city", "amount"],
          "content": {"source_column": "city", "target_column": "amount",
                      "ranges": {"berlin": [{"min": 0, "max": 10, "count": 1}]}}}, "amount"),
        ({"name": "pair_frequency_rule", "id": "p", "kind": "two_column", "columns": ["city", "amount"],
          "content": {"source_column": "city", "target_column": "amount",
                      "rare_pairs": {"berlin": ["5.0"]}}}, "city"),
    ],
    ids=["frequency", "span", "grouped-span", "pair-frequency"],
)
def test_a_repeated_payload_column_is_refused_by_name(record, repeated):
    payload = pd.DataFrame([["r0", "berlin", 5.0], ["r1", "paris", 50.0]],
                           columns=["rid", "city", "amount"])
    payload.insert(1, repeated, payload[repeated].to_numpy(), allow_duplicates=True)
    with pytest.raises(ValueError, match=re.escape(repeated)):
        DataConstraintMgr.check_violations(0, constraint_set(record), payload, Counter(), "rid")


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: util.get_min_max_buffer(np.int8(-100), np.int8(100)), 10),
        (lambda: util.get_min_max_buffer(np.int16(-20000), np.int16(20000)), 2000),
        (lambda: util.get_min_max_buffer(np.int32(-2**31), np.int32(2**31 - 1)), 214748365),
        (lambda: util.get_min_max_buffer(0, 10**30), 5 * 10**28),
        (lambda: util.is_min_max_outlier(-100, np.int8(-100), np.int8(100)), False),
        (lambda: util.is_min_max_outlier(100, np.int8(-100), np.int8(100)), False),
        (lambda: util.is_min_max_outlier(20000, np.int16(-20000), np.int16(20000)), False),
        (lambda: util.remove_outliers(pd.Series([127, -128, 0], dtype="int8"),
                                      [np.int8(-100), 0, np.int8(100)]).tolist(), [127, -128, 0]),
    ],
    ids=["int8-buffer", "int16-buffer", "int32-buffer", "beyond-int64-buffer", "int8-low-bound",
         "int8-high-bound", "int16-bound", "int8-interquartile"],
)
def test_integer_bounds_are_widened_before_their_spread_is_taken(call, expected):
    result = call()
    if isinstance(expected, (list, bool)):
        assert result == expected
    else:
        assert result == pytest.approx(expected, rel=1e-12)


# ---------------------------------------------------------------------------
# the result frame and the schema
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("taken", ["rid", "ts"])
def test_a_constraint_id_named_like_the_record_columns_is_refused(taken):
    payload = pd.DataFrame({"rid": ["r0", "r1", "r2"], "ts": ["t0", "t1", "t2"],
                            "c": ["a", "b", "z"]})
    counter = Counter()
    with pytest.raises(ValueError, match=re.escape(taken)):
        DataConstraintMgr.check_violations(0, constraint_set(frequency(["c"], {"a": 1}, ctr_id=taken)),
                                           payload, counter, "rid", "ts")
    assert counter.calls == []
    assert payload["rid"].tolist() == ["r0", "r1", "r2"]


@pytest.mark.parametrize("limit, error", [(2.5, TypeError), (True, TypeError), ("5", TypeError)])
def test_generate_refuses_a_limit_that_the_constructor_refuses(limit, error):
    with pytest.raises(error):
        DriftedTransactionsSchema(max_constraints_per_column=limit)
    schema = DriftedTransactionsSchema(max_constraints_per_column=5)
    schema.max_constraints_per_column = limit
    with pytest.raises(error, match="max_constraints_per_column"):
        schema.generate("rid", None, constraint_set(frequency(["c"], {})))
    assert schema.columns == [] and schema.bitmap == {}


def run_isolated(code, timeout=60):
    """Runs code in a child interpreter with its memory capped at 512 MiB and no core file, so that a
    crash or a runaway loop ends the child quickly, not the test run. Under the sanitizer run
    (scripts/sanitize.sh) the child inherits the preloaded runtime, whose shadow memory an address
    space cap would not admit; its allocator is capped instead."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    sanitized = "libasan" in env.get("LD_PRELOAD", "")
    if sanitized:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":soft_rss_limit_mb=512"
    prologue = textwrap.dedent(f"""\
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if not {sanitized}:
            resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
    """)
    return subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=env)


@pytest.mark.parametrize("limit", [0, -3])
def test_generate_refuses_a_limit_below_one_instead_of_looping(limit):
    child = run_isolated(f"""
        from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
        from quorvel_tandrel_utils.drift.batch.constraints.schema import DriftedTransactionsSchema
        cs = DataConstraintSet()
        cs.from_json({{"version": "0.02_batch", "constraints": [
            {{"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["c"],
             "content": {{"frequency_distribution": {{}}}}}}]}})
        schema = DriftedTransactionsSchema(max_constraints_per_column=5)
        schema.max_constraints_per_column = {limit}
        try:
            schema.generate("rid", None, cs)
        except ValueError as error:
            assert "max_constraints_per_column" in str(error), error
            assert schema.columns == [], schema.columns
            print("refused")
    """)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == "refused"


def test_merge_ranges_survives_ranges_changed_by_another_thread():
    # The other thread replaces the bounds while the merge runs; each result bound must be one
    # that some input held at some time (a float of either pattern), and the process must live.
    child = run_isolated("""
        import threading
        from quorvel_tandrel_utils.drift.batch.constraints.interval_set import Range, merge_ranges

        ranges = [Range(bounds=(i * 10.0 + 0.5, i * 10.0 + 1.5), count=1) for i in range(20000)]
        stop = False
        started = threading.Event()

        def mutate():
            k = 0
            started.set()
            while not stop:
                for r in ranges[:10000]:
                    k += 1
                    r.min = -k - 0.25
                    r.max = -k - 0.75

        def held(x, offset, mutated):
            return type(x) is float and ((x >= 0 and (x - offset) % 10 == 0)
                                         or (x < 0 and (-x - mutated) % 1 == 0))

        worker = threading.Thread(target=mutate)
        worker.start()
        started.wait()
        try:
            merged = merge_ranges(ranges, buffer=0.0)
        finally:
            stop = True
            worker.join()
        bad = [(r.min, r.max) for r in merged
               if not held(r.min, 0.5, 0.25) or not held(r.max, 1.5, 0.75)]
        assert not bad, bad[:5]
        print("merged", len(merged))
    """, timeout=120)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    assert child.stdout.startswith("merged")
