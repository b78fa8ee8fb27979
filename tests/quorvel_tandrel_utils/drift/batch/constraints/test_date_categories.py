"""Categorical columns of dates and timestamps learnt on Spark: the learnt keys are the texts that
a payload holding the same values shows, so that payload is not marked (a key stored as
"2020-01-01T00:00:00" for the payload's "2020-01-01 00:00:00" would mark every row)."""
import datetime
import json
import logging

import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from reference.counts import check_payload

DAYS = [datetime.date(2020, 1, 1), datetime.date(2020, 2, 29), datetime.date(1999, 12, 31)]
STAMPS = [datetime.datetime(2020, 1, 1), datetime.datetime(2020, 1, 1, 12, 30),
          datetime.datetime(2021, 6, 30, 23, 59, 59)]


class Counter:
    def add(self, counts):
        self.counts = counts


@pytest.fixture(scope="module")
def learnt(spark):
    # Spark hands timestamps to pandas in the session's zone; UTC keeps the texts fixed.
    zone = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", "UTC")
    try:
        rows = [(DAYS[i % 3], STAMPS[i % 3], i % 2) for i in range(60)]
        training = spark.createDataFrame(rows, "day date, stamp timestamp, flag int")
        constraint_set = DataConstraintMgr.learn_constraints(
            training, ["day", "stamp", "flag"], ["day", "stamp", "flag"], lambda *a, **k: None,
            enable_two_col_learner=False)
    finally:
        spark.conf.set("spark.sql.session.timeZone", zone)
    # as stored and read back
    document = json.loads(json.dumps(constraint_set.to_json()))
    restored = DataConstraintSet()
    restored.from_json(document)
    return restored


def keys_of(constraint_set, column):
    (constraint,) = constraint_set.get_constraints_for_column(column).values()
    return set(constraint.content["frequency_distribution"])


@pytest.mark.spark
def test_learnt_keys_are_the_payload_texts_of_the_values(learnt):
    assert keys_of(learnt, "day") == {"2020-01-01", "2020-02-29", "1999-12-31"}
    assert keys_of(learnt, "stamp") == {
        "2020-01-01 00:00:00", "2020-01-01 12:30:00", "2021-06-30 23:59:59"}


@pytest.mark.spark
@pytest.mark.parametrize(
    "day_column, stamp_column",
    [
        # what toPandas and most readers give: date objects and datetime64 values
        (lambda: pd.Series(DAYS * 2, dtype=object), lambda: pd.Series(STAMPS * 2, dtype="datetime64[ns]")),
        # the same values as objects, and timestamps at another resolution
        (lambda: pd.Series(DAYS * 2, dtype=object),
         lambda: pd.Series([pd.Timestamp(s) for s in STAMPS * 2], dtype=object)),
        (lambda: pd.Series(DAYS * 2, dtype=object), lambda: pd.Series(STAMPS * 2, dtype="datetime64[s]")),
    ],
    ids=["datetime64-ns", "timestamp-objects", "datetime64-s"],
)
def test_a_payload_of_the_learnt_values_is_not_marked(learnt, day_column, stamp_column):
    payload = pd.DataFrame({
        "rid": [f"r{i}" for i in range(6)],
        "day": day_column(),
        "stamp": stamp_column(),
        "flag": [0, 1] * 3,
    })
    counter = Counter()
    logging.disable(logging.CRITICAL)
    try:
        result = DataConstraintMgr.check_violations(0, learnt, payload, counter, "rid",
                                                    feature_columns=["day", "stamp"])
    finally:
        logging.disable(logging.NOTSET)
    plain, plain_counts = check_payload(learnt, payload, "rid", ["day", "stamp"])
    pd.testing.assert_frame_equal(result, plain)
    assert counter.counts == plain_counts
    assert counter.counts["data_drift"]["count"] == 0


@pytest.mark.spark
def test_unseen_dates_and_times_are_marked(learnt):
    payload = pd.DataFrame({
        "rid": ["seen", "other-day", "other-second", "missing"],
        "day": pd.Series([DAYS[0], datetime.date(2020, 1, 2), DAYS[1], None], dtype=object),
        "stamp": pd.Series([STAMPS[0], STAMPS[0], datetime.datetime(2020, 1, 1, 12, 30, 1), None],
                           dtype="datetime64[ns]"),
        "flag": [0, 0, 1, 1],
    })
    logging.disable(logging.CRITICAL)
    try:
        result = DataConstraintMgr.check_violations(0, learnt, payload, Counter(), "rid")
    finally:
        logging.disable(logging.NOTSET)
    (day_id,) = learnt.get_constraints_for_column("day")
    (stamp_id,) = learnt.get_constraints_for_column("stamp")
    # a missing value is not a learnt category either
    assert result[day_id].tolist() == [0, 1, 0, 1]
    assert result[stamp_id].tolist() == [0, 0, 1, 1]
