"""Times each operation of the indirect bias analysis on a 100,000-row data set with two protected
attributes (sex, categorical; age, numeric), and shows where the time goes: the natural breaks of
the numeric co-related attributes against the group masks and the bin counts (one sort and binary
searches per group and attribute, checked here against plain pandas masks).

The natural breaks come from the core's route (divide and conquer over the class starts, with
jenkspy's own floats) wherever it can vouch for jenkspy's answer; jenkspy itself costs O(k n^2).
The script times jenkspy alone against the adapter on 20,000 and 55,000 rows of ages, cents and
continuous values, and the numerical projection with jenkspy's function wrapped (so the adapter
calls jenkspy, as before the core's route) against the projection as loaded, asserting that every
output is identical. `--skip-before` leaves out the projection through jenkspy (over a minute).

The machine's BLAS threads are limited to one unless set otherwise: the logistic regression is
small, and on a shared machine more threads only wait for each other."""
import os

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import jenkspy  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from service.runtime.indirect_bias.utils import group_projection  # noqa: E402
from service.runtime.indirect_bias.utils.association_finder import CoRelationsUtil  # noqa: E402
from service.runtime.indirect_bias.utils.group_projection import MappingUtil  # noqa: E402
from service.runtime.indirect_bias.utils.proxy_audit import IndirectBiasUtil  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
ROWS = int(ARGS[0]) if ARGS else 100_000
SKIP_BEFORE = "--skip-before" in sys.argv
GROUPS = {
    "sex": {"majority": ["Male"], "minority": ["Female"]},
    "age": {"majority": [[26, 60]], "minority": [[18, 25], [61, 80]]},
}
INPUTS = {"class_label": "approved", "favourable_class": [1], "unfavourable_class": [0]}


def make_frame(rows, seed=7):
    rng = np.random.default_rng(seed)
    male = rng.random(rows) < 0.6
    age = rng.integers(18, 81, rows)
    frame = pd.DataFrame({
        "sex": np.where(male, "Male", "Female").astype(object),
        "age": age.astype("int64"),
        "hours": np.clip(np.round(rng.normal(np.where(male, 44, 34), 6)), 1, 99).astype("int64"),
        "occupation": np.where(rng.random(rows) < np.where(male, 0.7, 0.25), "craft", "clerical"),
        "education": np.clip(np.round(age / 5 + rng.normal(8, 2, rows)), 0, 22).astype("int64"),
        "savings": np.round(age * 150.0 + rng.normal(0, 900, rows), 2),
        "region": rng.choice(["north", "south", "east", "west"], rows).astype(object),
    })
    frame["occupation"] = frame["occupation"].astype(object)
    frame["approved"] = (rng.random(rows) < 0.3 + 0.2 * male).astype("int64")
    return frame


def timed(label, fn, results):
    start = time.perf_counter()
    value = fn()
    elapsed = time.perf_counter() - start
    results.append((label, elapsed))
    print(f"{label:<62} {elapsed:9.3f} s", flush=True)
    return value


def configuration():
    return {"parameters": {"features": [{"feature": n, **g} for n, g in GROUPS.items()]}}


def subscription(frame):
    fields = [{"name": c, "metadata": {"modeling_role": "meta-field" if c in GROUPS else "feature"}}
              for c in frame.columns]
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": fields}}}}


def breakdown(frame, attribute, group_value):
    """Natural breaks against masks and counts for one group and one numeric attribute."""
    low, high = group_value
    start = time.perf_counter()
    mask = (frame["age"] >= low) & (frame["age"] <= high)
    group = frame.loc[mask]
    mask_t = time.perf_counter() - start
    column = group[attribute]
    start = time.perf_counter()
    breaks = [float(b) for b in jenkspy.jenks_breaks(column.to_numpy(), n_classes=4)]
    breaks_t = time.perf_counter() - start
    start = time.perf_counter()
    values = MappingUtil.get_bins_mapping(group, attribute)
    bins_t = time.perf_counter() - start
    # The same shares through one pandas mask per bin.
    start = time.perf_counter()
    plain = []
    for share in values:
        lo, hi = share["feature_value"]
        plain.append(round(float(((column >= lo) & (column <= hi)).sum() / len(group)), 4))
    plain_t = time.perf_counter() - start
    assert plain == [v["relative_weight"] for v in values], (plain, values)
    print(f"  {attribute} in age {group_value} ({len(group)} rows): group mask {mask_t * 1e3:.1f} ms, "
          f"jenks_breaks {breaks_t:.3f} s, whole value shares {bins_t:.3f} s "
          f"(counts by pandas masks alone {plain_t * 1e3:.1f} ms); breaks {breaks}")


class LibraryOnly:
    """jenkspy's function behind a wrapper: the adapter calls whatever the module's
    `jenkspy.jenks_breaks` is unless it is jenkspy's own, so every column goes to jenkspy."""

    @staticmethod
    def jenks_breaks(values, n_classes):
        return jenkspy.jenks_breaks(values, n_classes=n_classes)


