import datetime
import logging
import math
import re
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from tabulate import tabulate

from quorvel_tandrel_utils.drift.batch.constraints import learner
from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.util.constants import ColumnType, ConstraintName

LOGGER = "quorvel_tandrel_utils.drift.batch.constraints.learner"
CAT = ColumnType.CATEGORICAL
DISC = ColumnType.NUMERIC_DISCRETE
CONT = ColumnType.NUMERIC_CONTINUOUS
INF = float("inf")

# The host's text of a float: always a decimal point or an exponent.
FLOAT = r"(?:\d+\.\d+(?:e[-+]\d+)?|\d+e[-+]\d+)"
COL_HEADER = "(#/total) : Column,Constraint,Time(ms)"
PAIR_HEADER = "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"
STATS = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max"]
DERIVED = ["width", "iqr", "bin_width", "bins", "expected"]
SKIP_HINT = " Try to reduce the number of unique values in the column or "


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def timed(prefix):
    """A per-item log line: fixed text, then an elapsed time in milliseconds."""
    return re.compile(re.escape(prefix) + FLOAT)


def messages(caplog):
    records = [r for r in caplog.records if r.name == LOGGER]
    assert all(r.levelno == logging.INFO for r in records)
    return [r.getMessage() for r in records]


def assert_lines(actual, expected):
    assert len(actual) == len(expected), actual
    for line, want in zip(actual, expected):
        if isinstance(want, re.Pattern):
            assert want.fullmatch(line), (line, want.pattern)
        else:
            assert line == want


class Progress:
    """Records every progress call as (positional args, keyword args)."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    @property
    def statuses(self):
        assert all(not a and list(k) == ["status"] for a, k in self.calls), self.calls
        return [k["status"] for _, k in self.calls]


def column(name, dtype=CONT, sparse=False, skip=False, distinct=2, splits=(), tails=False):
    col = DataColumn(name, dtype)
    col.sparse = sparse
    col.skip_learning = skip
    col.approx_count_distinct = distinct
    col.splits = list(splits)
    col.is_tails_discarded = tails
    return col


def ctrset(*cols):
    cs = DataConstraintSet()
    for col in cols:
        cs.add_cl(col)
    return cs


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


# ---------------------------------------------------------------------------
# module
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [n for n in vars(learner) if not n.startswith("__")]
    assert names == [
        "logging", "time", "product", "Union", "np", "pd",
        "CatCatDistributionConstraint", "CategoricalDistributionConstraint",
        "CategoricalNumericRangeConstraint", "DataColumn", "DataConstraintSet",
        "NumericRangeConstraint", "ColumnType", "ConstraintKind",
        "check_user_override", "get_max_bins_for_column", "get_tail_thresholds",
        "logger", "DataConstraintLearner", "ColStatsComputer", "SingleColCtrLearner",
        "TwoColCtrLearner",
    ]
    assert learner.logger.name == LOGGER
    assert learner.DataConstraintLearner.__bases__ == (object,)
    assert learner.DataConstraintLearner.__doc__ is None
    docs = {
        learner.ColStatsComputer: "Class to compute column information from training data",
        learner.SingleColCtrLearner: "Class to learn single column constraints from training data",
        learner.TwoColCtrLearner: "Class to learn two column constraints from training data",
    }
    for cls, doc in docs.items():
        assert cls.__bases__ == (learner.DataConstraintLearner,)
        assert cls.__doc__ == doc


def test_loading_imports_neither_spark_nor_tabulate():
    # Spark and tabulate are only needed by the operations that use them.
    code = (
        "import sys\n"
        "import quorvel_tandrel_utils.drift.batch.constraints.learner\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('pyspark', 'tabulate')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------------------
# base learner: construction
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "features, categorical, sorted_cats, numerical",
    [
        (["income", "age", "city"], ["city"], ["city"], ["age", "income"]),
        # a categorical name outside the features is kept but changes nothing
        (["b", "a"], ["zz", "a"], ["a", "zz"], ["b"]),
        # repeated feature names stay repeated
        (["b", "a", "b"], [], [], ["a", "b", "b"]),
        (["y", "x"], ["x", "y"], ["x", "y"], []),
    ],
)
def test_constructor_sorts_and_derives_numerical_columns(log, features, categorical, sorted_cats,
                                                         numerical):
    frame, callback = object(), Progress()
    given_features, given_cats = list(features), list(categorical)
    lr = learner.DataConstraintLearner(frame, given_features, given_cats, callback)
    assert lr.training_data is frame
    assert lr.callback is callback
    assert lr.feature_columns == sorted(features)
    assert lr.categorical_columns == sorted_cats
    assert lr.numerical_columns == numerical
    # the caller's lists are neither kept nor reordered
    assert lr.feature_columns is not given_features and given_features == features
    assert lr.categorical_columns is not given_cats and given_cats == categorical
    assert messages(log) == [f"******** Numerical Columns [{len(numerical)}]: {numerical} ********"]
    assert callback.calls == []


class ListChild(list):
    pass


STAGE_BUILDERS = {
    "DataConstraintLearner": lambda f, c: learner.DataConstraintLearner(None, f, c, None),
    "ColStatsComputer": lambda f, c: learner.ColStatsComputer(None, None, None, f, c, None),
    "SingleColCtrLearner": lambda f, c: learner.SingleColCtrLearner(None, None, f, c, None),
    "TwoColCtrLearner": lambda f, c: learner.TwoColCtrLearner(None, None, f, c, None),
}


@pytest.mark.parametrize("builder", list(STAGE_BUILDERS))
@pytest.mark.parametrize(
    "which, bad, type_name",
    [
        ("feature_columns", ("a",), "tuple"),
        ("categorical_columns", ListChild(["a"]), "ListChild"),
        ("feature_columns", "a", "str"),
    ],
)
def test_column_lists_must_be_exactly_lists(builder, which, bad, type_name):
    args = {"feature_columns": ["a"], "categorical_columns": []}
    args[which] = bad
    with pytest.raises(TypeError) as err:
        STAGE_BUILDERS[builder](args["feature_columns"], args["categorical_columns"])
    assert str(err.value) == (
        f"Argument '{which}' has incorrect type (expected list, got {type_name})"
    )


@pytest.mark.parametrize("builder", ["ColStatsComputer", "SingleColCtrLearner", "TwoColCtrLearner"])
def test_stage_constructors_keep_their_arguments_as_given(builder):
    features, cats = ["b", "a"], None
    stage = STAGE_BUILDERS[builder](features, cats)
    assert stage.feature_columns is features
    assert stage.categorical_columns is None
    # the stages never run the base constructor
    assert not hasattr(stage, "numerical_columns")


def test_base_constructor_with_none_fails_when_sorting():
    with pytest.raises(TypeError):
        learner.DataConstraintLearner(None, None, [], None)


# ---------------------------------------------------------------------------
# summary statistics frame (prepared Spark answer)
# ---------------------------------------------------------------------------


class SummaryFrame:
    """Answers select(...).summary(...).toPandas() with a prepared table of text cells."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def select(self, *args):
        self.calls.append(("select", args))
        return self

    def summary(self, *args):
        self.calls.append(("summary", args))
        return self

    def toPandas(self):
        return self.table.copy()


def spark_table(labels, **columns):
    table = {"summary": labels}
    for name, values in columns.items():
        table[name] = [None if v is None else str(v) for v in values]
    return pd.DataFrame(table)


SUMMARY_LABELS = STATS + ["low-tail", "high-tail"]
#      count mean stddev min  25%  50%  75%  max  low  high
SUMMARY_COLUMNS = {
    # the worked example
    "a": [27, 12, 2, 10, 10, 12, 14.5, 14.5, 10, 14.5],
    # quartiles equal, min and max apart
    "b": [8, 5, 1, 0, 5, 5, 5, 9, 0, 9],
    # constant column
    "c": [8, 3, 0, 3, 3, 3, 3, 3, 3, 3],
    # "expected" lands exactly on 2.5 and on 3.5 (values picked for exact binary arithmetic)
    "d": [8, 0.5, 1, 0, 0, 0.5, 9.375, 1, 0, 1],
    "e": [8, 0.5, 1, 0, 0, 0.5, 13.125, 1, 0, 1],
    # no non-null value: Spark fills only the count
    "f": [0] + [None] * 9,
}


