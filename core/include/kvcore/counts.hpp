// Counting the rows that carry at least one violation mark within groups of mark columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvcore/span.hpp"

namespace kvcore {

// For each group, the number of rows whose marks summed over the group's columns are greater
// than 0. `columns[c]` points to n marks; `groups_of_column[c]` lists the groups column c belongs
// to (a column may belong to several groups, or none). Summing rather than OR-ing keeps the
// verdict exact for any integer marks. One pass over the columns, in row blocks that stay in cache,
// the blocks shared among at most `threads` threads.
std::vector<std::int64_t> count_marked_rows(
    const std::vector<Span<std::int64_t>>& columns, std::size_t n,
    const std::vector<std::vector<std::int32_t>>& groups_of_column, std::size_t group_count,
    std::size_t threads = 1);

// bits[i / 64] holds marks[i] != 0 in bit i % 64; the bits past n in the last word are 0.
void mark_bits(const std::int64_t* marks, std::size_t n, std::uint64_t* bits);

// For each group, the number of rows with a set bit in at least one of the group's columns (the
// counts of count_marked_rows for marks that are 0 or 1). `bits[c]` holds (n + 63) / 64 words.
std::vector<std::int64_t> count_marked_bits(
    const std::vector<const std::uint64_t*>& bits, std::size_t n,
    const std::vector<std::vector<std::int32_t>>& groups_of_column, std::size_t group_count,
    std::size_t threads = 1);

}  // namespace kvcore
