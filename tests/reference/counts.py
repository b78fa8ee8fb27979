"""The drift counts of a checked payload as plain pandas operations: a row counts for a group of
constraints when the sum of its marks in that group is above zero."""
import pandas as pd

from quorvel_tandrel_utils.drift.batch.util.constants import ConstraintName

from . import checks


def count_marked(results, keys):
    return int((results[list(keys)].sum(axis=1) > 0).sum())


def drift_counts(results, constraint_set, feature_columns):
    """The counter's document: all constraints, each kind by its name, each listed feature."""
    keys = list(constraint_set.constraints.keys())
    return {"data_drift": {
        "count": count_marked(results, keys),
        "constraints": {
            member.value: count_marked(results, constraint_set.get_constraints_for_name(member).keys())
            for member in ConstraintName},
        "features": {
            feature: count_marked(results, constraint_set.get_constraints_for_column(feature).keys())
            for feature in feature_columns},
    }}


def check_payload(constraint_set, payload, record_id_column, feature_columns,
                  record_timestamp_column=None, check=checks.check):
    """DataConstraintMgr.check_violations read plainly: the result frame (marks by position, then
    the record id and timestamp columns) and the counts. `check(constraint, payload, results)`
    reads one constraint's check; a set holding constraints written in Python gives one that runs
    theirs."""
    payload = payload.reset_index(drop=True)
    keys = list(constraint_set.constraints.keys())
    results = pd.DataFrame(0, index=payload.index, columns=keys, dtype="int64")
    results[record_id_column] = payload[record_id_column].copy()
    if record_timestamp_column:
        results[record_timestamp_column] = payload[record_timestamp_column].copy()
    for group in (constraint_set.single_column_constraints(),
                  constraint_set.two_column_constraints()):
        for constraint in group.values():
            check(constraint, payload, results)
    return results, drift_counts(results, constraint_set, feature_columns)