@pytest.fixture
def summary_learner(monkeypatch, log):
    tails = []

    def fake_tails(threshold):
        tails.append(threshold)
        return ["low-tail", "high-tail"]

    monkeypatch.setattr(learner, "get_tail_thresholds", fake_tails)
    frame = SummaryFrame(spark_table(SUMMARY_LABELS, **SUMMARY_COLUMNS))
    lr = learner.DataConstraintLearner(frame, ["f", "d", "city", "a", "e", "c", "b"], ["city"],
                                       Progress())
    log.clear()
    return lr, frame, tails


def test_summary_frame_rows_formulas_and_logs(summary_learner, log):
    lr, frame, tails = summary_learner
    result = lr._DataConstraintLearner__compute_summary_df(1)

    numerical = ["a", "b", "c", "d", "e", "f"]
    assert tails == [1.0] and type(tails[0]) is float
    assert frame.calls == [
        ("select", (numerical,)),
        ("summary", (SUMMARY_LABELS,)),
    ]
    assert list(result.columns) == numerical
    assert list(result.index) == SUMMARY_LABELS + DERIVED
    assert result.index.name == "summary"
    assert (result.dtypes == np.float64).all()

    a = result["a"]
    assert a["count"] == 27.0 and a["low-tail"] == 10.0 and a["high-tail"] == 14.5
    assert a["width"] == 4.5 and a["iqr"] == 4.5
    assert a["bin_width"] == pytest.approx(1.0, rel=1e-12)
    assert a["bins"] == pytest.approx(4.5, rel=1e-12)
    assert a["expected"] == 1.0

    b = result["b"]
    assert (b["iqr"], b["bin_width"], b["bins"], b["expected"]) == (0.0, 0.0, INF, 0.0)

    c = result["c"]
    assert (c["width"], c["iqr"], c["bin_width"]) == (0.0, 0.0, 0.0)
    assert math.isnan(c["bins"]) and math.isnan(c["expected"])

    # rounding of "expected" is to the even neighbour
    assert result.loc["expected", ["d", "e"]].tolist() == [2.0, 4.0]
    assert result.loc["bins", "d"] == 0.32

    f = result["f"]
    assert f["count"] == 0.0
    assert f.drop("count").isna().all()

    assert messages(log) == [
        "\n" + tabulate(result.loc[:"bin_width"], headers=numerical),
        "\n" + tabulate(result, headers=numerical),
    ]


def test_summary_frame_without_numerical_columns_touches_nothing(monkeypatch, log):
    monkeypatch.setitem(sys.modules, "tabulate", None)
    monkeypatch.setattr(learner, "get_tail_thresholds",
                        lambda t: pytest.fail("tail labels asked for"))

    class NoFrame:
        def __getattr__(self, name):
            pytest.fail(f"training frame used: {name}")

    lr = learner.DataConstraintLearner(NoFrame(), ["x"], ["x"], Progress())
    log.clear()
    result = lr._DataConstraintLearner__compute_summary_df(0.01)
    assert isinstance(result, pd.DataFrame)
    assert result.shape == (0, 0) and result.index.name is None
    assert messages(log) == []


def test_summary_frame_threshold_must_be_a_number(summary_learner):
    lr, frame, tails = summary_learner
    with pytest.raises(TypeError):
        lr._DataConstraintLearner__compute_summary_df("0.01")
    assert frame.calls == [] and tails == []


# ---------------------------------------------------------------------------
# column statistics stage (the distinct-count job answered by a fake frame)
# ---------------------------------------------------------------------------


class CountExpr:
    """What approx_count_distinct(name).alias(alias) yields."""

    def __init__(self, column):
        self.column = column
        self.alias_name = None

    def alias(self, name):
        self.alias_name = name
        return self


class DistinctFrame:
    """Answers the distinct-count select with one int64 row, as toPandas does."""

    def __init__(self, counts):
        self.counts = counts
        self.selects = []

    def select(self, *exprs):
        if len(exprs) == 1 and isinstance(exprs[0], (list, tuple)):
            exprs = tuple(exprs[0])
        self.selects.append([(e.column, e.alias_name) for e in exprs])
        row = {e.alias_name: [self.counts[e.column]] for e in exprs}
        return SimpleNamespace(toPandas=lambda: pd.DataFrame(row).astype("int64"))


@pytest.fixture
def stats_env(monkeypatch, log):
    import pyspark.sql.functions

    monkeypatch.setattr(pyspark.sql.functions, "approx_count_distinct", CountExpr)
    env = SimpleNamespace(stats_calls=[], bins_calls=[])

    class RecordingColumn(DataColumn):
        def compute_stats(self, *args, **kwargs):
            env.stats_calls.append((self.name, args, kwargs))

    def fake_bins(*args, **kwargs):
        env.bins_calls.append((args, kwargs))
        return f"bins-of-{args[0]}"

    monkeypatch.setattr(learner, "DataColumn", RecordingColumn)
    monkeypatch.setattr(learner, "get_max_bins_for_column", fake_bins)

    def run(features, cats, counts, total_rows, threshold=0.8, max_distinct=100000,
            modifier=0.01, tail=0.01):
        env.frame = DistinctFrame(counts)
        env.progress = Progress()
        env.set = DataConstraintSet()
        numeric = [n for n in features if n not in cats]
        env.summary = pd.DataFrame(
            {n: [float(total_rows), 1.5] for n in numeric},
            index=pd.Index(["count", "mean"], name="summary"),
        )
        stage = learner.ColStatsComputer(env.set, env.frame, env.summary, features, cats,
                                         env.progress)
        return stage.compute_stats(total_rows, threshold, max_distinct, modifier, tail)

    env.run = run
    return env


def test_column_stats_types_columns_and_hands_over(stats_env, log):
    env = stats_env
    modifier = {"price": 0.5}
    # the stage keeps the caller's column order
    features = ["rooms", "city", "price"]
    assert env.run(features, ["city"], {"city": 3, "rooms": 50, "price": 51}, 1000,
                   modifier=modifier, tail=0) is None

    assert env.frame.selects == [[("rooms", "rooms"), ("city", "city"), ("price", "price")]]
    assert list(env.set.columns) == features
    cols = env.set.columns
    assert [cols[n].dtype for n in features] == [DISC, CAT, CONT]
    assert cols["city"].summary is None
    for name in ("rooms", "price"):
        pd.testing.assert_series_equal(cols[name].summary, env.summary[name])
    assert [cols[n].approx_count_distinct for n in features] == [50, 3, 51]
    assert not any(cols[n].skip_learning for n in features)

    counts = {"rooms": 50, "city": 3, "price": 51}
    assert [a for a, _ in env.bins_calls] == [(n, counts, modifier) for n in features]
    assert all(k == {} for _, k in env.bins_calls)
    assert all(type(v) is int for v in env.bins_calls[0][0][1].values())
    assert env.bins_calls[0][0][2] is modifier

    assert [(n, a[0], a[1:], k) for n, a, k in env.stats_calls] == [
        (n, env.frame, (1000, f"bins-of-{n}", 0.0), {}) for n in features
    ]
    assert all(type(a[3]) is float for _, a, _ in env.stats_calls)

    assert env.progress.calls == [
        (("Computing stats for column: rooms",), {}),
        (("Computing stats for column: city",), {}),
        (("Computing stats for column: price",), {}),
        ((), {"status": "Data Drift: Column Stats calculated."}),
    ]
    assert messages(log) == [
        "[SPARK-OP] Calculating approx distinct count in feature columns.",
        "[SPARK-OP] Calculated approx distinct count in feature columns. "
        "{'rooms': 50, 'city': 3, 'price': 51}",
    ]


@pytest.mark.parametrize(
    "total_rows, distinct, dtype, stored",
    [
        (1000, 50, DISC, 50),
        (1000, 51, CONT, 51),
        (1000, 0, DISC, 1),  # only nulls
        (1, 0, DISC, 1),
        (1, 1, CONT, 1),
        (2, 5, DISC, 5),
        (2, 6, CONT, 6),
        (100, 35, DISC, 35),
        (100, 36, CONT, 36),
        (1_000_000, 100, DISC, 100),
        (1_000_000, 101, CONT, 101),
    ],
)
def test_discrete_limit_follows_rounded_log2_of_rows(stats_env, log, total_rows, distinct, dtype,
                                                     stored):
    env = stats_env
    # a high threshold keeps the unique-value rules out of the way
    env.run(["n"], [], {"n": distinct}, total_rows, threshold=0.999999, max_distinct=10**9)
    col = env.set.columns["n"]
    assert col.dtype == dtype
    assert col.approx_count_distinct == stored
    # a single feature column still gives a one-entry dictionary of plain ints
    (args, _), = env.bins_calls
    assert args[1] == {"n": distinct} and type(args[1]["n"]) is int
    assert f"[SPARK-OP] Calculated approx distinct count in feature columns. {{'n': {distinct}}}" \
        in messages(log)


