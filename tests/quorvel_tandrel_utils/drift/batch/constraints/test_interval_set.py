import copy
import math
import pickle
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import quorvel_tandrel_utils.drift.batch.constraints.interval_set as interval_set
from quorvel_tandrel_utils.drift.batch.constraints.interval_set import Range, merge_ranges
from quorvel_tandrel_utils.drift.batch.util import rule_toolkit


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def _tag(value):
    # repr keeps -0.0 apart from 0.0 and np.float64 apart from float
    return (type(value), repr(value))


def _signature(ranges):
    return [(_tag(r.min), _tag(r.max), _tag(r.count)) for r in ranges]


def _snapshot(ranges):
    return [(id(r), type(r), [(k, _tag(v)) for k, v in vars(r).items()]) for r in ranges]


def reference_merge(ranges, buffer=0.1, discard=False, is_integer=False):
    """Plain-Python rendering of the grouping rule; returns [(min, max, count), ...]."""
    if len(ranges) == 0:
        return []
    global_min = min(r.min for r in ranges)
    global_max = max(r.max for r in ranges)
    threshold = buffer * (global_max - global_min)
    if is_integer:
        threshold = int(np.ceil(threshold))
    groups = []
    for r in sorted(ranges, key=lambda item: item.min):
        if groups:
            lo, hi, count = groups[-1]
            close = not (lo > r.max + threshold) and not (hi + threshold < r.min)
        if not groups or not close:
            groups.append((r.min, r.max, r.count))
        else:
            if r.min < lo:
                lo = r.min
            if r.max > hi:
                hi = r.max
            groups[-1] = (lo, hi, count + r.count)
    if discard:
        total = sum((r.count for r in ranges), 0)
        groups = [g for g in groups if g[2] > 0.005 * total]
    return groups


def assert_matches_reference(ranges, *args, **kwargs):
    before = _snapshot(ranges)
    before_list = list(ranges)
    try:
        expected = reference_merge(ranges, *args, **kwargs)
    except Exception as exc:
        # whatever Python arithmetic refuses, the module must refuse the same way
        with pytest.raises(type(exc)):
            merge_ranges(ranges, *args, **kwargs)
        assert _snapshot(ranges) == before
        return None
    result = merge_ranges(ranges, *args, **kwargs)

    assert type(result) is list
    assert result is not ranges
    got = _signature(result)
    want = [(_tag(lo), _tag(hi), _tag(c)) for lo, hi, c in expected]
    assert got == want, f"inputs={ranges!r} args={args} kwargs={kwargs}"
    for r in result:
        assert all(r is not original for original in before_list)
    # inputs and the container are left alone
    assert all(a is b for a, b in zip(ranges, before_list))
    assert _snapshot(ranges) == before
    return result


def make(*specs, cls=Range):
    return [cls([lo, hi], c) for lo, hi, c in specs]


def bounds(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


# ---------------------------------------------------------------------------
# module layout
# ---------------------------------------------------------------------------


def test_module_bindings():
    assert interval_set.deepcopy is copy.deepcopy
    assert interval_set.np is np
    assert interval_set.get_primitive_value is rule_toolkit.get_primitive_value
    assert Range.__module__ == "quorvel_tandrel_utils.drift.batch.constraints.interval_set"
    assert Range.__mro__ == (Range, object)


# ---------------------------------------------------------------------------
# Range construction and plain-object behaviour
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw, expected_min, expected_max",
    [
        ([1, 2], 1, 2),
        ((1.5, -3.0, 99), 1.5, -3.0),  # extra elements ignored, no reordering
        (range(3, 9), 3, 4),
        ("ab", "a", "b"),
    ],
)
def test_range_stores_bounds_unconverted(raw, expected_min, expected_max):
    r = Range(raw, 7)
    assert list(vars(r)) == ["min", "max", "count"]
    assert _tag(r.min) == _tag(expected_min)
    assert _tag(r.max) == _tag(expected_max)
    assert r.count == 7


def test_range_keeps_numpy_scalars_and_count_object():
    count = np.int64(4)
    r = Range(np.array([1.5, 2.5]), count)
    assert type(r.min) is np.float64 and type(r.max) is np.float64
    assert r.count is count


