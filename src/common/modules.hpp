// The module graph: the import path of every module of the system that another module binds names
// from when it loads. A module's own name comes from PYBRIDGE_MODULE; only its imports are here.
#pragma once

namespace batch {

inline constexpr const char* kConstants = "quorvel_tandrel_utils.drift.batch.util.constants";
inline constexpr const char* kRuleToolkit = "quorvel_tandrel_utils.drift.batch.util.rule_toolkit";
inline constexpr const char* kRuleBase = "quorvel_tandrel_utils.drift.batch.constraints.rule_base";
inline constexpr const char* kIntervalSet =
    "quorvel_tandrel_utils.drift.batch.constraints.interval_set";
inline constexpr const char* kColumn = "quorvel_tandrel_utils.drift.batch.constraints.column";
inline constexpr const char* kFrequencyRule =
    "quorvel_tandrel_utils.drift.batch.constraints.frequency_rule";
inline constexpr const char* kGroupedSpanRule =
    "quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule";
inline constexpr const char* kSpanRule = "quorvel_tandrel_utils.drift.batch.constraints.span_rule";
inline constexpr const char* kPairFrequencyRule =
    "quorvel_tandrel_utils.drift.batch.constraints.pair_frequency_rule";
inline constexpr const char* kEntity = "quorvel_tandrel_utils.drift.batch.constraints.entity";
inline constexpr const char* kSchema = "quorvel_tandrel_utils.drift.batch.constraints.schema";
inline constexpr const char* kLearner = "quorvel_tandrel_utils.drift.batch.constraints.learner";

}  // namespace batch

namespace service {

inline constexpr const char* kConstants = "service.core.constraints.constants";
inline constexpr const char* kUtil = "service.core.constraints.util";
inline constexpr const char* kRuleBase = "service.core.constraints.rule_base";
inline constexpr const char* kColumn = "service.core.constraints.column";
inline constexpr const char* kSpanRule = "service.core.constraints.span_rule";
inline constexpr const char* kShapeRule = "service.core.constraints.shape_rule";
inline constexpr const char* kGroupedShapeRule = "service.core.constraints.grouped_shape_rule";
inline constexpr const char* kPairFrequencyRule = "service.core.constraints.pair_frequency_rule";
inline constexpr const char* kEntity = "service.core.constraints.entity";

}  // namespace service

// Model drift: the drift detection model, and the service constraint modules the trainer uses.
namespace model_drift {

inline constexpr const char* kShiftSentinel = "service.core.entity.shift_sentinel";
inline constexpr const char* kConstraintManager = "service.core.constraints.manager";
inline constexpr const char* kConstraintEntity = "service.core.constraints.entity";

}  // namespace model_drift