def ratio_reason(distinct, rows, threshold):
    return (f"The number of unique values[{distinct}] is too high for total count [{rows}]."
            + SKIP_HINT + f"increase the categorical_unique_threshold [{threshold}].")


def count_reason(distinct, limit):
    return (f"The number of unique values[{distinct}] is too high." + SKIP_HINT
            + f"increase the max_distinct_categories [{limit}].")


@pytest.mark.parametrize(
    "cats, distinct, rows, max_distinct, reason",
    [
        (["u"], 900, 1000, 100000, ratio_reason(900, 1000, 0.8)),
        (["u"], 800, 1000, 100000, None),  # ratio equal to the threshold
        (["u"], 150000, 1_000_000, 100000, count_reason(150000, 100000)),
        (["u"], 100000, 1_000_000, 100000, None),
        # discrete columns fall under both rules too
        ([], 2, 2, 100000, ratio_reason(2, 2, 0.8)),
        ([], 4, 1000, 3, count_reason(4, 3)),
        # a continuous column is never tested, whatever its count
        ([], 999, 1000, 5, None),
    ],
)
def test_unique_value_rules(stats_env, log, cats, distinct, rows, max_distinct, reason):
    env = stats_env
    env.run(["u"], cats, {"u": distinct}, rows, threshold=0.8, max_distinct=max_distinct)
    col = env.set.columns["u"]
    assert col.skip_learning is (reason is not None)
    assert col.skip_learning_reason == reason
    skip_lines = [m for m in messages(log) if m.startswith("u: ")]
    assert skip_lines == ([] if reason is None else [f"u: {reason}"])
    # a skipped column still gets its progress call, bin limit, statistics and place in the set
    assert env.progress.calls[0] == (("Computing stats for column: u",), {})
    assert len(env.bins_calls) == 1 and len(env.stats_calls) == 1


@pytest.mark.parametrize(
    "threshold, max_distinct, message",
    [
        (1, 10, "categorical_unique_threshold must be between 0 and 1"),
        (0, 10, "categorical_unique_threshold must be between 0 and 1"),
        (-0.5, 10, "categorical_unique_threshold must be between 0 and 1"),
        (0.8, 0, "max_distinct_categories must be greater than 0"),
        (1.5, -1, "categorical_unique_threshold must be between 0 and 1"),
    ],
)
def test_parameters_are_checked_at_the_first_categorical_column(stats_env, threshold,
                                                                max_distinct, message):
    env = stats_env
    counts = {"price": 900, "city": 3, "zone": 4}
    with pytest.raises(ValueError, match=f"^{message}$"):
        env.run(["price", "city", "zone"], ["city", "zone"], counts, 1000,
                threshold=threshold, max_distinct=max_distinct)
    # the continuous column before it was completed; no final progress call
    assert list(env.set.columns) == ["price"]
    assert env.progress.calls == [(("Computing stats for column: price",), {})]


def test_bad_parameters_pass_when_every_column_is_continuous(stats_env):
    env = stats_env
    env.run(["p", "q"], [], {"p": 900, "q": 800}, 1000, threshold=5, max_distinct=-1)
    assert list(env.set.columns) == ["p", "q"]
    assert env.progress.calls[-1] == ((), {"status": "Data Drift: Column Stats calculated."})


def test_no_feature_columns_runs_no_job(stats_env):
    env = stats_env
    env.run([], [], {}, 1000)
    assert env.frame.selects == []
    assert list(env.set.columns) == []
    assert env.progress.calls == [((), {"status": "Data Drift: Column Stats calculated."})]


def test_empty_training_data_is_refused_before_the_job(stats_env):
    env = stats_env
    with pytest.raises(ValueError) as err:
        env.run(["a", "b"], ["a"], {"a": 0, "b": 0}, 0)
    assert str(err.value) == (
        "The training data has no rows: there is nothing to learn constraints from."
    )
    assert env.frame.selects == []
    assert list(env.set.columns) == []


@pytest.mark.parametrize("which", ["threshold", "tail"])
def test_thresholds_must_be_numbers(stats_env, which):
    env = stats_env
    with pytest.raises(TypeError):
        env.run(["a"], ["a"], {"a": 2}, 100, **{which: "0.5"})
    assert env.frame.selects == []


# ---------------------------------------------------------------------------
# single-column and two-column stages with recording constraint kinds
# ---------------------------------------------------------------------------


@pytest.fixture
def kinds(monkeypatch):
    """Replaces the four constraint kinds and the override check with recording fakes.

    A fake learns by setting an id made of its name and column names. `unlearnt`
    holds column-name tuples whose learning leaves the constraint unlearnt,
    `failing` those whose learning raises.
    """
    rec = SimpleNamespace(events=[], overrides=[], unlearnt=set(), failing=set(),
                          answer=lambda names: (True, True))

    def make(attr, constraint_name):
        class Fake:
            name = constraint_name

            def __init__(self):
                self.id = None
                self.constraint_learned = False
                rec.events.append(("new", attr))

            def learn_constraints(self, *args, **kwargs):
                rec.events.append(("learn", attr, args, kwargs))
                if args:
                    names = (args[0].name,)
                else:
                    names = (kwargs["source_column"].name, kwargs["target_column"].name)
                if names in rec.failing:
                    raise RuntimeError(f"cannot learn {names}")
                self.id = f"{constraint_name.value}:{','.join(names)}"
                self.constraint_learned = names not in rec.unlearnt

        Fake.__name__ = attr
        return Fake

    for attr, cname in [
        ("CategoricalDistributionConstraint", ConstraintName.FREQUENCY_RULE),
        ("NumericRangeConstraint", ConstraintName.SPAN_RULE),
        ("CategoricalNumericRangeConstraint", ConstraintName.CAT_NUM_RANGE_CONSTRAINT),
        ("CatCatDistributionConstraint", ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT),
    ]:
        monkeypatch.setattr(learner, attr, make(attr, cname))

    def check_user_override(*, column_names, constraint_kind, user_overrides):
        rec.overrides.append((column_names, constraint_kind, user_overrides))
        return rec.answer(column_names)

    monkeypatch.setattr(learner, "check_user_override", check_user_override)
    return rec


def single_stage(cs, frame=None, progress=None):
    return learner.SingleColCtrLearner(cs, frame, ["unused"], None, progress or Progress())


def two_stage(cs, frame=None, progress=None):
    return learner.TwoColCtrLearner(cs, frame, None, ["unused"], progress or Progress())


def test_single_column_passes_follow_type_and_set_order(kinds, log):
    cs = ctrset(
        column("zone", CAT), column("income", CONT), column("kids", DISC),
        column("bonus", CONT, sparse=True), column("user", CAT, skip=True),
        column("debt", CONT, sparse=True, skip=True),
    )
    frame, progress, overrides = object(), Progress(), [{"constraint_type": "single"}]
    assert single_stage(cs, frame, progress).learn_constraints(user_overrides=overrides) is None

    assert list(cs.constraints) == ["frequency_rule:zone", "frequency_rule:kids",
                                    "span_rule:income"]
    learns = [e for e in kinds.events if e[0] == "learn"]
    assert [(e[1], e[2][0].name, e[2][1] is frame, len(e[2]), e[3]) for e in learns] == [
        ("CategoricalDistributionConstraint", "zone", True, 2, {}),
        ("CategoricalDistributionConstraint", "kids", True, 2, {}),
        ("NumericRangeConstraint", "income", True, 2, {}),
    ]
    assert learns[0][2][0] is cs.columns["zone"]
    assert kinds.overrides == [
        (["zone"], "single_column", overrides),
        (["kids"], "single_column", overrides),
        (["income"], "single_column", overrides),
    ]
    assert all(o[2] is overrides for o in kinds.overrides)
    assert_lines(messages(log), [
        COL_HEADER,
        timed("(1/2) : zone,frequency_rule,"),
        timed("(2/2) : kids,frequency_rule,"),
        COL_HEADER,
        timed("(1/1) : income,span_rule,"),
    ])
    assert progress.statuses == [
        "Data Drift: (2/2) CategoricalDistributionConstraint columns processed",
        "Data Drift: (1/1) NumericRangeConstraint columns processed",
    ]


