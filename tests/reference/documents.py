"""The batch column document and the drifted-transactions schema document read and written as
plain Python, step by step: a reading works on the fields of the object it fills (a dictionary
here) and raises where a look-up of the document fails, leaving what it did before in place."""
import numpy as np

from quorvel_tandrel_utils.drift.batch.util.constants import ColumnType, DriftTableColumnType

# Read only into a numeric column (continuous or discrete); a categorical column never has them.
NUMERIC_STATISTICS = ("min", "max", "mean", "std", "percentiles", "count_actual")


def primitive(value):
    return value.item() if isinstance(value, np.generic) else value


def read_column(fields, document):
    """The column's fields after reading `document` into a column that held `fields`."""
    fields = dict(fields)
    get = document.get
    for key in ("count", "sparse", "skip_learning"):
        fields[key] = get(key)
    if fields["dtype"] in (ColumnType.NUMERIC_CONTINUOUS, ColumnType.NUMERIC_DISCRETE):
        for key in NUMERIC_STATISTICS:
            fields[key] = get(key)
    for key in ("bin_width", "tail_thresholds"):
        if key in document:
            fields[key] = get(key)
    fields["is_tails_discarded"] = False
    if "is_tails_discarded" in document:
        fields["is_tails_discarded"] = get("is_tails_discarded")
    fields["skip_learning_reason"] = get("skip_learning_reason")
    return fields


def write_column(fields):
    """The column document of a column holding `fields`; a statistic it needs and lacks raises."""
    document = {
        "name": fields["name"],
        "dtype": fields["dtype"].value,
        "count": primitive(fields["count"]),
        "approx_count_distinct": primitive(fields["approx_count_distinct"]),
        "sparse": fields["sparse"],
        "skip_learning": fields["skip_learning"],
    }
    if not fields["skip_learning"] and fields["dtype"] is ColumnType.NUMERIC_CONTINUOUS:
        for key in ("min", "max", "mean", "std"):
            document[key] = primitive(fields[key])
        document["percentiles"] = [primitive(p) for p in fields["percentiles"]]
        if not fields["sparse"]:
            document["bin_width"] = primitive(fields["bin_width"])
        document["is_tails_discarded"] = fields["is_tails_discarded"]
        document["tail_thresholds"] = fields["tail_thresholds"]
    if fields["skip_learning_reason"] is not None:
        document["skip_learning_reason"] = fields["skip_learning_reason"]
    return document


def table_column(name, column_object):
    """A drifted-transactions table column read from its column object, as a dictionary."""
    get = column_object.get
    return {"name": name, "type": DriftTableColumnType(get("type")), "length": get("length"),
            "not_null": get("not_null"), "unique": get("unique"), "default_value": get("default")}


def read_schema(state, document):
    """Fills `state` ({"id", "columns": list of table columns, "bitmap"}) from `document` in
    place: the id first, then the columns one by one after those already held, the bitmap last."""
    get = document.get
    state["id"] = get("id")
    for name, column_object in get("columns").items():
        state["columns"].append(table_column(name, column_object))
    state["bitmap"] = get("bitmap")


def write_schema(state):
    columns = {}
    for column in state["columns"]:
        entry = {"type": column["type"].value, "not_null": column["not_null"],
                 "unique": column["unique"]}
        if column["length"] is not None:
            entry["length"] = column["length"]
        if column["default_value"] is not None:
            entry["default"] = column["default_value"]
        columns.update({column["name"]: entry})
    return {"id": str(state["id"]), "columns": columns, "bitmap": state["bitmap"]}
