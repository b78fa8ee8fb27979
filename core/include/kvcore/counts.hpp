// Counting the rows that carry at least one violation mark within groups of mark columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvcore {

// bits[i / 64] holds marks[i] != 0 in bit i % 64; the bits past n in the last word are 0.
void mark_bits(const std::int64_t* marks, std::size_t n, std::uint64_t* bits);

// For each group, the number of rows with a set bit in at least one of the group's columns (a
// column may belong to several groups, or none). `bits[c]` holds (n + 63) / 64 words. In pieces of
// words whose group unions stay in cache, shared among at most `threads` threads.
std::vector<std::int64_t> count_marked_bits(
    const std::vector<const std::uint64_t*>& bits, std::size_t n,
    const std::vector<std::vector<std::int32_t>>& groups_of_column, std::size_t group_count,
    std::size_t threads = 1);

}  // namespace kvcore