@pytest.mark.parametrize("raw", [[], [1], (5,)])
def test_range_needs_two_bounds(raw):
    with pytest.raises(IndexError):
        Range(raw, 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: Range([1, 2]),
        lambda: Range([1, 2], 1, 3),
        lambda: Range(5, 1),
        lambda: Range([1, 2], 1).has(),
        lambda: Range([1, 2], 1).to_json(1),
        lambda: Range([1, 2], 1).merge(),
        lambda: Range([1, 2], 1).is_close_to(Range([1, 2], 1), 1, 2),
    ],
)
def test_range_wrong_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_range_keywords():
    r = Range(bounds=[5, 10], count=2)
    other = Range([12, 13], 1)
    assert r.has(value=3, threshold=2) is True
    assert r.is_close_to(another_range=other, threshold=2) is True
    assert r.merge(another_range=other) is r
    assert bounds([r]) == [(5, 13, 3)]


def test_range_is_a_plain_object():
    r = Range([np.float64(1.5), 4], 3)
    r.extra = "kept"
    clone = pickle.loads(pickle.dumps(r))
    assert type(clone) is Range
    assert list(vars(clone).items()) == [("min", 1.5), ("max", 4), ("count", 3), ("extra", "kept")]
    assert type(clone.min) is np.float64

    deep = copy.deepcopy(r)
    assert deep is not r and type(deep) is Range
    assert vars(deep) == vars(r)

    shallow = copy.copy(r)
    shallow.min = -1
    assert r.min == 1.5


def test_range_subclass_init_and_attributes():
    class Labelled(Range):
        def __init__(self, bounds, count, label):
            super().__init__(bounds, count)
            self.label = label

    r = Labelled([1, 3], 2, "a")
    assert isinstance(r, Range)
    assert list(vars(r)) == ["min", "max", "count", "label"]
    assert r.has(4) is True
    copied = copy.deepcopy(r)
    assert type(copied) is Labelled and copied.label == "a"


# ---------------------------------------------------------------------------
# has
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, threshold, expected",
    [
        (4, 1, True),
        (11, 1, True),
        (3.9, 1, False),
        (11.5, 1, False),
        (7, 1, True),
        (5, 0, True),
        (10, 0, True),
        (4.999, 0, False),
        (10.001, 0, False),
        (2, 3, True),
        (13.5, 3.5, True),
        (7, -3, False),  # negative threshold shrinks the window past empty
    ],
)
def test_has(value, threshold, expected):
    assert Range([5, 10], 1).has(value, threshold) is expected


def test_has_default_threshold_is_one():
    r = Range([5, 10], 1)
    assert r.has(4) is True and r.has(11) is True and r.has(3.9) is False


def test_has_returns_the_deciding_comparison():
    # a false lower bound is returned as is, a true one hands over to the upper comparison
    low = Range([np.float64(5), 10], 1)
    assert type(low.has(3)) is np.bool_ and not low.has(3)
    assert low.has(6) is True

    high = Range([5, np.float64(10)], 1)
    assert high.has(3) is False
    assert type(high.has(6)) is np.bool_ and high.has(6)


def test_has_skips_upper_side_when_lower_fails():
    r = Range([5, object()], 1)
    assert r.has(0) is False
    with pytest.raises(TypeError):
        r.has(6)


# ---------------------------------------------------------------------------
# is_close_to
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, threshold, expected",
    [
        ([0, 4], [5, 10], 1, True),
        ([0, 4], [5, 10], 0.999, False),
        ([0, 4], [5.5, 10], 1, False),
        ([0, 4], [4, 6], 0, True),
        ([0, 4], [4.5, 6], 0, False),
        ([0, 10], [2, 3], 0, True),
        ([0, 1], [1.5, 2], 0.5, True),
        ([3, 3], [3, 3], 0, True),
    ],
)
def test_is_close_to_is_symmetric(a, b, threshold, expected):
    ra, rb = Range(a, 1), Range(b, 1)
    assert ra.is_close_to(rb, threshold) is expected
    assert rb.is_close_to(ra, threshold) is expected


def test_is_close_to_default_threshold_is_one():
    assert Range([0, 4], 1).is_close_to(Range([5, 10], 1)) is True
    assert Range([0, 4], 1).is_close_to(Range([5.01, 10], 1)) is False


# ---------------------------------------------------------------------------
# merge
# ---------------------------------------------------------------------------


def test_merge_widens_receiver_and_adds_counts():
    receiver, other = Range([0, 5], 3), Range([2, 9], 4)
    assert receiver.merge(other) is receiver
    assert bounds([receiver]) == [(0, 9, 7)]
    assert bounds([other]) == [(2, 9, 4)]


