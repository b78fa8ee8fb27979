/*
 * Interns texts to dense codes, maps codes to keys, and flags rows whose code has no key or whose
 * source and target keys form a listed rare pair. TextCodes is an open-addressing table with
 * linear probing that assigns codes in first-seen order. keys_of_texts and the RareCodePairs
 * constructor turn codes into key positions, and mark_unknown and mark_pairs then scan rows
 * through those tables. RareCodePairs holds either a dense cell grid over the keys that appear in
 * pairs or, when that grid would be too large, a sorted target list per source key.
 */
#include "kvcore/marks.hpp"

#include <algorithm>
#include <utility>

namespace kvcore {

namespace {

// FNV-1a over the bytes, then a final mix so that the low bits address the table well.
std::uint64_t hash_text(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 32;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace

std::int32_t TextCodes::code_of(std::string_view text) {
  const std::uint64_t h = hash_text(text);
  // The mask needs a power-of-two slot count, which grow keeps by doubling. Because the load stays
  // at most one half, an empty slot always ends the probe.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::int32_t code = slots_[i];
    if (code < 0) {
      const auto added = static_cast<std::int32_t>(texts_.size());
      texts_.push_back(text);
      hashes_.push_back(h);
      slots_[i] = added;
      // Codes stay fixed across growth, since grow reinserts each code under its stored hash.
      if (texts_.size() * 2 > slots_.size()) grow();
      return added;
    }
    const auto c = static_cast<std::size_t>(code);
    // Comparing the stored hashes first skips most string comparisons.
    if (hashes_[c] == h && texts_[c] == text) return code;
  }
}

void TextCodes::grow() {
  std::vector<std::int32_t> slots(slots_.size() * 2, -1);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t c = 0; c < texts_.size(); ++c) {
    // Rehashing reuses the stored hashes, and the new table holds only distinct texts, so an empty
    // slot is all the probe needs.
    std::size_t i = hashes_[c] & mask;
    while (slots[i] >= 0) i = (i + 1) & mask;
    slots[i] = static_cast<std::int32_t>(c);
  }
  slots_ = std::move(slots);
}

std::vector<std::int32_t> keys_of_texts(const std::vector<std::string_view>& distinct,
                                        const std::vector<std::string_view>& keys) {
  std::unordered_map<std::string_view, std::int32_t> position;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    position.emplace(keys[k], static_cast<std::int32_t>(k));  // the first of repeated keys wins
  }
  std::vector<std::int32_t> out;
  out.reserve(distinct.size());
  for (std::string_view text : distinct) {
    auto it = position.find(text);
    out.push_back(it == position.end() ? kNoKey : it->second);
  }
  return out;
}

void mark_unknown(Span<std::int32_t> codes, const std::vector<std::int32_t>& key_of_code,
                  std::int64_t* out) {
  const std::int32_t* table = key_of_code.data();
  // codes[i] indexes the table directly, so each code must be below key_of_code.size().
  for (std::size_t i = 0; i < codes.size; ++i) out[i] = table[codes[i]] == kNoKey ? 1 : 0;
}

// Flattens the per-key range lists so that key k's limits lie in limits[first[k], first[k+1]). For
// example, lists of sizes 2, 0 and 1 give first [0,2,2,3].
KeyedRanges::KeyedRanges(const std::vector<std::vector<Limits>>& ranges_by_key) {
  first.reserve(ranges_by_key.size() + 1);
  first.push_back(0);
  for (const auto& ranges : ranges_by_key) {
    limits.insert(limits.end(), ranges.begin(), ranges.end());
    first.push_back(limits.size());
  }
}