@pytest.mark.parametrize(
    "answer, unlearnt, expected",
    [
        ((False, True), set(), ["span_rule:income"]),
        ((True, False), set(), ["frequency_rule:zone"]),
        (("", 1), set(), ["span_rule:income"]),
        ((True, True), {("income",)}, ["frequency_rule:zone"]),
    ],
    ids=["no-distribution", "no-range", "truthiness", "range-not-learnt"],
)
def test_single_column_switches_and_unlearnt_constraints(kinds, log, answer, unlearnt, expected):
    kinds.answer = lambda names: answer
    kinds.unlearnt = unlearnt
    cs = ctrset(column("zone", CAT), column("income", CONT))
    single_stage(cs).learn_constraints()
    assert list(cs.constraints) == expected
    # a new constraint object per column, whether or not it is learnt
    assert [e[1] for e in kinds.events if e[0] == "new"] == [
        "CategoricalDistributionConstraint", "NumericRangeConstraint"]
    # every column keeps its log line
    assert_lines(messages(log), [
        COL_HEADER, timed("(1/1) : zone,frequency_rule,"),
        COL_HEADER, timed("(1/1) : income,span_rule,"),
    ])
    # the default override list is empty
    assert [o[2] for o in kinds.overrides] == [[], []]


def status(n, total, kind):
    return f"Data Drift: ({n}/{total}) {kind} columns processed"


CD, NR = "CategoricalDistributionConstraint", "NumericRangeConstraint"


@pytest.mark.parametrize(
    "n_cat, n_cont, expected",
    [
        (0, 0, [status(0, 0, CD), status(0, 0, NR)]),
        (5, 0, [status(5, 5, CD), status(5, 5, CD), status(0, 0, NR)]),
        (12, 7, [status(5, 12, CD), status(10, 12, CD), status(12, 12, CD),
                 status(5, 7, NR), status(7, 7, NR)]),
    ],
)
def test_single_column_progress_every_fifth_and_at_the_end(kinds, log, n_cat, n_cont, expected):
    cols = [column(f"c{i:02d}", CAT) for i in range(n_cat)]
    cols += [column(f"n{i:02d}", CONT) for i in range(n_cont)]
    progress = Progress()
    single_stage(ctrset(*cols), progress=progress).learn_constraints()
    assert progress.statuses == expected
    lines = messages(log)
    assert lines.count(COL_HEADER) == 2
    assert len(lines) == 2 + n_cat + n_cont


@pytest.mark.parametrize("answer", [(True, True, True), (True,)])
def test_single_column_override_of_wrong_length(kinds, log, answer):
    kinds.answer = lambda names: answer
    cs = ctrset(column("zone", CAT))
    with pytest.raises(ValueError):
        single_stage(cs).learn_constraints()
    assert messages(log) == [COL_HEADER]
    assert kinds.events == [] and list(cs.constraints) == []


def test_single_column_failure_keeps_what_was_learnt(kinds, log):
    kinds.failing = {("b",)}
    progress = Progress()
    cs = ctrset(column("a", CAT), column("b", CAT), column("c", CAT))
    with pytest.raises(RuntimeError, match="cannot learn"):
        single_stage(cs, progress=progress).learn_constraints()
    assert list(cs.constraints) == ["frequency_rule:a"]
    assert_lines(messages(log), [COL_HEADER, timed("(1/3) : a,frequency_rule,")])
    assert progress.calls == []


class Clock:
    """Stands in for the time module: hands out the given epoch seconds in turn."""

    def __init__(self, *seconds):
        self.seconds = list(seconds)

    def time(self):
        return self.seconds.pop(0)


@pytest.mark.parametrize("stop, text", [(2.015625, "15.625"), (2.5, "500.0")])
def test_elapsed_time_is_wall_clock_milliseconds(kinds, log, monkeypatch, stop, text):
    monkeypatch.setattr(learner, "time", Clock(2.0, stop, 2.0, stop))
    single_stage(ctrset(column("zone", CAT))).learn_constraints()
    two_stage(ctrset(column("zone", CAT), column("x", CONT))).learn_constraints(10, 100)
    lines = messages(log)
    assert f"(1/1) : zone,frequency_rule,{text}" in lines
    assert f"(1/1) : zone,x,grouped_span_rule,{text}" in lines


def test_learn_helpers_do_nothing_when_switched_off(kinds):
    cs = ctrset(column("a", CAT), column("b", CAT))
    marker = SimpleNamespace(learn_constraints=lambda *a, **k: pytest.fail("learnt"))
    single = single_stage(cs)
    assert single._learn_constraints_helper(column=cs.columns["a"], constraint=marker,
                                            is_learn_constraint=None) is marker
    two = two_stage(cs)
    assert two._learn_constraints_helper("a", "b", marker) is marker
    assert two._learn_constraints_helper(src_col="a", tgt_col="b", constraint=marker,
                                         total_rows=5, is_learn_constraint=0) is marker
    learnt = learner.CatCatDistributionConstraint()
    assert two._learn_constraints_helper("a", "b", learnt, 5, True) is learnt
    assert list(cs.constraints) == ["pair_frequency_rule:a,b"]


def test_two_column_pairs_are_sorted_and_logged(kinds, log):
    cs = ctrset(
        column("region", CAT), column("income", CONT), column("gender", CAT),
        column("user", CAT, skip=True), column("plan", DISC),
        column("bonus", CONT, sparse=True), column("age", CONT),
        column("kids", DISC, sparse=True),
    )
    frame, progress, overrides = object(), Progress(), []
    assert two_stage(cs, frame, progress).learn_constraints(
        total_rows=400, max_distinct_categories=100, user_overrides=overrides) is None

    ranges = [("gender", "age"), ("gender", "income"), ("plan", "age"), ("plan", "income"),
              ("region", "age"), ("region", "income")]
    pairs = [("gender", "plan"), ("gender", "region"), ("plan", "region")]
    assert_lines(messages(log), [
        f"******** CatNum Range Columns [6]: {ranges} ********",
        PAIR_HEADER,
        *[timed(f"({i}/6) : {s},{t},grouped_span_rule,") for i, (s, t) in enumerate(ranges, 1)],
        f"******** CatCat Distribution Columns [3]: {pairs} ********",
        f"******** CatCat Distribution Columns [3]: {pairs} ********",
        PAIR_HEADER,
        *[timed(f"({i}/3) : {s},{t},pair_frequency_rule,") for i, (s, t) in enumerate(pairs, 1)],
    ])
    assert kinds.overrides == [([s, t], "two_column", overrides) for s, t in ranges + pairs]
    assert all(o[2] is overrides for o in kinds.overrides)

    learns = [e for e in kinds.events if e[0] == "learn"]
    assert [e[2] for e in learns] == [()] * 9
    for (_, attr, _, kwargs), (s, t) in zip(learns, ranges + pairs):
        assert list(kwargs) == ["source_column", "target_column", "training_data", "total_rows"]
        assert kwargs["source_column"] is cs.columns[s]
        assert kwargs["target_column"] is cs.columns[t]
        assert kwargs["training_data"] is frame
        # only the categorical-categorical kind is told the row count
        if (s, t) in ranges:
            assert (attr, kwargs["total_rows"]) == ("CategoricalNumericRangeConstraint", None)
        else:
            assert (attr, kwargs["total_rows"]) == ("CatCatDistributionConstraint", 400)
    assert list(cs.constraints) == (
        [f"grouped_span_rule:{s},{t}" for s, t in ranges]
        + [f"pair_frequency_rule:{s},{t}" for s, t in pairs]
    )
    assert progress.statuses == [
        status(5, 6, "CategoricalNumericRangeConstraint"),
        status(6, 6, "CategoricalNumericRangeConstraint"),
        status(3, 3, "CatCatDistributionConstraint"),
    ]


