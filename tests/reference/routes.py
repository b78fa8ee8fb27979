"""The one switch to the reference routes. Each fast route of the package stands in for
Python-visible functions only while they are the ones the package (or jenkspy) defined (a batch
kind's step, the service kinds' value-by-value tests, jenkspy's `jenks_breaks`); replacing each of
them with a wrapper that does the same sends every check through its general route, with the same
results."""
import contextlib
import importlib

BATCH = "quorvel_tandrel_utils.drift.batch.constraints."
SERVICE = "service.core.constraints."

# (module, class or None, name) of one function per fast route.
STOOD_IN = [
    (BATCH + "frequency_rule", "CategoricalDistributionConstraint", "_check_violations"),
    (BATCH + "span_rule", "NumericRangeConstraint", "_check_violations"),
    (BATCH + "grouped_span_rule", "CategoricalNumericRangeConstraint", "_check_violations"),
    (BATCH + "pair_frequency_rule", "CatCatDistributionConstraint", "_check_violations"),
    (SERVICE + "span_rule", None, "is_min_max_outlier"),
    (SERVICE + "shape_rule", None, "is_distribution_outlier"),
    (SERVICE + "grouped_shape_rule", None, "is_distribution_outlier"),
    ("jenkspy", None, "jenks_breaks"),
]


def _same_as(function):
    def call(*args, **kwargs):
        return function(*args, **kwargs)

    return call


@contextlib.contextmanager
def reference_routes():
    """Within the block every check and every natural-breaks call takes its general route."""
    replaced = []
    try:
        for module, cls, name in STOOD_IN:
            owner = importlib.import_module(module)
            if cls is not None:
                owner = getattr(owner, cls)
            stored = getattr(owner, name)
            setattr(owner, name, _same_as(stored))
            replaced.append((owner, name, stored))
        yield
    finally:
        for owner, name, original in reversed(replaced):
            setattr(owner, name, original)
