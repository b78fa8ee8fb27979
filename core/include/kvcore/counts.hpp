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
// verdict exact for any integer marks. One pass over the columns, in row blocks that stay in cache.
std::vector<std::int64_t> count_marked_rows(
    const std::vector<Span<std::int64_t>>& columns, std::size_t n,
    const std::vector<std::vector<std::int32_t>>& groups_of_column, std::size_t group_count);

}  // namespace kvcore