def test_two_column_pair_limit_on_distinct_product(kinds, log):
    cs = ctrset(column("a", CAT, distinct=4), column("b", CAT, distinct=5),
                column("c", DISC, distinct=6))
    # a-b 20, a-c 24 (equal to the limit), b-c 30
    two_stage(cs).learn_constraints(total_rows=50, max_distinct_categories=24)
    assert_lines(messages(log), [
        "******** CatNum Range Columns [0]: [] ********",
        PAIR_HEADER,
        "******** CatCat Distribution Columns [3]: [('a', 'b'), ('a', 'c'), ('b', 'c')] ********",
        "Skipping combination '('b', 'c')' from constraint learning process as it has 30 "
        "unique values.",
        "******** CatCat Distribution Columns [2]: [('a', 'b'), ('a', 'c')] ********",
        PAIR_HEADER,
        timed("(1/2) : a,b,pair_frequency_rule,"),
        timed("(2/2) : a,c,pair_frequency_rule,"),
    ])
    # a dropped pair resolves no override
    assert [o[0] for o in kinds.overrides] == [["a", "b"], ["a", "c"]]
    assert list(cs.constraints) == ["pair_frequency_rule:a,b", "pair_frequency_rule:a,c"]


@pytest.mark.parametrize(
    "answer, expected",
    [
        ((True, False), ["pair_frequency_rule:k,m"]),
        ((False, True), ["grouped_span_rule:k,x", "grouped_span_rule:m,x"]),
    ],
)
def test_two_column_switches_take_their_own_element(kinds, log, answer, expected):
    kinds.answer = lambda names: answer
    cs = ctrset(column("k", CAT), column("m", DISC), column("x", CONT))
    two_stage(cs).learn_constraints(10, 100)
    assert list(cs.constraints) == expected
    # every pair is built and logged, learnt or not
    assert [e[1] for e in kinds.events if e[0] == "new"] == [
        "CategoricalNumericRangeConstraint"] * 2 + ["CatCatDistributionConstraint"]
    assert len([m for m in messages(log) if re.match(r"\(\d/\d\) : ", m)]) == 3


def test_two_column_unlearnt_constraint_is_logged_not_stored(kinds, log):
    kinds.unlearnt = {("k", "x")}
    cs = ctrset(column("k", CAT), column("x", CONT))
    two_stage(cs).learn_constraints(10, 100)
    assert list(cs.constraints) == []
    assert timed("(1/1) : k,x,grouped_span_rule,").fullmatch(messages(log)[2])


CNR, CCD = "CategoricalNumericRangeConstraint", "CatCatDistributionConstraint"


@pytest.mark.parametrize(
    "n_cont, expected",
    [
        (0, [status(0, 0, CNR), status(0, 0, CCD)]),
        (5, [status(5, 5, CNR), status(5, 5, CNR), status(0, 0, CCD)]),
        (7, [status(5, 7, CNR), status(7, 7, CNR), status(0, 0, CCD)]),
    ],
)
def test_two_column_progress_every_fifth_and_at_the_end(kinds, log, n_cont, expected):
    cols = [column("k", CAT)] + [column(f"x{i}", CONT) for i in range(n_cont)]
    progress = Progress()
    two_stage(ctrset(*cols), progress=progress).learn_constraints(10, 100)
    assert progress.statuses == expected


def test_two_column_without_columns_logs_empty_lists(kinds, log):
    progress = Progress()
    two_stage(ctrset(), progress=progress).learn_constraints(0, 1)
    assert messages(log) == [
        "******** CatNum Range Columns [0]: [] ********",
        PAIR_HEADER,
        "******** CatCat Distribution Columns [0]: [] ********",
        "******** CatCat Distribution Columns [0]: [] ********",
        PAIR_HEADER,
    ]
    assert progress.statuses == [status(0, 0, CNR), status(0, 0, CCD)]


def test_two_column_failure_stops_before_the_next_pairs(kinds, log):
    kinds.failing = {("k", "x2")}
    progress = Progress()
    cs = ctrset(column("k", CAT), column("m", CAT), *[column(f"x{i}", CONT) for i in range(3)])
    with pytest.raises(RuntimeError, match="cannot learn"):
        two_stage(cs, progress=progress).learn_constraints(10, 100)
    assert list(cs.constraints) == ["grouped_span_rule:k,x0", "grouped_span_rule:k,x1"]
    lines = messages(log)
    assert_lines(lines[2:], [timed("(1/6) : k,x0,grouped_span_rule,"),
                             timed("(2/6) : k,x1,grouped_span_rule,")])
    assert not any(e[1] == "CatCatDistributionConstraint" for e in kinds.events)
    assert progress.calls == []


# ---------------------------------------------------------------------------
# learning road with recording stages
# ---------------------------------------------------------------------------


class RoadFrame:
    """A training frame that counts its rows and gains bucket columns; its columns are doubles
    unless `types` says otherwise, and its session's settings are `settings`."""

    def __init__(self, rows, journal, columns=(), types=None, settings=None):
        self.rows = rows
        self.journal = journal
        self.columns = list(columns)
        self.types = dict(types or {})
        self.settings = dict(settings or {})

    @property
    def sparkSession(self):
        return SimpleNamespace(conf=SimpleNamespace(get=self.settings.get))

    @property
    def dtypes(self):
        return [(name, self.types.get(name, "double")) for name in self.columns]

    @property
    def schema(self):
        from pyspark.sql import types as t

        spark_types = {"double": t.DoubleType(), "bigint": t.LongType(), "string": t.StringType(),
                       "boolean": t.BooleanType(), "date": t.DateType(), "void": t.NullType()}
        return t.StructType([t.StructField(name, spark_types[spark_type])
                             for name, spark_type in self.dtypes])

    def count(self):
        self.journal.append(("count",))
        return self.rows

    def with_column(self, name):
        return RoadFrame(self.rows, self.journal, self.columns + [name], self.types, self.settings)


@pytest.fixture
def road(monkeypatch, log):
    """Runs the road with recording stages; `columns` are what the statistics stage adds."""
    import pyspark.ml.feature

    env = SimpleNamespace(journal=[], columns=[], fail_two=False, summary=pd.DataFrame())
    journal = env.journal

    def fake_summary(self, *args, **kwargs):
        journal.append(("summary", args, kwargs))
        return env.summary

    class FakeStats:
        def __init__(self, *args, **kwargs):
            journal.append(("stats.init", args, kwargs))
            self.ctrset = args[0]

        def compute_stats(self, *args, **kwargs):
            journal.append(("stats.compute", args, kwargs))
            for col in env.columns:
                self.ctrset.add_cl(col)

    class FakeSingle:
        def __init__(self, *args, **kwargs):
            journal.append(("single.init", args, kwargs))

        def learn_constraints(self, *args, **kwargs):
            journal.append(("single.learn", args, kwargs))

    class FakeTwo:
        def __init__(self, *args, **kwargs):
            journal.append(("two.init", args, kwargs))

        def learn_constraints(self, *args, **kwargs):
            journal.append(("two.learn", args, kwargs))
            if env.fail_two:
                raise RuntimeError("two-column stage failed")

    class FakeBucketizer:
        def __init__(self, *args, **kwargs):
            assert not args
            journal.append(("bucketizer", kwargs))
            self.output = kwargs["outputCol"]

        def transform(self, frame):
            return frame.with_column(self.output)

    monkeypatch.setattr(learner.DataConstraintLearner, "_DataConstraintLearner__compute_summary_df",
                        fake_summary)
    monkeypatch.setattr(learner, "ColStatsComputer", FakeStats)
    monkeypatch.setattr(learner, "SingleColCtrLearner", FakeSingle)
    monkeypatch.setattr(learner, "TwoColCtrLearner", FakeTwo)
    monkeypatch.setattr(pyspark.ml.feature, "Bucketizer", FakeBucketizer)

    def build(rows=2000, features=("b", "a"), cats=("a",), types=None, columns=("a", "b"),
              settings=None):
        env.progress = Progress()
        env.frame = RoadFrame(rows, journal, columns, types, settings)
        env.learner = learner.DataConstraintLearner(env.frame, list(features), list(cats),
                                                    env.progress)
        log.clear()
        return env.learner

    env.build = build
    return env


def events(env, *kinds):
    return [e for e in env.journal if e[0] in kinds]


