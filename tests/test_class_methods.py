"""The methods of every class the package builds behave as methods written in Python: read from
the class, a method is the very object the class holds, so setting it back (`Cls.m = Cls.m`, or a
saved method restored after a replacement) leaves a method that still binds to its instance; it is
bound to nothing, can be referred to weakly, shows its parameters, refuses what a Python function
refuses, and a test double made from it records calls as one made from a Python method does."""
import copy
import importlib
import inspect
import json
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path
from unittest import mock

import numpy as np
import pandas as pd
import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
MODULES = sorted(
    ".".join(path.relative_to(SRC).with_suffix("").parts)
    for path in SRC.rglob("*.cpp")
    if re.search(r"^PYBRIDGE_MODULE\(", path.read_text(), re.M)
)


def built_classes(module):
    for value in vars(module).values():
        if type(value) is type and value.__module__ == module.__name__:
            yield value


def instance_methods(cls):
    return [name for name, value in vars(cls).items()
            if inspect.isroutine(value) and not isinstance(value, (staticmethod, classmethod))]


@pytest.mark.parametrize("module_name", MODULES)
def test_every_method_set_back_on_its_class_binds_again(module_name, monkeypatch):
    module = importlib.import_module(module_name)
    for cls in built_classes(module):
        for name in instance_methods(cls):
            held = vars(cls)[name]
            assert getattr(cls, name) is held, f"{cls.__qualname__}.{name}"
            monkeypatch.setattr(cls, name, getattr(cls, name))
            assert vars(cls)[name] is held
            instance = cls.__new__(cls)
            bound = getattr(instance, name)
            assert bound.__self__ is instance and bound.__func__ is held, cls.__qualname__ + name


@pytest.mark.parametrize("module_name", MODULES)
def test_every_method_copies_and_pickles_as_a_reference_to_itself(module_name):
    # as a Python function does: a structure holding a method deep-copies and pickles
    module = importlib.import_module(module_name)
    for cls in built_classes(module):
        for name in instance_methods(cls):
            held = vars(cls)[name]
            assert copy.deepcopy(held) is held, f"{cls.__qualname__}.{name}"
            assert pickle.loads(pickle.dumps(held)) is held, f"{cls.__qualname__}.{name}"


def batch_set():
    from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet

    cs = DataConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": [
        {"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["a"],
         "content": {"frequency_distribution": {"x": 1}}},
        {"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["n"],
         "content": {"ranges": [{"min": 0.0, "max": 4.0, "count": 1}]}}]})
    return cs


BATCH_PAYLOAD = pd.DataFrame({"a": ["x", "y", None, "x"], "n": [1.0, 9.0, 2.0, np.nan]})


def batch_check(constraint_id):
    def run():
        result = pd.DataFrame({constraint_id: 0}, index=BATCH_PAYLOAD.index)
        batch_set().constraints[constraint_id].check_violations(BATCH_PAYLOAD, result)
        return result[constraint_id].tolist()

    return run


def batch_step():
    constraint = batch_set().constraints["f"]
    result = pd.DataFrame({"f": 0}, index=BATCH_PAYLOAD.index)
    constraint._check_violations(BATCH_PAYLOAD.dropna(subset=["a"]), result)
    return result["f"].tolist()


def single_column_ids():
    return list(batch_set().single_column_constraints())


def merged_range():
    from quorvel_tandrel_utils.drift.batch.constraints.interval_set import Range

    return Range([0, 1], 2).is_close_to(Range([1.5, 3], 1))


def service_span_check():
    from service.core.constraints.span_rule import NumericRangeConstraint

    c = NumericRangeConstraint()
    c.from_json({"id": "s", "columns": ["x"], "content": {"ranges": [{"min": 0.0, "max": 10.0}]}})
    payload = pd.DataFrame({"x": [1.0, 5.0, 50.0], "scoring_id": [1, 2, 3]})
    result = pd.DataFrame({"scoring_id": payload.scoring_id, "s": 0})
    c._check_violations(payload, result)
    return result["s"].tolist()


def search_parameters():
    from service.core.entity.shift_sentinel import CustomRandomSearch

    # scikit-learn reads the constructor's parameters from the class's __init__
    search = CustomRandomSearch("est", {"a": [1]}, False, print, 3, model_stage="S")
    return sorted(search.get_params(deep=False).items(), key=lambda item: item[0])


def model_fields():
    from service.core.entity.shift_sentinel import DriftDetectionModel

    return sorted(vars(DriftDetectionModel("y", ["a"])))


