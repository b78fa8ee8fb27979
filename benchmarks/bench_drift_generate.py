"""Timing of the drift detection model's training.

Trains DriftDetectionModel.generate on a generated 100,000-row classification data set (20 numeric
features and one categorical feature) whose client model is a scikit-learn logistic regression,
and prints where the time goes: scoring (both splits, through the score function in batches, with
the output checks), the parameter search (the cross-validated candidates), the final fit (the
refit of the best candidate, or the fixed classifier without search) and the rest (splitting,
label mapping, encoding, balancing, the held-out estimate).

With --compare-callback the search runs a second time with a callback that never stops it, so
that the candidates are evaluated one at a time, and the two searches are checked to choose the
same settings.

    python benchmarks/bench_drift_generate.py [--rows N] [--no-optimise] [--compare-callback]
"""
import argparse
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression

from service.core.entity import shift_sentinel
from service.core.entity.shift_sentinel import DriftDetectionModel


def training_set(rows, seed):
    x, y = make_classification(n_samples=rows, n_features=20, n_informative=8, n_redundant=4,
                               n_classes=3, n_clusters_per_class=2, flip_y=0.05,
                               random_state=seed)
    frame = pd.DataFrame(x, columns=[f"num_{i:02d}" for i in range(20)])
    frame["region"] = np.array(["north", "south", "east", "west"], dtype=object)[
        (np.abs(x[:, 0]) * 3).astype(int) % 4]
    frame["label"] = np.array(["low", "mid", "high"], dtype=object)[y]
    return frame


class Timed:
    """Collects the time spent in the model's scoring and the search object the model builds."""

    def __init__(self):
        self.scoring = 0.0
        self.searches = []


def run(frame, features, score, optimise, callback):
    model = DriftDetectionModel("label", features, ["region"])
    timed = Timed()
    split_and_score = model._split_and_score

    def timed_split_and_score(*args, **kwargs):
        start = time.perf_counter()
        try:
            return split_and_score(*args, **kwargs)
        finally:
            timed.scoring += time.perf_counter() - start

    model._split_and_score = timed_split_and_score
    # Timing wrappers go on the classes, not in place of them: the search is sent to the worker
    # processes, which find its class by its module path.
    search_class = shift_sentinel.CustomRandomSearch
    classifier_class = shift_sentinel.GradientBoostingClassifier
    search_fit, classifier_fit = search_class.fit, classifier_class.fit
    fixed_fit = []

    def timed_search_fit(self, *args, **kwargs):
        start = time.perf_counter()
        result = search_fit(self, *args, **kwargs)
        self.bench_total_ = time.perf_counter() - start
        timed.searches.append(self)
        return result

    def timed_classifier_fit(self, *args, **kwargs):
        start = time.perf_counter()
        result = classifier_fit(self, *args, **kwargs)
        fixed_fit.append(time.perf_counter() - start)
        return result

    patched = [(search_class, timed_search_fit)]
    if not optimise:
        patched.append((classifier_class, timed_classifier_fit))
    for cls, fit in patched:
        assert "fit" not in vars(cls)  # inherited: deleting the wrapper restores it
        cls.fit = fit
    try:
        start = time.perf_counter()
        model.generate(score, frame, optimise=optimise, callback=callback, progress_bar=False)
        total = time.perf_counter() - start
    finally:
        for cls, _ in patched:
            del cls.fit
    if optimise:
        (search,) = timed.searches
        final_fit = search.refit_time_
        search_time = search.bench_total_ - final_fit
    else:
        search, search_time, final_fit = None, 0.0, fixed_fit[0]
    return model, search, total, timed.scoring, search_time, final_fit


def report(label, rows, total, scoring, search_time, final_fit):
    rest = total - scoring - search_time - final_fit
    print(f"{label}: generate on {rows:,} rows took {total:8.2f} s")
    for name, seconds in [("scoring", scoring), ("search", search_time),
                          ("final fit", final_fit), ("rest", rest)]:
        print(f"    {name:<10} {seconds:8.2f} s  {100 * seconds / total:5.1f} %")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--no-optimise", action="store_true")
    parser.add_argument("--compare-callback", action="store_true")
    args = parser.parse_args()

    frame = training_set(args.rows, seed=7)
    features = [c for c in frame.columns if c != "label"]
    numeric = [c for c in features if c != "region"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        client = LogisticRegression(max_iter=200).fit(frame[numeric].iloc[::10],
                                                      frame["label"].iloc[::10])

    def score(batch):
        return client.predict_proba(batch[numeric]), client.predict(batch[numeric])

    optimise = not args.no_optimise
    model, search, total, scoring, search_time, final_fit = run(frame, features, score,
                                                                optimise, None)
    report("without callback" if optimise else "fixed classifier", args.rows, total, scoring,
           search_time, final_fit)
    print(f"    client accuracy {model.base_client_accuracy:.4f}, "
          f"estimated {model.base_predicted_accuracy:.4f}")
    if optimise and args.compare_callback:
        _, other, total_cb, scoring_cb, search_cb, final_cb = run(
            frame, features, score, True, lambda *a, **k: None)
        report("one candidate at a time", args.rows, total_cb, scoring_cb, search_cb, final_cb)
        assert other.best_params_ == search.best_params_
        np.testing.assert_array_equal(other.cv_results_["mean_test_score"],
                                      search.cv_results_["mean_test_score"])
        print(f"    same candidates and scores; search {search_cb / search_time:.2f}x the time "
              "of the single call")


if __name__ == "__main__":
    main()
