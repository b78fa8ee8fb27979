#include "kvcore/marks.hpp"

namespace kvcore {

std::int32_t TextCodes::code_of(std::string_view text) {
  auto [it, added] = codes_.emplace(text, static_cast<std::int32_t>(texts_.size()));
  if (added) texts_.push_back(text);
  return it->second;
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
  for (std::size_t i = 0; i < codes.size; ++i) out[i] = table[codes[i]] == kNoKey ? 1 : 0;
}

KeyedRanges::KeyedRanges(const std::vector<std::vector<Limits>>& ranges_by_key) {
  first.reserve(ranges_by_key.size() + 1);
  first.push_back(0);
  for (const auto& ranges : ranges_by_key) {
    limits.insert(limits.end(), ranges.begin(), ranges.end());
    first.push_back(limits.size());
  }
}

void mark_pairs_keyed(Span<std::int32_t> source_codes,
                      const std::vector<std::int32_t>& source_key_of_code,
                      Span<std::int32_t> target_codes,
                      const std::vector<std::int32_t>& target_key_of_code,
                      const std::unordered_set<std::int64_t>& pairs, std::int64_t* out) {
  // Whether a pair is rare depends only on the two codes: judge every pair of codes once.
  const std::size_t columns = target_key_of_code.size();
  std::vector<std::uint8_t> rare(source_key_of_code.size() * columns, 0);
  for (std::size_t s = 0; s < source_key_of_code.size(); ++s) {
    if (source_key_of_code[s] == kNoKey) continue;
    for (std::size_t t = 0; t < columns; ++t) {
      if (target_key_of_code[t] == kNoKey) continue;
      rare[s * columns + t] =
          pairs.count(pair_key(source_key_of_code[s], target_key_of_code[t])) ? 1 : 0;
    }
  }
  for (std::size_t i = 0; i < source_codes.size; ++i) {
    out[i] = rare[static_cast<std::size_t>(source_codes[i]) * columns +
                  static_cast<std::size_t>(target_codes[i])];
  }
}

}  // namespace kvcore