def test_merge_inner_range_keeps_bounds():
    receiver = Range([0, 10], 1)
    receiver.merge(Range([2, 3], 5))
    assert bounds([receiver]) == [(0, 10, 6)]
    receiver.merge(Range([-1, 20], 0))
    assert bounds([receiver]) == [(-1, 20, 6)]


def test_merge_only_replaces_on_strict_improvement():
    receiver = Range([0.0, 1.0], 1)
    receiver.merge(Range([-0.0, 1], 1))
    assert repr(receiver.min) == "0.0" and type(receiver.max) is float
    receiver = Range([-0.0, 1], 1)
    receiver.merge(Range([0.0, 1.0], 1))
    assert repr(receiver.min) == "-0.0" and type(receiver.max) is int


def test_merge_adds_counts_with_python_plus():
    receiver = Range([0, 1], [1])
    receiver.merge(Range([0, 1], [2]))
    assert receiver.count == [1, 2]
    receiver = Range([0, 1], np.int64(2))
    receiver.merge(Range([0, 1], 3))
    assert type(receiver.count) is np.int64 and receiver.count == 5


# ---------------------------------------------------------------------------
# to_json / str / repr
# ---------------------------------------------------------------------------


def test_to_json_converts_bounds_only():
    count = np.int64(3)
    r = Range([np.float64(0.5), np.int64(2)], count)
    data = r.to_json()
    assert list(data) == ["min", "max", "count"]
    assert type(data["min"]) is float and data["min"] == 0.5
    assert type(data["max"]) is int and data["max"] == 2
    assert data["count"] is count
    # bounds on the object itself stay numpy
    assert type(r.min) is np.float64
    assert r.to_json() is not data


def test_to_json_leaves_plain_values():
    marker = object()
    data = Range(["a", marker], None).to_json()
    assert data == {"min": "a", "max": marker, "count": None}


def test_str_and_repr():
    r = Range([0.5, 2.0], 10)
    assert str(r) == repr(r) == "{'min': 0.5, 'max': 2.0, 'count': 10}"
    assert str(Range([np.float64(1), np.int64(2)], np.int64(3))) == str(
        {"min": 1.0, "max": 2, "count": np.int64(3)}
    )


# ---------------------------------------------------------------------------
# merge_ranges: explicit cases
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"buffer": 5, "discard": True, "is_integer": True}, {"buffer": None, "discard": "x"}],
)
def test_empty_input_is_returned_as_is(kwargs):
    empty = []
    assert merge_ranges(empty, **kwargs) is empty
    empty_tuple = ()
    assert merge_ranges(empty_tuple, **kwargs) is empty_tuple


@pytest.mark.parametrize("discard", [False, True])
def test_single_range_is_copied(discard):
    original = Range([2, 6], 5)
    result = merge_ranges([original], discard=discard)
    assert len(result) == 1 and result[0] is not original
    assert type(result[0]) is Range
    assert bounds(result) == [(2, 6, 5)]


def test_single_empty_range_is_discarded():
    assert merge_ranges([Range([2, 6], 0)], discard=True) == []


@pytest.mark.parametrize(
    "specs, kwargs, expected",
    [
        ([(0, 4, 1), (5, 10, 2)], {}, [(0, 10, 3)]),
        ([(0, 4, 1), (5.5, 10, 2)], {}, [(0, 4, 1), (5.5, 10, 2)]),
        ([(0, 3, 1), (4, 7, 1)], {"is_integer": True}, [(0, 7, 2)]),
        ([(0, 3, 1), (4, 7, 1)], {"is_integer": False}, [(0, 3, 1), (4, 7, 1)]),
        ([(0, 3, 1), (5, 7, 1)], {"is_integer": True}, [(0, 3, 1), (5, 7, 1)]),
        ([(0, 3, 1), (5, 7, 1)], {"is_integer": False}, [(0, 3, 1), (5, 7, 1)]),
        ([(2, 2, 1), (2, 2, 4), (2, 2, 0)], {}, [(2, 2, 5)]),
        ([(5, 7, 1), (0, 1, 2), (1, 2, 3)], {}, [(0, 2, 5), (5, 7, 1)]),
        ([(0, 10, 1), (2, 3, 4)], {"buffer": 0.0}, [(0, 10, 5)]),
        # the group grows, so a later range is compared against the union so far
        ([(0, 1, 1), (1, 9, 1), (9.5, 10, 1)], {"buffer": 0.0}, [(0, 9, 2), (9.5, 10, 1)]),
        ([(0, 1, 1), (2, 3, 1), (1, 2, 1)], {"buffer": 0.0}, [(0, 3, 3)]),
        ([(0, 1, 5), (50, 100, 995)], {"discard": True}, [(50, 100, 995)]),
        ([(0, 1, 6), (50, 100, 994)], {"discard": True}, [(0, 1, 6), (50, 100, 994)]),
        ([(0, 1, 0), (5, 6, 0)], {"discard": True}, []),
        ([(0, 1, 0), (5, 6, 0)], {"discard": False, "buffer": 0.0}, [(0, 1, 0), (5, 6, 0)]),
    ],
)
def test_merge_ranges_cases(specs, kwargs, expected):
    ranges = make(*specs)
    result = assert_matches_reference(ranges, **kwargs)
    assert bounds(result) == expected


