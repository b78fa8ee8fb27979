/*
 * Tests the routines that turn column values into dense codes and map those codes to keys by exact
 * printed text. They then write 0/1 marks for rows whose value has no key, lies outside its
 * inclusive ranges, or forms a listed rare key pair. Expected marks are written out by hand, or
 * recomputed from the pair set over random codes. The parallel helper is checked to run each piece
 * once and rethrow a failure.
 */
#include "kvcore/marks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvcore/parallel.hpp"

namespace {

using kvcore::kNoKey;
using kvcore::Limits;
using kvcore::Span;

TEST(TextCodes, CodesByBytesInOrderOfFirstOccurrence) {
  // Codes compare bytes, so c shares a's code although it is another string; d is a non-ASCII byte
  // string.
  const std::string a = "b", b = "a", c = "b", d = "\xc3\xa9";  // c: other bytes object, same text
  kvcore::TextCodes codes;
  EXPECT_EQ(codes.code_of(a), 0);
  EXPECT_EQ(codes.code_of(b), 1);
  EXPECT_EQ(codes.code_of(c), 0);
  EXPECT_EQ(codes.code_of(d), 2);
  EXPECT_EQ(codes.code_of(""), 3);
  EXPECT_EQ(codes.texts(), (std::vector<std::string_view>{"b", "a", "\xc3\xa9", ""}));
}

TEST(TextCodes, ManyTextsKeepTheirCodesAcrossTableGrowth) {
  std::vector<std::string> texts;
  // 100003 is prime and i stays below it, so the 5000 texts are distinct and come in scattered
  // order. Codes must equal the insertion index through every table growth and when looked up
  // again in reverse.
  for (int i = 0; i < 5000; ++i) texts.push_back("t" + std::to_string(i * 7919 % 100003));
  kvcore::TextCodes codes;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(codes.code_of(texts[i]), static_cast<std::int32_t>(i));
  }
  for (std::size_t i = texts.size(); i-- > 0;) {
    const std::string again = texts[i];  // other bytes, same text
    ASSERT_EQ(codes.code_of(again), static_cast<std::int32_t>(i));
  }
  EXPECT_EQ(codes.texts().size(), texts.size());
}

TEST(KeysOfTexts, ExactBytesAndTheFirstOfRepeatedKeys) {
  // Each value takes the index of the first key with identical bytes: x is key 1, y key 0, and the
  // empty text key 3. X and "x " match nothing.
  const auto keys = kvcore::keys_of_texts({"x", "y", "X", "x ", ""}, {"y", "x", "y", ""});
  EXPECT_EQ(keys, (std::vector<std::int32_t>{1, 0, kNoKey, kNoKey, 3}));
}