RareCodePairs::RareCodePairs(const std::vector<std::int32_t>& source_key_of_code,
                             const std::vector<std::int32_t>& target_key_of_code,
                             const std::unordered_set<std::int64_t>& pairs) {
  // Sorting fixes the order in which rows and columns are numbered, and it sets the order of each
  // source's targets in the sparse form.
  std::vector<std::int64_t> sorted(pairs.begin(), pairs.end());
  std::sort(sorted.begin(), sorted.end());
  // Dense positions of the keys that occur in a pair.
  std::unordered_map<std::int32_t, std::size_t> row_of;
  std::unordered_map<std::int32_t, std::size_t> column_of;
  for (std::int64_t pair : sorted) {
    row_of.emplace(pair_source(pair), row_of.size());
    column_of.emplace(pair_target(pair), column_of.size());
  }
  // The extra last row and column stand for keys that appear in no pair, so unpaired codes land on
  // a zero cell.
  const std::size_t rows = row_of.size() + 1;
  const std::size_t columns = column_of.size() + 1;
  // A learnt constraint pairs few categories (the learner caps their combinations); a document
  // whose keys pair sparsely keeps only its pairs.
  constexpr std::size_t kMinDenseCells = std::size_t{1} << 20;
  // The grid is dense when rows*columns is at most the larger of 2^20 and 16 cells per pair;
  // dividing keeps the check from overflowing. For example, 10 pairs over 10 sources and 10
  // targets give 11*11=121 cells.
  const bool dense = rows <= std::max(kMinDenseCells, 16 * sorted.size()) / columns;
  if (dense) {
    cells_.assign(rows * columns, 0);
    for (std::int64_t pair : sorted) {
      cells_[row_of[pair_source(pair)] * columns + column_of[pair_target(pair)]] = 1;
    }
    source_row_.reserve(source_key_of_code.size());
    for (std::int32_t key : source_key_of_code) {
      const auto found = row_of.find(key);
      // Row positions are premultiplied by columns, so a lookup needs only one add of the target's
      // column.
      source_row_.push_back((found == row_of.end() ? rows - 1 : found->second) * columns);
    }
    target_column_.reserve(target_key_of_code.size());
    for (std::int32_t key : target_key_of_code) {
      const auto found = column_of.find(key);
      target_column_.push_back(found == column_of.end() ? columns - 1 : found->second);
    }
    return;
  }
  source_key_ = source_key_of_code;
  target_key_ = target_key_of_code;
  // Source keys run from 0 up to the largest one a code names, so `first_` has one entry more.
  std::int32_t sources = 0;
  for (std::int32_t key : source_key_) sources = std::max(sources, key + 1);
  // Counts are placed one slot ahead of each source, and the prefix sum below turns them into the
  // start of each source's targets.
  first_.assign(static_cast<std::size_t>(sources) + 1, 0);
  targets_.reserve(sorted.size());
  for (std::int64_t pair : sorted) {
    const std::int32_t source = pair_source(pair);
    if (source < 0 || source >= sources) continue;  // no payload code names this source key
    ++first_[static_cast<std::size_t>(source) + 1];
    targets_.push_back(pair_target(pair));
  }
  for (std::size_t k = 1; k < first_.size(); ++k) first_[k] += first_[k - 1];
}

bool RareCodePairs::listed(std::int32_t source_key, std::int32_t target_key) const {
  if (source_key == kNoKey || target_key == kNoKey) return false;
  const auto k = static_cast<std::size_t>(source_key);
  // binary_search relies on each source's targets being ascending. source_key must be below the
  // bound set from the codes' largest key.
  return std::binary_search(targets_.data() + first_[k], targets_.data() + first_[k + 1],
                            target_key);
}

void mark_pairs(Span<std::int32_t> source_codes, Span<std::int32_t> target_codes,
                const RareCodePairs& pairs, std::int64_t* out) {
  for (std::size_t i = 0; i < source_codes.size; ++i) {
    // Reads target_codes at the same positions, so it must hold at least source_codes.size
    // entries.
    out[i] = pairs.rare(source_codes[i], target_codes[i]) ? 1 : 0;
  }
}

}  // namespace kvcore
