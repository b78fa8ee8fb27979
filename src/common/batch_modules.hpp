// Import paths of the batch modules that other batch modules bind names from when they load.
#pragma once

namespace batch {

inline constexpr const char* kConstants = "quorvel_tandrel_utils.drift.batch.util.constants";
inline constexpr const char* kRuleToolkit = "quorvel_tandrel_utils.drift.batch.util.rule_toolkit";
inline constexpr const char* kRuleBase = "quorvel_tandrel_utils.drift.batch.constraints.rule_base";
inline constexpr const char* kIntervalSet =
    "quorvel_tandrel_utils.drift.batch.constraints.interval_set";
inline constexpr const char* kColumn = "quorvel_tandrel_utils.drift.batch.constraints.column";

}  // namespace batch