def explained_by_the_base():
    from quorvel_tandrel_utils.explainability.explainers.attribution_contract import BaseExplainer

    explained = BaseExplainer(object()).explain([1], {"p": 1})
    return explained, BaseExplainer.explain_data.__isabstractmethod__


# (module, class, method set back, a call that reaches it through an instance)
SET_BACK = [
    ("quorvel_tandrel_utils.drift.batch.constraints.frequency_rule",
     "CategoricalDistributionConstraint", "_check_violations", batch_step),
    ("quorvel_tandrel_utils.drift.batch.constraints.frequency_rule",
     "CategoricalDistributionConstraint", "_check_violations", batch_check("f")),
    ("quorvel_tandrel_utils.drift.batch.constraints.rule_base", "DataConstraint",
     "check_violations", batch_check("s")),
    ("quorvel_tandrel_utils.drift.batch.constraints.rule_base", "DataConstraint",
     "_DataConstraint__preprocess", batch_check("s")),
    ("quorvel_tandrel_utils.drift.batch.constraints.entity", "DataConstraintSet",
     "single_column_constraints", single_column_ids),
    ("quorvel_tandrel_utils.drift.batch.constraints.interval_set", "Range", "is_close_to",
     merged_range),
    ("service.core.constraints.span_rule", "NumericRangeConstraint", "_check_violations",
     service_span_check),
    ("service.core.entity.shift_sentinel", "CustomRandomSearch", "__init__", search_parameters),
    ("service.core.entity.shift_sentinel", "DriftDetectionModel", "__init__", model_fields),
    ("quorvel_tandrel_utils.explainability.explainers.attribution_contract", "BaseExplainer",
     "explain_data", explained_by_the_base),
]


@pytest.mark.parametrize("module_name, class_name, name, call", SET_BACK,
                         ids=[f"{c}.{n}:{f.__name__}" for _, c, n, f in SET_BACK])
def test_a_method_restored_from_a_class_lookup_works_as_before(module_name, class_name, name, call,
                                                              monkeypatch):
    cls = getattr(importlib.import_module(module_name), class_name)
    before = call()
    saved = getattr(cls, name)
    monkeypatch.setattr(cls, name, lambda *args, **kwargs: pytest.fail("still replaced"))
    setattr(cls, name, saved)
    assert call() == before


@pytest.mark.parametrize("module_name", MODULES)
def test_every_method_is_unbound_weakly_referable_and_shows_its_parameters(module_name):
    module = importlib.import_module(module_name)
    for cls in built_classes(module):
        for name in instance_methods(cls):
            held, where = vars(cls)[name], f"{cls.__qualname__}.{name}"
            assert not hasattr(held, "__self__"), where
            assert weakref.ref(held)() is held, where
            instance = cls.__new__(cls)
            bound = getattr(instance, name)
            assert weakref.WeakMethod(bound)() == bound, where
            parameters = list(inspect.signature(held).parameters)
            assert parameters[0] == "self", where
            assert list(inspect.signature(bound).parameters) == parameters[1:], where


BATCH = "quorvel_tandrel_utils.drift.batch.constraints."
EXPLAIN = "quorvel_tandrel_utils.explainability.entity.insight_settings"

# (module, class, method, its parameters as a Python function defined so would show them)
SIGNATURES = [
    (BATCH + "frequency_rule", "CategoricalDistributionConstraint", "_check_violations",
     "(self, payload, result_df)"),
    (BATCH + "entity", "DataConstraintSet", "to_json", "(self)"),
    (BATCH + "rule_base", "DataConstraint", "learn_constraints", "(self)"),
    ("service.core.constraints.rule_base", "DataConstraint", "learn_constraints",
     "(self, *args, **kwargs)"),
    ("service.core.entity.shift_sentinel", "DriftDetectionModel", "__init__",
     "(self, label_column, feature_columns, categorical_columns=[])"),
    ("service.core.entity.shift_sentinel", "DriftDetectionModel", "generate",
     "(self, score, input_df, optimise=True, callback=None, progress_bar=True, batch_size=5000)"),
    (EXPLAIN, "TrainingStats", "__init__",
     "(self, lime_stats, *, cat_col_indexes=None, cat_cols_encoding_map=None, "
     "categorical_counts=None, maxs=None, class_labels=None)"),
]


@pytest.mark.parametrize("module_name, class_name, name, parameters", SIGNATURES,
                         ids=[f"{c}.{n}" for _, c, n, _ in SIGNATURES])