def test_road_runs_the_stages_in_order(road, log):
    lr = road.build()
    overrides = [{"constraint_type": "single"}]
    cs = lr.learn_constraints(True, 0.5, 77, 0.25, 0.05, overrides)

    assert isinstance(cs, DataConstraintSet) and cs is lr.constraint_set
    assert lr.summary_df is road.summary and cs.summary_stats is road.summary
    assert [e[0] for e in road.journal] == [
        "summary", "count", "stats.init", "stats.compute", "single.init", "single.learn",
        "two.init", "two.learn",
    ]
    (_, args, kwargs), = events(road, "summary")
    assert args == (0.05,) and kwargs == {}
    (_, args, kwargs), = events(road, "stats.init")
    assert kwargs == {} and len(args) == 6
    assert args[0] is cs and args[1] is road.frame and args[2] is road.summary
    assert args[3] is lr.feature_columns and args[4] is lr.categorical_columns
    assert args[5] is road.progress
    assert events(road, "stats.compute") == [("stats.compute", (2000, 0.5, 77, 0.25, 0.05), {})]
    for stage in ("single.init", "two.init"):
        (_, args, kwargs), = events(road, stage)
        assert kwargs == {} and len(args) == 5
        assert args[0] is cs and args[1] is road.frame
        assert args[2] is lr.feature_columns and args[3] is lr.categorical_columns
        assert args[4] is road.progress
    (_, args, kwargs), = events(road, "single.learn")
    assert args == () and list(kwargs) == ["user_overrides"]
    assert kwargs["user_overrides"] is overrides
    (_, args, kwargs), = events(road, "two.learn")
    assert args == () and list(kwargs) == ["total_rows", "max_distinct_categories",
                                           "user_overrides"]
    assert kwargs["total_rows"] == 2000 and kwargs["max_distinct_categories"] == 77
    assert kwargs["user_overrides"] is overrides

    # the road's own single progress report comes between the summary and the row count
    assert road.progress.calls == [((), {"status": "Data Drift: Summary Stats Calculated"})]
    assert messages(log) == [
        "[SPARK-OP] Counting rows in training data.",
        "[SPARK-OP] 2000 rows in training data.",
        "Adding bucketed columns to training data",
    ]


UNTYPED = ("The column {0!r} holds no value and has no type (Spark types it as void): there is "
           "nothing to learn from it. Give it a type, by casting it (e.g. col({0!r})"
           ".cast(\"double\")) or by creating the frame with a schema.")


@pytest.mark.parametrize("cats", [(), ("a",), ("a", "b")], ids=["numeric", "other", "categorical"])
def test_road_refuses_an_untyped_column_before_any_job(road, log, cats):
    lr = road.build(features=("b", "a"), cats=cats, types={"b": "void"})
    with pytest.raises(ValueError) as caught:
        lr.learn_constraints(True, 0.5, 77, 0.25, 0.05)
    assert str(caught.value) == UNTYPED.format("b")
    assert road.journal == [] and road.progress.calls == [] and messages(log) == []
    assert not hasattr(lr, "constraint_set")


NOT_NUMERIC = ("The column {0!r} is neither numeric nor listed in categorical_columns (Spark "
               "types it as {1}): it cannot be learnt as a number. List it in categorical_columns, "
               "or cast it to a number (e.g. col({0!r}).cast(\"double\")).")


@pytest.mark.parametrize("spark_type, cats, refused", [
    ("boolean", (), True),
    ("date", (), True),
    ("boolean", ("b",), False),
    ("date", ("b",), False),
    ("string", (), False),
    ("bigint", (), False),
], ids=["boolean", "date", "boolean-listed", "date-listed", "text", "integer"])
def test_road_refuses_an_unlisted_column_that_is_not_numeric_before_any_job(
        road, log, spark_type, cats, refused):
    lr = road.build(features=("b", "a"), cats=cats, types={"b": spark_type})
    if not refused:
        lr.learn_constraints(True, 0.5, 77, 0.25, 0.05)
        assert [e[0] for e in road.journal][-2:] == ["two.init", "two.learn"]
        return
    with pytest.raises(ValueError) as caught:
        lr.learn_constraints(True, 0.5, 77, 0.25, 0.05)
    assert str(caught.value) == NOT_NUMERIC.format("b", spark_type)
    assert road.journal == [] and road.progress.calls == [] and messages(log) == []
    assert not hasattr(lr, "constraint_set")


# Spark reads a name as the column of that name, else the one column whose name differs from it
# only in letter case, unless the session compares names with their case.
@pytest.mark.parametrize("columns, feature, settings, refused", [
    (["a", "b"], "B", {}, "b"),
    (["a", "b"], "B", {"spark.sql.caseSensitive": "false"}, "b"),
    (["a", "b"], "B", {"spark.sql.caseSensitive": "TRUE"}, None),
    (["a", "b", "B"], "b", {}, "b"),
    (["a", "xb", "Xb"], "XB", {}, None),
], ids=["other-case", "case-insensitive", "case-sensitive", "exact-beside-other-case",
        "two-other-cases"])
@pytest.mark.parametrize("spark_type", ["void", "boolean"])
def test_road_refuses_a_column_named_in_another_letter_case_as_spark_reads_it(
        road, log, columns, feature, settings, refused, spark_type):
    # the columns spelt like the feature are of the type refused, the others doubles
    types = {c: spark_type for c in columns if c.lower() == feature.lower()}
    if refused:
        types = {refused: spark_type}
    lr = road.build(features=(feature, "a"), cats=("a",), types=types, columns=columns,
                    settings=settings)
    if refused is None:
        lr.learn_constraints(True, 0.5, 77, 0.25, 0.05)
        assert [e[0] for e in road.journal][-2:] == ["two.init", "two.learn"]
        return
    with pytest.raises(ValueError) as caught:
        lr.learn_constraints(True, 0.5, 77, 0.25, 0.05)
    message = UNTYPED.format(feature) if spark_type == "void" else NOT_NUMERIC.format(
        feature, spark_type)
    assert str(caught.value) == message
    assert road.journal == [] and road.progress.calls == [] and messages(log) == []


def test_road_records_the_parameters_in_fixed_order(road):
    lr = road.build()
    modifier = {"a": 0.5}
    cs = lr.learn_constraints(user_overrides=None, tail_discard_threshold=0,
                              max_ranges_modifier=modifier, max_distinct_categories=5,
                              categorical_unique_threshold=1, enable_two_col_learner=True)
    assert list(cs.user_inputs.items()) == [
        ("enable_two_col_learner", True),
        ("categorical_unique_threshold", 1.0),
        ("max_distinct_categories", 5),
        ("max_ranges_modifier", modifier),
        ("tail_discard_threshold", 0.0),
        ("user_overrides", None),
    ]
    assert cs.user_inputs["max_ranges_modifier"] is modifier
    # the thresholds reach the stages as floats
    (_, args, _), = events(road, "stats.compute")
    assert [type(args[1]), type(args[4])] == [float, float]
    (_, args, _), = events(road, "summary")
    assert type(args[0]) is float


@pytest.mark.parametrize("flag", [False, 0, []])
def test_road_without_the_two_column_stage(road, flag):
    cs = road.build().learn_constraints(flag, 0.8, 10, 0.01, 0.01)
    assert events(road, "two.init", "two.learn") == []
    assert cs.user_inputs["enable_two_col_learner"] is flag
    assert road.progress.calls == [((), {"status": "Data Drift: Summary Stats Calculated"})]


def test_road_default_overrides_are_a_new_empty_list_per_run(road):
    first = road.build().learn_constraints(True, 0.8, 10, 0.01, 0.01)
    second = road.build().learn_constraints(True, 0.8, 10, 0.01, 0.01)
    assert first.user_inputs["user_overrides"] == []
    assert second.user_inputs["user_overrides"] == []
    assert first.user_inputs["user_overrides"] is not second.user_inputs["user_overrides"]
    # both stages of one run see the list that the run records
    learns = events(road, "single.learn", "two.learn")[-2:]
    assert all(e[2]["user_overrides"] is second.user_inputs["user_overrides"] for e in learns)


@pytest.mark.parametrize(
    "args",
    [
        (True, 0.8, 10, 0.01, "0.01"),
        (True, "0.8", 10, 0.01, 0.01),
        (True, 0.8, 10, 0.01),
        (True, 0.8, 10, 0.01, 0.01, [], "extra"),
    ],
    ids=["text-tail", "text-threshold", "missing", "too-many"],
)
def test_road_refuses_wrong_calls_before_any_work(road, args):
    lr = road.build()
    with pytest.raises(TypeError):
        lr.learn_constraints(*args)
    assert road.journal == [] and road.progress.calls == []