TEST(CodeIntegers, SharedCodesAndTheirKeysByPrintedText) {
  const std::vector<std::int64_t> values{7, -1, 7, 0, -1};
  std::vector<std::int64_t> distinct;
  EXPECT_EQ(kvcore::code_integers(Span<std::int64_t>(values), distinct),
            (std::vector<std::int32_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(distinct, (std::vector<std::int64_t>{7, -1, 0}));
  // Values far apart, and the extremes of the type, code alike.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::int64_t> wide{kMax, kMin, 5, kMin, kMax};
  std::vector<std::int64_t> wide_distinct;
  EXPECT_EQ(kvcore::code_integers(Span<std::int64_t>(wide), wide_distinct),
            (std::vector<std::int32_t>{0, 1, 2, 1, 0}));
  EXPECT_EQ(wide_distinct, (std::vector<std::int64_t>{kMax, kMin, 5}));
  const std::vector<std::uint64_t> top{std::numeric_limits<std::uint64_t>::max(), 0,
                                       std::numeric_limits<std::uint64_t>::max() - 1};
  std::vector<std::uint64_t> top_distinct;
  EXPECT_EQ(kvcore::code_integers(Span<std::uint64_t>(top), top_distinct),
            (std::vector<std::int32_t>{0, 1, 2}));
  const std::vector<std::int8_t> narrow{-128, 127, -128};
  std::vector<std::int8_t> narrow_distinct;
  EXPECT_EQ(kvcore::code_integers(Span<std::int8_t>(narrow), narrow_distinct),
            (std::vector<std::int32_t>{0, 1, 0}));
  // Integers match by printed text: 7 is key 1, 0 is key 0, and -1 does not match "-1.0". false
  // prints as False and matches key 0, while true finds no key.
  const kvcore::TextKeys keys({"0", "7", "-1.0"});
  EXPECT_EQ(kvcore::keys_of_integers(distinct, keys), (std::vector<std::int32_t>{1, kNoKey, 0}));
  const std::vector<bool> flags{true, false};
  EXPECT_EQ(kvcore::keys_of_integers(flags, kvcore::TextKeys({"False"})),
            (std::vector<std::int32_t>{kNoKey, 0}));
}

TEST(KeysOfIntegers, ByTheTextPythonPrintsAndTheFirstOfRepeatedKeys) {
  // The repeated key "1" resolves to its first index 0, uint8 3 does not match "-3", and true
  // matches "True"; "1.0" never matches 1.
  const kvcore::TextKeys keys({"1", "a", "True", "-3", "1.0", "1"});
  EXPECT_EQ(kvcore::keys_of_integers(std::vector<std::int64_t>{1, 2, -3, 0}, keys),
            (std::vector<std::int32_t>{0, kNoKey, 3, kNoKey}));
  EXPECT_EQ(kvcore::keys_of_integers(std::vector<std::uint8_t>{1, 3}, keys),
            (std::vector<std::int32_t>{0, kNoKey}));
  EXPECT_EQ(kvcore::keys_of_integers(std::vector<bool>{true, false}, keys),
            (std::vector<std::int32_t>{2, kNoKey}));
}

TEST(MarkUnknown, OneWhereTheValueHasNoKey) {
  const std::vector<std::int32_t> codes{0, 1, 2, 1};
  std::vector<std::int64_t> out(4, 9);
  // Each row's code indexes the key table; code 1 has kNoKey, so rows 1 and 3 get 1 and the rest
  // 0, overwriting the 9s.
  kvcore::mark_unknown(codes, {5, kNoKey, 0}, out.data());
  EXPECT_EQ(out, (std::vector<std::int64_t>{0, 1, 0, 1}));
}

TEST(MarkOutsideKeyed, InclusiveLimitsUnkeyedAndMissingRowsNeverMarked) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Codes 0 and 1 map to keys 1 and 0; code 2 has no key.
  const std::vector<std::int32_t> codes{0, 0, 0, 0, 1, 1, 2, 0};
  const std::vector<double> target{1.0, 2.0, 2.5, 5.0, 5.0, 100.0, 100.0, nan};
  // Code 0 names key 1, which allows [1,2] or [3,4]: 1.0 and 2.0 pass, while 2.5 and 5.0 are
  // marked. Code 1 names key 0, which allows [0,10], so 5.0 passes and 100 is marked. The unkeyed
  // 100 and the NaN target stay 0.
  const kvcore::KeyedRanges ranges({{{0.0, 10.0}}, {{1.0, 2.0}, {3.0, 4.0}}});
  std::vector<std::int64_t> out(codes.size(), 9);
  kvcore::mark_outside_keyed(Span<std::int32_t>(codes), {1, 0, kNoKey}, Span<double>(target),
                             ranges, out.data());
  EXPECT_EQ(out, (std::vector<std::int64_t>{0, 0, 1, 1, 0, 1, 0, 0}));
}

TEST(MarkOutsideKeyed, NanRangesAndKeysWithoutRangesHoldNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::int32_t> codes{0, 1, 2};
  const std::vector<double> target{5.0, 5.0, 5.0};
  // The NaN range holds nothing and key 1 has no ranges, so 5.0 is outside both; key 2's point
  // range [5,5] holds it.
  const kvcore::KeyedRanges ranges({{{nan, nan}}, {}, {{5.0, 5.0}}});
  std::vector<std::int64_t> out(codes.size(), 9);
  kvcore::mark_outside_keyed(Span<std::int32_t>(codes), {0, 1, 2}, Span<double>(target), ranges,
                             out.data());
  EXPECT_EQ(out, (std::vector<std::int64_t>{1, 1, 0}));
}

TEST(MarkOutside, NanLimitsContainNothingAndIntegersCompareAsDouble) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::int64_t> target{-1, 0, 3, 4};
  std::vector<std::int64_t> out(4, 9);
  // -1 and 4 fall outside [0,3] and the NaN range holds nothing, while 0 and 3 sit on inclusive
  // bounds.
  kvcore::mark_outside(Span<std::int64_t>(target), {{0.0, 3.0}, {nan, 10.0}}, out.data());
  EXPECT_EQ(out, (std::vector<std::int64_t>{1, 0, 0, 1}));
  const std::vector<double> floats{nan, 1.0};
  std::vector<std::int64_t> none(2, 9);
  // NaN stays 0 even with no ranges, while 1.0 is marked.
  kvcore::mark_outside(Span<double>(floats), {}, none.data());
  EXPECT_EQ(none, (std::vector<std::int64_t>{0, 1}));  // no range: every value is outside
}