@pytest.mark.parametrize("count", [1, 3, 7, 1000])
def test_discard_drops_exactly_half_a_percent(count):
    kept = make(*[(10 * i, 10 * i + 1, count) for i in range(199)])
    assert len(merge_ranges(kept, 0.0, True)) == 199
    dropped = make(*[(10 * i, 10 * i + 1, count) for i in range(200)])
    assert merge_ranges(dropped, 0.0, True) == []


def test_all_parameters_by_keyword_and_position():
    specs = [(0, 3, 1), (4, 7, 1), (40, 41, 0)]
    by_position = merge_ranges(make(*specs), 0.1, True, True)
    by_keyword = merge_ranges(ranges=make(*specs), buffer=0.1, discard=True, is_integer=True)
    assert bounds(by_position) == bounds(by_keyword) == [(0, 7, 2)]


@pytest.mark.parametrize(
    "call",
    [
        lambda: merge_ranges(),
        lambda: merge_ranges([], 0.1, False, False, None),
        lambda: merge_ranges([], bogus=1),
        lambda: merge_ranges([], 0.1, buffer=0.2),
        lambda: merge_ranges(r for r in make((0, 1, 1))),
        lambda: merge_ranges(iter(make((0, 1, 1)))),
    ],
)
def test_merge_ranges_wrong_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_result_copies_are_deep_and_keep_extra_attributes():
    first = Range([0, 4], 1)
    first.tag = ["shared?"]
    result = assert_matches_reference([first, Range([5, 10], 2)])
    assert list(vars(result[0]).items()) == [("min", 0), ("max", 10), ("count", 3), ("tag", ["shared?"])]
    assert result[0].tag is not first.tag


def test_unusual_attribute_order_still_merges():
    odd = Range.__new__(Range)
    odd.count, odd.max, odd.min = 2, 4, 0
    result = assert_matches_reference([odd, Range([5, 10], 3)])
    assert bounds(result) == [(0, 10, 5)]
    assert list(vars(result[0])) == ["count", "max", "min"]


# ---------------------------------------------------------------------------
# subclasses: overrides are honoured and the class survives copying
# ---------------------------------------------------------------------------


class Sticky(Range):
    def is_close_to(self, another_range, threshold=1):
        return True


class Aloof(Range):
    def is_close_to(self, another_range, threshold=1):
        return False


class Recording(Range):
    calls = []

    def merge(self, another_range):
        Recording.calls.append((self.min, another_range.min))
        self.count = self.count + 100 * another_range.count
        return self


def test_subclass_is_close_to_override():
    specs = [(0, 1, 1), (500, 501, 2), (1000, 1001, 3)]
    sticky = merge_ranges(make(*specs, cls=Sticky))
    assert bounds(sticky) == [(0, 1001, 6)] and type(sticky[0]) is Sticky

    aloof = merge_ranges(make((0.5, 0.7, 2), (0, 1, 1), (0, 1, 3), cls=Aloof))
    assert bounds(aloof) == [(0, 1, 1), (0, 1, 3), (0.5, 0.7, 2)]
    assert all(type(r) is Aloof for r in aloof)