def test_road_failure_in_the_two_column_stage_keeps_earlier_work(road):
    road.fail_two = True
    road.columns = [column("a", CAT)]
    lr = road.build()
    with pytest.raises(RuntimeError, match="two-column stage failed"):
        lr.learn_constraints(True, 0.8, 10, 0.01, 0.01)
    assert list(lr.constraint_set.columns) == ["a"]
    assert lr.constraint_set.user_inputs == {}


def test_road_adds_bucket_columns_for_learnt_continuous_columns(road, log):
    road.columns = [
        column("zeta", CONT, splits=[0.0, 1.0, 2.0]),
        column("alpha", CAT), column("mid", DISC),
        column("sp", CONT, sparse=True, splits=[0.0, 1.0, 2.0]),
        column("sk", CONT, skip=True, splits=[0.0, 1.0, 2.0]),
        column("beta", CONT, splits=np.array([5.0, 6.0, 7.0, 8.0])),
    ]
    lr = road.build()
    lr.learn_constraints(True, 0.8, 10, 0.01, 0.01)

    built = [e[1] for e in events(road, "bucketizer")]
    assert [list(kwargs) for kwargs in built] == [
        ["splits", "inputCol", "outputCol", "handleInvalid"]] * 2
    assert [(list(k["splits"]), k["inputCol"], k["outputCol"], k["handleInvalid"])
            for k in built] == [
        ([0.0, 1.0, 2.0], "zeta", "zeta_buckets", "keep"),
        ([5.0, 6.0, 7.0, 8.0], "beta", "beta_buckets", "keep"),
    ]
    # the stages get the frame with both bucket columns, in the set's order
    (_, args, _), = events(road, "single.init")
    assert args[1].columns == ["a", "b", "zeta_buckets", "beta_buckets"]
    assert lr.training_data is args[1]
    assert road.frame.columns == ["a", "b"]
    assert messages(log)[2:] == [
        "Adding bucketed columns to training data",
        " - Added column zeta buckets transformation.",
        " - Added column beta buckets transformation.",
    ]


def test_road_without_qualifying_columns_never_imports_the_bucketizer(road, monkeypatch, log):
    monkeypatch.setitem(sys.modules, "pyspark.ml.feature", None)
    road.columns = [column("a", CAT), column("d", DISC), column("s", CONT, sparse=True),
                    column("k", CONT, skip=True)]
    lr = road.build()
    lr.learn_constraints(True, 0.8, 10, 0.01, 0.01)
    for stage in ("single.init", "two.init"):
        (_, args, _), = events(road, stage)
        assert args[1] is road.frame
    assert messages(log)[-1] == "Adding bucketed columns to training data"


@pytest.mark.parametrize(
    "splits, tails, handed",
    [
        # a re-added minimum equal to the lower tail opens the first bucket downwards
        ([0.0, 0.0, 45.0, 90.0, 100.0], True, [-INF, 0.0, 45.0, 90.0, 100.0]),
        # an integer grid ending above the re-added maximum opens the last bucket upwards
        ([0, 2, 27, 52, 77, 102, 100], True, [0, 2, 27, 52, 77, 102, INF]),
        ([5.0, 5.0, 6.0, 7.0, 6.5], True, [-INF, 5.0, 6.0, 7.0, INF]),
        ([0.0, 2.0, 33.0, 64.0, 95.0, 100.0], True, [0.0, 2.0, 33.0, 64.0, 95.0, 100.0]),
        (np.array([0.0, 2.5, 5.0]), False, [0.0, 2.5, 5.0]),
    ],
)
def test_road_repairs_the_re_added_tail_boundaries(road, log, splits, tails, handed):
    col = column("x", CONT, splits=splits, tails=tails)
    col.splits = splits  # keep the exact object the statistics produced
    road.columns = [col]
    road.build().learn_constraints(True, 0.8, 10, 0.01, 0.01)
    (_, kwargs), = events(road, "bucketizer")
    assert list(kwargs["splits"]) == handed
    # the column's own boundaries, and so its bucket numbering, are untouched
    assert col.splits is splits
    assert list(col.splits) == list(splits)
    assert col.skip_learning is False


@pytest.mark.parametrize(
    "splits, tails",
    [
        ([0.0, 0.0, 5.0], False),      # equal boundaries without discarded tails
        ([0.0, 1.0], True),            # one bucket only
        ([], False),
        ([0.0, 5.0, 3.0, 10.0], True),  # unordered inner boundaries
        (np.array([1.0, 1.0, 1.0]), False),
    ],
)
def test_road_skips_columns_whose_boundaries_form_no_buckets(road, log, splits, tails):
    col = column("x", CONT, splits=splits, tails=tails)
    col.splits = splits
    road.columns = [col, column("y", CONT, splits=[0.0, 1.0, 2.0])]
    road.build().learn_constraints(True, 0.8, 10, 0.01, 0.01)
    reason = (f"The bucket boundaries {splits} do not form two or more increasing buckets. "
              "Skipped learning.")
    assert col.skip_learning is True
    assert col.skip_learning_reason == reason
    assert [e[1]["inputCol"] for e in events(road, "bucketizer")] == ["y"]
    assert f"x: {reason}" in messages(log)
    assert " - Added column x buckets transformation." not in messages(log)
    # the later stages run as usual
    assert len(events(road, "single.learn", "two.learn")) == 2


# ---------------------------------------------------------------------------
# real Spark
# ---------------------------------------------------------------------------


@pytest.mark.spark
def test_summary_frame_from_spark(spark):
    df = spark.createDataFrame(
        [(float(i), i * 2, "c", None) for i in range(1, 28)],
        "x double, y long, z string, w double",
    )
    lr = learner.DataConstraintLearner(df, ["z", "y", "x", "w"], ["z"], Progress())
    result = lr._DataConstraintLearner__compute_summary_df(0.05)
    assert list(result.columns) == ["w", "x", "y"]
    assert list(result.index) == STATS + ["5%", "95%"] + DERIVED
    assert result.index.name == "summary"
    assert (result.dtypes == np.float64).all()
    assert result.loc[["count", "min", "max", "width"], "x"].tolist() == [27.0, 1.0, 27.0, 26.0]
    assert result.loc[["count", "min", "max"], "y"].tolist() == [27.0, 2.0, 54.0]
    assert result.loc["count", "w"] == 0.0
    assert result["w"].drop("count").isna().all()


def refusal_without_jobs(spark, group, learn):
    """The ValueError that `learn` raises, asserting that no Spark job ran before it."""
    context = spark.sparkContext
    context.setJobGroup(group, "a refused learning")
    try:
        with pytest.raises(ValueError) as caught:
            learn()
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    assert context.statusTracker().getJobIdsForGroup(group) == []
    return caught.value


@pytest.mark.spark
@pytest.mark.parametrize("features, cats", [
    (["x", "empty"], []),
    (["colour", "empty"], ["colour", "empty"]),
    (["x", "Empty"], []),
    (["colour", "EMPTY"], ["colour", "EMPTY"]),
], ids=["numeric", "categorical", "numeric-other-case", "categorical-other-case"])
def test_learning_refuses_a_column_spark_types_as_void(spark, features, cats):
    df = spark.createDataFrame(pd.DataFrame({
        "x": [float(i % 7) for i in range(40)], "colour": ["red", "green"] * 20,
        "empty": [None] * 40}))
    assert dict(df.dtypes)["empty"] == "void"
    lr = learner.DataConstraintLearner(df, features, cats, Progress())
    refused = refusal_without_jobs(spark, f"refusal-{features[1]}",
                                   lambda: lr.learn_constraints(True, 0.8, 100000, 1.0, 0.01))
    assert str(refused) == UNTYPED.format(features[1])
    assert not hasattr(lr, "constraint_set") and lr.training_data is df
    # the way the message gives: the cast column is learnt as an ordinary one without values
    typed = df.withColumn("empty", df["empty"].cast("double"))
    learnt = learner.DataConstraintLearner(typed, features, cats, Progress()).learn_constraints(
        True, 0.8, 100000, 1.0, 0.01)
    assert features[1] in learnt.columns


@pytest.mark.spark
@pytest.mark.parametrize("features, cats, refused", [
    (["x", "flag"], [], ("flag", "boolean")),
    (["x", "day"], [], ("day", "date")),
    (["x", "FLAG"], [], ("FLAG", "boolean")),
    (["x", "Day"], [], ("Day", "date")),
    (["x", "colour", "flag", "day"], ["colour", "flag", "day"], None),
    (["x", "n"], [], None),
    (["x", "code"], [], None),
], ids=["boolean", "date", "boolean-other-case", "date-other-case", "listed", "numeric",
        "text-of-numbers"])
