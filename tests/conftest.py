import os
import sys

import pytest

# Seconds a Spark test may take: the first one starts the local session, and a Spark job on a
# loaded machine runs for a while. Every other test keeps the default limit of pyproject.toml.
SPARK_TIMEOUT = 900


def pytest_collection_modifyitems(items):
    for item in items:
        spark = item.get_closest_marker("spark") or "spark" in getattr(item, "fixturenames", ())
        if spark and item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(SPARK_TIMEOUT))


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run: two cores, two shuffle partitions, no UI."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("quorvel-tandrel-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture
def reference_routes():
    """Enter it (`with reference_routes():`) to send every check and natural-breaks call through
    its general route."""
    from reference.routes import reference_routes as switch

    return switch