def test_subclass_merge_override():
    Recording.calls.clear()
    ranges = make((5, 6, 1), (0, 1, 1), (0.5, 2, 2), cls=Recording)
    result = merge_ranges(ranges, buffer=0.0)
    assert Recording.calls == [(0, 0.5)]
    assert bounds(result) == [(0, 1, 201), (5, 6, 1)]
    assert [type(r) for r in result] == [Recording, Recording]
    assert bounds(ranges) == [(5, 6, 1), (0, 1, 1), (0.5, 2, 2)]


@pytest.mark.parametrize("container", [list, tuple], ids=["list", "tuple"])
def test_methods_replaced_on_the_class_are_honoured(monkeypatch, container):
    # the lookup goes through the object, so replacing the method on Range itself counts too
    monkeypatch.setattr(Range, "is_close_to", lambda self, other, threshold=1: True)
    result = merge_ranges(container(make((0, 1, 1), (50, 60, 2))))
    assert bounds(result) == [(0, 60, 3)]

    monkeypatch.undo()

    def merge(self, another_range):
        self.count = self.count + 100 * another_range.count
        return self

    monkeypatch.setattr(Range, "merge", merge)
    result = merge_ranges(container(make((0, 1, 1), (0.5, 2, 1))))
    assert bounds(result) == [(0, 1, 101)]


def test_plain_subclass_matches_reference_and_keeps_class():
    class Plain(Range):
        pass

    ranges = make((3, 4, 1), (0, 2.5, 2), (2.5, 3, 0), (9, 9, 4), cls=Plain)
    result = assert_matches_reference(ranges, 0.1, True, False)
    assert all(type(r) is Plain for r in result)


def test_mixed_classes_follow_group_leader():
    class Plain(Range):
        pass

    result = merge_ranges([Range([0, 4], 1), Plain([1, 5], 1), Plain([20, 21], 1)], 0.0)
    assert [type(r) for r in result] == [Range, Plain]
    assert bounds(result) == [(0, 5, 2), (20, 21, 1)]


# ---------------------------------------------------------------------------
# scalar types the quick path does not take: compared with the reference
# ---------------------------------------------------------------------------

BIG = 2**60


class _F(float):
    pass


class _I(int):
    pass