def test_learning_refuses_an_unlisted_column_that_is_not_numeric(spark, log, features, cats,
                                                                  refused):
    df = spark.createDataFrame(
        [(float(i % 7), ["red", "green"][i % 2], i % 3 == 0, i % 5, str(i % 5),
          datetime.date(2020, 1, 1 + i % 4)) for i in range(40)],
        "x double, colour string, flag boolean, n bigint, code string, day date")
    progress = Progress()
    lr = learner.DataConstraintLearner(df, features, cats, progress)
    if refused is None:
        learnt = lr.learn_constraints(True, 0.8, 100000, 1.0, 0.01)
        assert list(learnt.columns) == sorted(features)
        return
    log.clear()
    error = refusal_without_jobs(spark, f"refusal-{refused[0]}",
                                 lambda: lr.learn_constraints(True, 0.8, 100000, 1.0, 0.01))
    assert str(error) == NOT_NUMERIC.format(*refused)
    assert progress.calls == [] and messages(log) == []
    assert not hasattr(lr, "constraint_set") and lr.training_data is df


MIXED_SCHEMA = "city string, rooms long, price double, age long, bonus double, user_id string"


def mixed_rows(n=1000):
    for k in range(n):
        yield (
            None if k % 50 == 0 else ["north", "south", "east"][k % 3],  # categorical, gaps
            # discrete integers; "north" rows never have more than two rooms, which gives
            # the pair of these two columns something to learn
            (k % 2 + 1) if k % 3 == 0 else (k % 5 + 1),
            None if k % 40 == 1 else 10.0 + (k * 37 % 500) * 0.25,         # continuous, gaps
            18 + (k * 7) % 60,                                              # continuous integers
            float(k) if k % 10 == 0 else 0.0,                               # sparse
            f"u{k:04d}",                                                    # too many categories
        )


@pytest.mark.spark
def test_learning_end_to_end_on_a_mixed_frame(spark, log):
    df = spark.createDataFrame(list(mixed_rows()), MIXED_SCHEMA)
    progress = Progress()
    overrides = [{"constraint_type": "single", "features": ["price"],
                  "learn_range_constraint": False}]
    lr = learner.DataConstraintLearner(
        df, ["user_id", "price", "city", "rooms", "age", "bonus"], ["city", "user_id"], progress)
    cs = lr.learn_constraints(True, 0.8, 100000, 1.0, 0.01, user_overrides=overrides)

    doc = cs.to_json()
    names = ["age", "bonus", "city", "price", "rooms", "user_id"]
    assert [c["name"] for c in doc["columns"]] == names
    by_name = {c["name"]: c for c in doc["columns"]}
    assert [by_name[n]["dtype"] for n in names] == [
        "numeric_continuous", "numeric_continuous", "categorical", "numeric_continuous",
        "numeric_discrete", "categorical"]
    assert by_name["bonus"]["sparse"] is True and by_name["bonus"]["skip_learning"] is True
    assert by_name["user_id"]["skip_learning"] is True
    assert [(c["name"], c["columns"]) for c in doc["constraints"]] == [
        ("frequency_rule", ["city"]),
        ("frequency_rule", ["rooms"]),
        ("span_rule", ["age"]),  # price's range is switched off by the override
        ("grouped_span_rule", ["city", "age"]),
        ("grouped_span_rule", ["city", "price"]),
        ("grouped_span_rule", ["rooms", "age"]),
        ("grouped_span_rule", ["rooms", "price"]),
        ("pair_frequency_rule", ["city", "rooms"]),
    ]
    assert doc["user_inputs"] == {
        "enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
        "max_distinct_categories": 100000, "max_ranges_modifier": 1.0,
        "tail_discard_threshold": 0.01, "user_overrides": overrides,
    }
    assert cs.user_inputs["user_overrides"] is overrides
    assert lr.training_data.columns == df.columns + ["age_buckets", "price_buckets"]

    assert progress.calls == (
        [((), {"status": "Data Drift: Summary Stats Calculated"})]
        + [((f"Computing stats for column: {n}",), {}) for n in names]
        + [((), {"status": s}) for s in [
            "Data Drift: Column Stats calculated.",
            status(2, 2, CD), status(2, 2, NR), status(4, 4, CNR), status(1, 1, CCD)]]
    )

    ranges = [("city", "age"), ("city", "price"), ("rooms", "age"), ("rooms", "price")]
    lines = [m for m in messages(log) if not m.startswith("\n")]
    assert_lines(lines, [
        "******** Numerical Columns [4]: ['age', 'bonus', 'price', 'rooms'] ********",
        "[SPARK-OP] Counting rows in training data.",
        "[SPARK-OP] 1000 rows in training data.",
        "[SPARK-OP] Calculating approx distinct count in feature columns.",
        re.compile(re.escape("[SPARK-OP] Calculated approx distinct count in feature columns. ")
                   + r"\{'age': \d+, 'bonus': \d+, 'city': 3, 'price': \d+, 'rooms': 5, "
                     r"'user_id': \d+\}"),
        re.compile(r"user_id: The number of unique values\[\d+\] is too high for total count "
                   r"\[1000\]\." + re.escape(SKIP_HINT)
                   + re.escape("increase the categorical_unique_threshold [0.8].")),
        "Adding bucketed columns to training data",
        " - Added column age buckets transformation.",
        " - Added column price buckets transformation.",
        COL_HEADER,
        timed("(1/2) : city,frequency_rule,"),
        timed("(2/2) : rooms,frequency_rule,"),
        COL_HEADER,
        timed("(1/2) : age,span_rule,"),
        timed("(2/2) : price,span_rule,"),
        f"******** CatNum Range Columns [4]: {ranges} ********",
        PAIR_HEADER,
        *[timed(f"({i}/4) : {s},{t},grouped_span_rule,") for i, (s, t) in enumerate(ranges, 1)],
        "******** CatCat Distribution Columns [1]: [('city', 'rooms')] ********",
        "******** CatCat Distribution Columns [1]: [('city', 'rooms')] ********",
        PAIR_HEADER,
        timed("(1/1) : city,rooms,pair_frequency_rule,"),
    ])
    assert sum(m.startswith("\n") for m in messages(log)) == 2


@pytest.mark.spark
def test_learning_with_degenerate_tail_boundaries(spark, log):
    i = np.arange(1000)
    # 5% of the values sit on the minimum, and a few far values lie above the 99% point
    skew = np.where(i < 50, 0.0, 1.0 + (i % 400) * 0.125)
    skew = np.where(i % 250 == 7, 900.0, skew)
    # integers 0..99 with a few far values below the 1% point
    narrow = np.where(i % 250 == 3, -60, i % 100).astype("int64")
    df = spark.createDataFrame(pd.DataFrame({"skew": skew, "narrow": narrow}))

    lr = learner.DataConstraintLearner(df, ["skew", "narrow"], [], Progress())
    cs = lr.learn_constraints(False, 0.8, 100000, {"skew": 0.1, "narrow": 0.3}, 0.01)

    skew_col, narrow_col = cs.columns["skew"], cs.columns["narrow"]
    # the boundaries that make these cases: equal first two, last below the one before
    assert skew_col.is_tails_discarded and skew_col.splits[0] == skew_col.splits[1] == 0.0
    assert narrow_col.is_tails_discarded and narrow_col.is_integer
    assert narrow_col.splits[-1] == 99 < narrow_col.splits[-2]
    assert not skew_col.skip_learning and not narrow_col.skip_learning
    assert [(c["name"], c["columns"]) for c in cs.to_json()["constraints"]] == [
        ("span_rule", ["narrow"]), ("span_rule", ["skew"])]

    # bucket indexes keep their place under the original boundaries
    rows = lr.training_data.select("skew", "skew_buckets", "narrow", "narrow_buckets").collect()
    assert {r.skew_buckets for r in rows if r.skew == 0.0} == {1.0}
    assert {r.narrow_buckets for r in rows if r.narrow == -60} == {0.0}
    top = len(narrow_col.splits) - 3
    assert {r.narrow_buckets for r in rows if r.narrow == 99} == {float(top)}