def through_jenkspy(fn):
    saved = group_projection.jenkspy
    group_projection.jenkspy = LibraryOnly
    try:
        return fn()
    finally:
        group_projection.jenkspy = saved


def natural_breaks_figures():
    """jenkspy alone against the adapter (the value shares of 4 classes, breaks included)."""
    rng = np.random.default_rng(11)
    print("natural breaks, 4 classes: jenkspy alone against the adapter")
    for rows in (20_000, 55_000):
        columns = {
            "ages": rng.integers(18, 81, rows).astype("int64"),
            "cents": np.round(rng.lognormal(4, 1, rows), 2),
            "continuous": rng.normal(0, 1000, rows),
        }
        for name, values in columns.items():
            frame = pd.DataFrame({"a": values})
            start = time.perf_counter()
            breaks = jenkspy.jenks_breaks(values, n_classes=4)
            alone = time.perf_counter() - start
            start = time.perf_counter()
            shares = MappingUtil.get_bins_mapping(frame, "a")
            adapter = time.perf_counter() - start

            class Fixed:
                @staticmethod
                def jenks_breaks(values, n_classes):
                    return breaks

            saved = group_projection.jenkspy
            group_projection.jenkspy = Fixed
            try:
                assert MappingUtil.get_bins_mapping(frame, "a") == shares, name
            finally:
                group_projection.jenkspy = saved
            print(f"  {rows} rows of {name:<10} jenkspy {alone:8.3f} s   adapter "
                  f"{adapter * 1e3:8.1f} ms   ({alone / adapter:7.0f} x)", flush=True)


def projection_before_after(frame, names, groups):
    project = MappingUtil.get_indirect_majority_minority_for_numerical_attr
    run = lambda: project(frame, "age", names, groups["majority"], groups["minority"])  # noqa: E731
    start = time.perf_counter()
    after = run()
    after_t = time.perf_counter() - start
    if SKIP_BEFORE:
        print(f"numerical projection(age): {after_t:.3f} s (through jenkspy: skipped)")
        return
    start = time.perf_counter()
    before = through_jenkspy(run)
    before_t = time.perf_counter() - start
    assert before == after
    print(f"numerical projection(age): through jenkspy {before_t:.3f} s, as loaded {after_t:.3f} s "
          f"({before_t / after_t:.0f} x), outputs identical")


def main():
    frame = make_frame(ROWS)
    print(f"{ROWS} rows, protected attributes sex and age, target approved")
    results = []
    config = configuration()
    sub = subscription(frame)
    timed("process_indirect_bias (nothing stored yet)",
          lambda: IndirectBiasUtil.process_indirect_bias(config, sub), results)
    for feature in config["parameters"]["features"]:
        name = feature["feature"]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            correlated = timed(f"find_co_related_attributes({name})",
                               lambda: CoRelationsUtil.find_co_related_attributes(
                                   frame, name, "approved"), results)
        names = CoRelationsUtil.get_co_related_attributes_list(correlated)
        print(f"  co-related with {name}: {correlated}")
        if frame[name].dtype == np.int64:
            project = MappingUtil.get_indirect_majority_minority_for_numerical_attr
        else:
            project = MappingUtil.get_indirect_majority_minority_for_categorical_attr
        majority, minority = timed(
            f"{project.__name__[len('get_indirect_majority_minority_for_'):]}({name})",
            lambda: project(frame, name, names, feature["majority"], feature["minority"]), results)
        feature.update(correlated_attributes=correlated, correlated_majority=majority,
                       correlated_minority=minority)
    assert timed("process_indirect_bias (all stored)",
                 lambda: IndirectBiasUtil.process_indirect_bias(config, sub), results) is False
    for name, groups in GROUPS.items():
        for is_majority, side in ((True, "majority"), (False, "minority")):
            for group in groups[side]:
                timed(f"compute_correlated_attr_distribution({name}, {group})",
                      lambda: IndirectBiasUtil.compute_correlated_attr_distribution(
                          frame, config, INPUTS, name, group, is_majority), results)
    timed("get_distinct_attribute_values(age [18, 25] rows, savings)",
          lambda: IndirectBiasUtil.get_distinct_attribute_values(
              frame.loc[frame["age"].between(18, 25)], "savings"), results)
    print(f"{'total':<62} {sum(t for _, t in results):9.3f} s")
    print("where the time goes:")
    for attribute in ("education", "savings"):
        breakdown(frame, attribute, [18, 25])
    age = next(f for f in config["parameters"]["features"] if f["feature"] == "age")
    projection_before_after(frame, CoRelationsUtil.get_co_related_attributes_list(
        age["correlated_attributes"]), GROUPS["age"])
    natural_breaks_figures()


if __name__ == "__main__":
    main()