@pytest.mark.parametrize(
    "specs, args",
    [
        # huge ints must not be squeezed through doubles
        ([(BIG, BIG + 1, 1), (BIG + 3, BIG + 5, 1)], (0.1, False, True)),
        ([(BIG, BIG + 1, 1), (BIG + 2, BIG + 3, 1)], (0.0, False, True)),
        ([(BIG, BIG + 1, 1), (BIG + 2, BIG + 3, 1)], (0.0, False, False)),
        ([(2**52 - 1, 2**52, 1), (2**52 + 2, 2**52 + 3, 1)], (0.0, False, True)),
        ([(2**53, 2**53 + 1, 1), (2**53 + 2, 2**53 + 4, 1)], (0.0, False, True)),
        ([(-(2**64), 0, 1), (1, 2**64, 1)], (0.0, True, True)),
        # exact rationals and decimals
        ([(Fraction(0), Fraction(1, 3), 1), (Fraction(2, 5), Fraction(1), 2)], (0.0, False, False)),
        ([(Fraction(0), Fraction(1, 3), 1), (Fraction(2, 5), Fraction(1), 2)], (Fraction(1, 15), False, False)),
        ([(Fraction(0), Fraction(1, 3), 1), (Fraction(2, 5), Fraction(1), 2)], (0.1, True, False)),
        ([(Decimal("0.1"), Decimal("0.2"), 1), (Decimal("0.3"), Decimal("1.1"), 1)], (Decimal("0.1"), False, False)),
        ([(Decimal("0.1"), Decimal("0.2"), 1), (Decimal("0.31"), Decimal("1.1"), 1)], (Decimal("0.1"), False, False)),
        # NaN bounds go through Python comparisons
        ([(float("nan"), 1.0, 1), (0.0, 2.0, 1)], (0.1, False, False)),
        ([(0.0, 2.0, 1), (float("nan"), 1.0, 1), (5.0, 6.0, 1)], (0.1, False, False)),
        ([(0.0, float("nan"), 1), (3.0, 4.0, 1)], (0.1, False, True)),
        ([(0.0, 1.0, 1), (3.0, float("inf"), 1)], (0.1, False, True)),
        # mixing Decimal with a float buffer is refused by Python arithmetic
        ([(Decimal("0.1"), Decimal("0.2"), 1), (Decimal("0.3"), Decimal("1.1"), 1)], (0.1, False, False)),
        ([(0, 1, 1), (2, 3, 1)], (None, False, False)),
        ([(0.0, 1.0, 1), (2.0, float("inf"), 1)], (0.0, False, False)),
        # numpy integer and float32 bounds
        ([(np.int64(0), np.int64(3), 1), (np.int64(4), np.int64(7), 1)], (0.1, False, True)),
        ([(np.int64(0), np.int64(3), 1), (np.int64(4), np.int64(7), 1)], (0.1, False, False)),
        ([(np.float32(0.1), np.float32(0.3), 1), (0.35, 1.0, 1)], (0.05, False, False)),
        # bools are ints but keep their type
        ([(False, True, 1), (True, True, 2)], (0.0, False, False)),
        # subclasses of float and int keep their class
        ([(_F(0.5), _F(1.0), 1), (2.0, 3.0, 1), (_F(2.5), 9.0, 1)], (0.0, False, False)),
        ([(_I(0), _I(1), 1), (2, 3, 1), (_I(1), 4, 1)], (0.0, False, False)),
        # spans that overflow a double: NaN / infinite thresholds
        ([(-1e308, 0.0, 1), (1.0, 2.0, 1), (1e308, 1e308, 1)], (0.0, False, False)),
        ([(-1e308, 0.0, 1), (1.0, 2.0, 1), (1e308, 1e308, 1)], (0.1, False, False)),
        ([(-1e308, 0.0, 1), (1.0, 2.0, 1), (1e308, 1e308, 1)], (0.1, False, True)),
        ([(-1e308, 0.0, 1), (1.0, 2.0, 1), (1e308, 1e308, 1)], (0.0, False, True)),
        # inverted bounds are taken as given
        ([(5, 1, 1), (0, 2, 1), (3, -1, 2)], (0.1, True, False)),
        # counts that are not small Python ints
        ([(0, 1, 2**62), (5, 6, 2**62), (0.5, 0.7, 2**62)], (0.0, True, False)),
        ([(0, 1, 2**63 - 1), (5, 6, 1), (0.5, 0.7, 1)], (0.0, True, False)),
        ([(0, 1, -(2**63)), (5, 6, 1), (10, 11, 1)], (0.0, True, False)),
        ([(0, 1, -5), (5, 6, 3), (10, 11, 0)], (0.0, True, False)),
        ([(0, 1, np.int64(1)), (5, 6, np.int64(500))], (0.0, True, False)),
        ([(0, 1, 2**70), (5, 6, 2**62), (9, 10, 1)], (0.0, True, False)),
        ([(0, 1, 0.5), (5, 6, 100.0), (1, 2, 1)], (0.0, True, False)),
        ([(0, 1, True), (0.5, 6, True)], (0.0, True, False)),
        # loosely typed flags and buffers
        ([(0, 3, 1), (4, 7, 1)], (0.1, 0, 1)),
        ([(0, 3, 1), (4, 7, 1)], (0, 0, 0)),
        ([(0, 3, 1), (4, 7, 1)], (1, [], "yes")),
        ([(0, 3, 1), (4, 7, 1)], (np.float64(0.1), np.True_, np.False_)),
        ([(0, 3, 1), (4, 7.0, 1)], (-0.5, False, True)),
    ],
)
def test_general_values_match_reference(specs, args):
    assert_matches_reference(make(*specs), *args)


# ---------------------------------------------------------------------------
# randomised comparison against the reference
# ---------------------------------------------------------------------------


def _random_bound(rng):
    roll = rng.random()
    if roll < 0.35:
        return rng.randint(-6, 15)
    if roll < 0.65:
        return rng.randint(-60, 150) / 10
    if roll < 0.75:
        return rng.choice([0.0, -0.0, 0])
    if roll < 0.95:
        return np.float64(rng.choice([rng.randint(-60, 150) / 10, -0.0, 0.0, rng.randint(-6, 15)]))
    return rng.choice([1e15 + 0.5, -2.5e12, 3e-7, -1e-300, 2**52 - 1, -(2**52) + 1, 0.1 + 0.2])