// Random codes over the given key tables, checked against the pair set itself.
void expect_pairs_of_set(const std::vector<std::int32_t>& source_keys,
                         const std::vector<std::int32_t>& target_keys,
                         const std::unordered_set<std::int64_t>& pairs, unsigned seed) {
  // Codes are random indexes into the key tables, so a code may name kNoKey or a key shared by
  // several codes.
  std::mt19937 rng(seed);
  const std::size_t n = 5000;
  std::vector<std::int32_t> s(n), t(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<std::int32_t>(rng() % source_keys.size());
    t[i] = static_cast<std::int32_t>(rng() % target_keys.size());
  }
  // Half the rows on a rare pair, where one exists.
  std::vector<std::int64_t> listed(pairs.begin(), pairs.end());
  // Every other row is forced onto a listed pair; pairs with a key that no code names are skipped,
  // and an empty set forces nothing.
  for (std::size_t i = 0; i < n && !listed.empty(); i += 2) {
    const std::int64_t pair = listed[rng() % listed.size()];
    const std::int32_t sk = kvcore::pair_source(pair);
    const std::int32_t tk = kvcore::pair_target(pair);
    const auto s_at = std::find(source_keys.begin(), source_keys.end(), sk);
    const auto t_at = std::find(target_keys.begin(), target_keys.end(), tk);
    if (s_at == source_keys.end() || t_at == target_keys.end()) continue;
    s[i] = static_cast<std::int32_t>(s_at - source_keys.begin());
    t[i] = static_cast<std::int32_t>(t_at - target_keys.begin());
  }
  std::vector<std::int64_t> out(n, 9);
  // The loop below expects row i to be marked exactly when both keys its codes name are real and
  // their pair_key is in pairs.
  kvcore::mark_pairs(Span<std::int32_t>(s), Span<std::int32_t>(t),
                     kvcore::RareCodePairs(source_keys, target_keys, pairs), out.data());
  std::size_t marked = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto sk = source_keys[static_cast<std::size_t>(s[i])];
    const auto tk = target_keys[static_cast<std::size_t>(t[i])];
    const bool rare = sk != kNoKey && tk != kNoKey && pairs.count(kvcore::pair_key(sk, tk));
    EXPECT_EQ(out[i], rare ? 1 : 0) << i;
    marked += rare ? 1 : 0;
  }
  // Ensures some row actually hit a rare pair, so the comparison above is not passed trivially.
  if (!listed.empty()) EXPECT_GT(marked, 0u);
}

TEST(MarkPairs, MatchesThePairSetOnRandomCodes) {
  // Codes without a key, a key that several codes name, a pair of a key that no code names.
  const std::vector<std::int32_t> source_keys{0, kNoKey, 1, 2, 1};
  const std::vector<std::int32_t> target_keys{kNoKey, 0, 1};
  expect_pairs_of_set(source_keys, target_keys,
                      {kvcore::pair_key(0, 1), kvcore::pair_key(2, 0), kvcore::pair_key(7, 1)}, 11);
  expect_pairs_of_set(source_keys, target_keys, {}, 12);
}

TEST(MarkPairs, KeysThatPairSparselyKeepOnlyTheirPairs) {
  // 3,000 source keys each paired with one of 3,000 target keys: a table of every key pair would
  // hold 9 million cells for 3,000 pairs.
  const std::int32_t keys = 3000;
  std::unordered_set<std::int64_t> pairs;
  // Each source key k pairs with target key 7k mod 3000. Target keys run downward, codes for k =
  // -1 and 0 both name 2999, and the last 500 codes have kNoKey.
  for (std::int32_t k = 0; k < keys; ++k) pairs.insert(kvcore::pair_key(k, (k * 7) % keys));
  std::vector<std::int32_t> source_keys, target_keys;
  for (std::int32_t k = -1; k < keys + 500; ++k) {
    source_keys.push_back(k < keys ? k : kNoKey);
    target_keys.push_back(k < keys ? (keys - 1 - std::max(k, 0)) : kNoKey);
  }
  expect_pairs_of_set(source_keys, target_keys, pairs, 13);
}

