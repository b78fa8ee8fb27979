"""The best-fitting distribution of the service statistics (`get_best_distribution`) read with
SciPy: of uniform, exponential and normal fits, the one whose Kolmogorov-Smirnov p-value is the
highest above 0.05, or none."""
import warnings

import scipy.stats


def best_distribution(column):
    """(name, fitted parameters, p-value) or None."""
    best = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for dist in (scipy.stats.uniform, scipy.stats.expon, scipy.stats.norm):
            params = dist.fit(column)
            p = scipy.stats.kstest(column, dist.name, args=params)[1]
            if p > 0.05 and (best is None or p > best[2]):
                best = (dist.name, params, p)
    return best