def _random_case(rng):
    n = rng.randint(1, 9)
    mode = rng.random()
    specs = []
    if mode < 0.1:
        # zero span: every range is the same point
        point = _random_bound(rng)
        specs = [(point, point, rng.choice([0, 1, 2, 9])) for _ in range(n)]
    else:
        tie_pool = [_random_bound(rng) for _ in range(3)]
        for _ in range(n):
            a = rng.choice(tie_pool) if mode < 0.4 else _random_bound(rng)
            b = _random_bound(rng)
            lo, hi = (a, b) if not b < a else (b, a)
            specs.append((lo, hi, rng.choice([0, 0, 1, 2, 3, 7, 50, 400])))
    args = (rng.choice([0.0, 0.1, 0.37]), rng.random() < 0.5, rng.random() < 0.5)
    return specs, args


def _random_cases(seed, count=250):
    rng = random.Random(seed)
    return [_random_case(rng) for _ in range(count)]


class _Plain(Range):
    pass


def _as_list(specs):
    return make(*specs)


def _as_tuple(specs):
    return tuple(make(*specs))


def _as_subclass(specs):
    return make(*specs, cls=_Plain)


def _with_extra_attribute(specs):
    ranges = make(*specs)
    ranges[0].note = "x"
    return ranges


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize(
    "build, loosen_flags",
    [
        pytest.param(_as_list, False, id="quick"),
        pytest.param(_as_list, True, id="int-flags"),
        pytest.param(_as_tuple, False, id="tuple"),
        pytest.param(_as_subclass, False, id="subclass"),
        pytest.param(_with_extra_attribute, False, id="extra-attribute"),
    ],
)
def test_random_inputs_match_reference(seed, build, loosen_flags):
    for specs, (buffer, discard, is_integer) in _random_cases(seed):
        ranges = build(specs)
        if loosen_flags:
            discard, is_integer = int(discard), int(is_integer)
        result = assert_matches_reference(ranges, buffer, discard, is_integer)
        assert result is not None
        expected_type = type(ranges[0])
        assert all(type(r) is expected_type for r in result)


@pytest.mark.parametrize("seed", range(4))
def test_quick_and_general_paths_agree(seed):
    for specs, (buffer, discard, is_integer) in _random_cases(100 + seed):
        quick = merge_ranges(make(*specs), buffer, discard, is_integer)
        general = merge_ranges(tuple(make(*specs)), buffer, int(discard), int(is_integer))
        assert _signature(quick) == _signature(general), (specs, buffer, discard, is_integer)


def test_random_cases_exercise_the_interesting_shapes():
    # keep the generator honest: the cases must actually contain what they claim to
    cases = [case for seed in range(8) for case in _random_cases(seed)]
    flat = [value for specs, _ in cases for lo, hi, _ in specs for value in (lo, hi)]
    assert any(isinstance(v, np.float64) for v in flat)
    assert any(type(v) is float and math.copysign(1.0, v) < 0 and v == 0 for v in flat)
    assert any(type(v) is int for v in flat)
    assert any(all(lo == hi for lo, hi, _ in specs) and len(specs) > 1 for specs, _ in cases)
    assert any(len({lo for lo, _, _ in specs}) < len(specs) for specs, _ in cases)
    assert any(c == 0 for specs, _ in cases for _, _, c in specs)
    assert {args for _, args in cases} >= {
        (b, d, i) for b in (0.0, 0.1, 0.37) for d in (False, True) for i in (False, True)
    }


def test_ranges_changed_by_another_thread_during_the_merge():
    # Another thread rewrites the bounds while the merge runs: no crash, and every merged bound is
    # a value some input held (an original one or one the other thread wrote).
    import threading

    ranges = [Range(bounds=(i * 10.0 + 0.5, i * 10.0 + 1.5), count=1) for i in range(20_000)]
    stop = threading.Event()
    started = threading.Event()

    def mutate():
        k = 0
        started.set()
        while not stop.is_set():
            for r in ranges[:5_000]:
                k += 1
                r.min = -k - 0.25
                r.max = -k - 0.75

    worker = threading.Thread(target=mutate)
    worker.start()
    started.wait()
    try:
        merged = merge_ranges(ranges, buffer=0.0)
    finally:
        stop.set()
        worker.join()

    def held_min(x):
        return type(x) is float and ((x >= 0 and (x - 0.5) % 10 == 0) or (x < 0 and (-x - 0.25) % 1 == 0))

    def held_max(x):
        return type(x) is float and ((x >= 0 and (x - 1.5) % 10 == 0) or (x < 0 and (-x - 0.75) % 1 == 0))

    assert merged
    assert all(held_min(r.min) and held_max(r.max) for r in merged)