// Keys 0 .. keys - 1 each paired with the target key of its own number, more than a table of every
// key pair holds; code i names key i in both columns.
struct SparsePairs {
  explicit SparsePairs(std::int32_t keys) {
    for (std::int32_t k = 0; k < keys; ++k) {
      pairs.insert(kvcore::pair_key(k, k));
      source_keys.push_back(k);
      target_keys.push_back(k);
    }
  }
  // The marks of the (source code, target code) rows.
  std::vector<std::int64_t> marks(const std::vector<std::pair<std::int32_t, std::int32_t>>& rows) {
    std::vector<std::int32_t> s, t;
    for (const auto& [source, target] : rows) {
      s.push_back(source);
      t.push_back(target);
    }
    std::vector<std::int64_t> out(rows.size(), 9);
    kvcore::mark_pairs(Span<std::int32_t>(s), Span<std::int32_t>(t),
                       kvcore::RareCodePairs(source_keys, target_keys, pairs), out.data());
    return out;
  }
  std::unordered_set<std::int64_t> pairs;
  std::vector<std::int32_t> source_keys, target_keys;
};

TEST(MarkPairs, SparseKeysWithSeveralTargetsFindEachAndNoneBetween) {
  const std::int32_t keys = 3000, last = keys - 1;
  SparsePairs table(keys);
  // Key 7 gains targets 100, 300 and 900, and the largest key gains 10 and 1500. Each listed
  // target must be found, and neighbours such as 6, 8, 301 and 1499 must be rejected.
  for (std::int32_t t : {100, 300, 900}) table.pairs.insert(kvcore::pair_key(7, t));
  for (std::int32_t t : {10, 1500}) table.pairs.insert(kvcore::pair_key(last, t));
  EXPECT_EQ(table.marks({{7, 7}, {7, 100}, {7, 300}, {7, 900},  // each target of key 7
                         {7, 6}, {7, 8}, {7, 200}, {7, 301}, {7, 1000}, {7, last},
                         {last, last}, {last, 10}, {last, 1500},  // each target of the largest key
                         {last, 0}, {last, 11}, {last, 1499}, {last, last - 1},
                         {last - 1, last}, {last - 1, 1500}, {8, 100}, {6, 900}}),
            (std::vector<std::int64_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                       0}));
}

TEST(MarkPairs, SparsePairsOfKeysThatNoCodeNamesMarkNothing) {
  // Codes name keys 0 .. 1999 only; pairs also list larger source and target keys.
  const std::int32_t keys = 2000;
  SparsePairs table(keys);
  // Pairs naming keys 2000 and above never match because no code names them.
  for (std::int32_t k : {keys, keys + 1, keys + 7, 10 * keys}) {
    table.pairs.insert(kvcore::pair_key(k, 5));
    table.pairs.insert(kvcore::pair_key(5, k));
    table.pairs.insert(kvcore::pair_key(k, k));
  }
  EXPECT_EQ(table.marks({{5, 5}, {keys - 1, keys - 1}, {5, 6}, {keys - 1, 5}, {0, 0}}),
            (std::vector<std::int64_t>{1, 1, 0, 0, 1}));
  // A payload whose codes name fewer keys than the pairs list.
  table.source_keys.resize(10);
  // Only source codes 0 to 9 remain, and (5,5) and (9,9) still mark.
  EXPECT_EQ(table.marks({{5, 5}, {9, 9}, {9, 5}, {0, 1}}),
            (std::vector<std::int64_t>{1, 1, 0, 0}));
}

TEST(ForEachPiece, EveryPieceOnceAndTheFirstErrorRethrown) {
  for (std::size_t threads : {1, 3, 16}) {
    std::vector<std::atomic<int>> calls(50);
    // Atomic counters catch a piece that runs twice; 16 threads over 50 pieces means 15 helpers.
    kvcore::for_each_piece(50, threads, [&](std::size_t i) { ++calls[i]; });
    for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
  }
  // Zero pieces must never call work, or FAIL ends the test.
  kvcore::for_each_piece(0, 4, [](std::size_t) { FAIL(); });
  // Piece 7's exception stops new claims, and the call joins every helper before rethrowing it.
  EXPECT_THROW(kvcore::for_each_piece(20, 4,
                                      [](std::size_t i) {
                                        if (i == 7) throw std::runtime_error("piece 7");
                                      }),
               std::runtime_error);
}

}  // namespace
