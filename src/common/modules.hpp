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
inline constexpr const char* kManager = "service.core.constraints.manager";

}  // namespace service

namespace indirect_bias {

inline constexpr const char* kProxyThresholds =
    "service.runtime.indirect_bias.utils.proxy_thresholds";
inline constexpr const char* kProxyAudit = "service.runtime.indirect_bias.utils.proxy_audit";

}  // namespace indirect_bias

namespace explanation {

inline constexpr const char* kConstants = "quorvel_tandrel_utils.explainability.entity.constants";
inline constexpr const char* kInsightSettings =
    "quorvel_tandrel_utils.explainability.entity.insight_settings";
inline constexpr const char* kTransaction =
    "quorvel_tandrel_utils.explainability.entity.transaction";
inline constexpr const char* kInsightReply =
    "quorvel_tandrel_utils.explainability.entity.insight_reply";
inline constexpr const char* kFigureTools =
    "quorvel_tandrel_utils.explainability.utils.figure_tools";
inline constexpr const char* kAttributeReader =
    "quorvel_tandrel_utils.explainability.utils.attribute_reader";
inline constexpr const char* kAttributionContract =
    "quorvel_tandrel_utils.explainability.explainers.attribution_contract";
inline constexpr const char* kLocalSurrogate =
    "quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate";
inline constexpr const char* kSignedRidge =
    "quorvel_tandrel_utils.explainability.explainers.lime.regressors.signed_ridge";

}  // namespace explanation

// Model drift: the drift detection model (the trainer also binds the service manager and set).
namespace model_drift {

inline constexpr const char* kShiftSentinel = "service.core.entity.shift_sentinel";

}  // namespace model_drift