def test_a_method_shows_its_parameters_to_inspect_and_help(module_name, class_name, name,
                                                           parameters):
    cls = getattr(importlib.import_module(module_name), class_name)
    assert str(inspect.signature(getattr(cls, name))) == parameters
    shown = pydoc.render_doc(getattr(cls, name), renderer=pydoc.plaintext)
    assert re.search(rf"^{re.escape(name + parameters)}$", shown, re.M), shown


# (module, class, method, the arguments of a call through an instance)
AUTOSPECCED = [
    (BATCH + "frequency_rule", "CategoricalDistributionConstraint", "_check_violations",
     ("payload", "result_df")),
    (BATCH + "entity", "DataConstraintSet", "to_json", ()),
    ("service.core.entity.shift_sentinel", "DriftDetectionModel", "generate",
     ("score", "frame", False)),
]


@pytest.mark.parametrize("module_name, class_name, name, arguments", AUTOSPECCED,
                         ids=[f"{c}.{n}" for _, c, n, _ in AUTOSPECCED])
def test_an_autospecced_method_records_calls_with_the_instance(module_name, class_name, name,
                                                              arguments):
    cls = getattr(importlib.import_module(module_name), class_name)
    instance = cls.__new__(cls)
    with mock.patch.object(cls, name, autospec=True) as patched:
        getattr(instance, name)(*arguments)
        patched.assert_called_once_with(instance, *arguments)
        with pytest.raises(TypeError):  # the method's own parameters are checked
            getattr(instance, name)(*arguments, "one too many", "and another", "and more",
                                    "and more still")


# Each change of one attribute, made on a method written in Python and on a package method in a
# fresh process (a change that the package method wrongly accepted could end the process), then
# what repr, pickle and deepcopy make of the method.
ATTRIBUTE_CHANGES = textwrap.dedent("""
    import copy, json, pickle, re, sys
    from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
        CategoricalDistributionConstraint)


    class Written:
        def _check_violations(self, payload, result_df):
            pass


    def outcome(action):
        try:
            value = action()
        except Exception as error:
            return type(error).__name__ + ": " + re.sub(" at 0x[0-9a-f]+", "", str(error))
        return value


    def changed(cls, attribute, how, value):
        method = vars(cls)["_check_violations"]
        saved = {name: getattr(method, name)
                 for name in ("__name__", "__qualname__", "__module__", "__doc__")}
        saved_dict = dict(vars(method))
        if how == "delete":
            change = outcome(lambda: delattr(method, attribute))
        else:
            change = outcome(lambda: setattr(method, attribute, value))
        seen = {
            "change": change,
            "value": outcome(lambda: repr(getattr(method, attribute))),
            "repr": re.sub(" at 0x[0-9a-f]+", "", repr(method)),
            "pickle": outcome(lambda: pickle.loads(pickle.dumps(method)) is method),
            "deepcopy": outcome(lambda: copy.deepcopy(method) is method),
        }
        for name, held in saved.items():
            setattr(method, name, held)
        method.__dict__ = saved_dict
        return json.dumps(seen).replace(cls.__qualname__ + ".", "Cls.").replace(
            cls.__module__, "MODULE")


    for attribute, how, value in json.loads(sys.argv[1]):
        print(json.dumps([changed(Written, attribute, how, value),
                          changed(CategoricalDistributionConstraint, attribute, how, value)]))
""")

CHANGES = [(attribute, how, value)
           for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__dict__")
           for how, value in (("delete", None), ("set", 1), ("set", None), ("set", {}),
                              ("set", "Other.m"))]


@pytest.fixture(scope="module")
def attribute_changes():
    done = subprocess.run([sys.executable, "-c", ATTRIBUTE_CHANGES, json.dumps(CHANGES)],
                          capture_output=True, text=True)
    assert done.returncode == 0, f"return code {done.returncode}: {done.stderr[-2000:]}"
    return [json.loads(line) for line in done.stdout.strip().splitlines()]


@pytest.mark.parametrize("position, attribute, how, value",
                         [(i, *change) for i, change in enumerate(CHANGES)],
                         ids=[f"{how} {attribute} {value!r}" for attribute, how, value in CHANGES])
def test_a_method_takes_attribute_changes_as_a_python_function_does(attribute_changes, position,
                                                                    attribute, how, value):
    written, package = attribute_changes[position]
    assert json.loads(package) == json.loads(written)
