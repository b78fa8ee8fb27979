import pytest

pytestmark = pytest.mark.spark


def test_local_spark_round_trip(spark):
    """The batch path runs real Spark jobs; this proves the session, a job and toPandas work."""
    df = spark.createDataFrame([(1, "a"), (2, "b"), (2, "b"), (None, "c")], ["n", "s"])
    counts = df.groupBy("s").count().sort("s").toPandas()
    assert counts["s"].tolist() == ["a", "b", "c"]
    assert counts["count"].tolist() == [1, 2, 1]
    summary = df.select("n").summary("count", "min", "max", "1%", "99%").toPandas()
    assert summary["summary"].tolist() == ["count", "min", "max", "1%", "99%"]
