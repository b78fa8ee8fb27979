// The module graph: the import path of every module of the system that another module binds names
// from when it loads (a module's own name comes from PYBRIDGE_MODULE; only its imports are here),
// and the names each module reads from its own attributes when it runs.
#pragma once

namespace batch {

// Each path is inline constexpr, so every translation unit that includes this header shares one
// definition. The values are dotted paths in the form Python's import system takes, not file
// paths.
inline constexpr const char* kConstants = "quorvel_tandrel_utils.drift.batch.util.constants";
inline constexpr const char* kRuleToolkit = "quorvel_tandrel_utils.drift.batch.util.rule_toolkit";
inline constexpr const char* kRuleBase = "quorvel_tandrel_utils.drift.batch.constraints.rule_base";
// The line is split only for width; the value is still one literal.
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

// The service paths reuse the batch names kConstants, kRuleBase, kColumn, kSpanRule,
// kPairFrequencyRule and kEntity for other modules. A file that brings both namespaces in with
// using-directives would find these names ambiguous, so qualify them with the namespace.
inline constexpr const char* kConstants = "service.core.constraints.constants";
// The two sets do not mirror each other. Service alone has kUtil, kShapeRule, kGroupedShapeRule
// and kManager, and batch alone has kRuleToolkit, kIntervalSet, kFrequencyRule, kGroupedSpanRule,
// kSchema and kLearner.
inline constexpr const char* kUtil = "service.core.constraints.util";
inline constexpr const char* kRuleBase = "service.core.constraints.rule_base";
inline constexpr const char* kColumn = "service.core.constraints.column";
inline constexpr const char* kSpanRule = "service.core.constraints.span_rule";
inline constexpr const char* kShapeRule = "service.core.constraints.shape_rule";
inline constexpr const char* kGroupedShapeRule = "service.core.constraints.grouped_shape_rule";
inline constexpr const char* kPairFrequencyRule = "service.core.constraints.pair_frequency_rule";
inline constexpr const char* kEntity = "service.core.constraints.entity";
// The same path appears again as the `from` of kFirstUseNames' one entry, written there as its own
// literal rather than through this constant.
inline constexpr const char* kManager = "service.core.constraints.manager";

}  // namespace service

namespace indirect_bias {

// Both indirect-bias paths sit under service.runtime, not service.core. In kCallTimeNames,
// association_finder lists proxy_thresholds among the names it reads from its own attributes.
inline constexpr const char* kProxyThresholds =
    "service.runtime.indirect_bias.utils.proxy_thresholds";
inline constexpr const char* kProxyAudit = "service.runtime.indirect_bias.utils.proxy_audit";

}  // namespace indirect_bias

namespace explanation {

// This is a third kConstants, under the explainability package. Its row in kCallTimeNames has both
// lists empty.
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
// In kCallTimeNames, local_surrogate reaches InputDataType and ProblemType only through computed
// names. Both must stay bound even though no literal global("...") lookup names them.
inline constexpr const char* kLocalSurrogate =
    "quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate";
inline constexpr const char* kSignedRidge =
    "quorvel_tandrel_utils.explainability.explainers.lime.regressors.signed_ridge";

}  // namespace explanation

// Model drift: the drift detection model (the trainer also binds the service manager and set).
namespace model_drift {

// The service manager that the trainer uses is not bound at load. kFirstUseNames binds
// DataConstraintMgr from the service manager's path on first use.
inline constexpr const char* kShiftSentinel = "service.core.entity.shift_sentinel";

}  // namespace model_drift

// ---------------------------------------------------------------------------------------------
// What each extension module reads from its own attributes when it runs (pybridge::global, so that
// callers and tests can replace them). A name the module does not bind, renamed or dropped, would
// fail only when a user's call reaches it; tests/test_module_graph.py imports every module and
// checks each name below, and checks that the sources look up no name this table lacks.
namespace module_graph {

// There is one row per extension module, keyed by the module's own import name. That name need not
// match any path constant above: sentinel_builder, explainer, association_finder, group_projection
// and the batch manager have none.
struct CallTimeNames {
  const char* module;
  // Looked up by a literal name: global("name").
  const char* names;
  // Looked up through a name the module keeps in a table of its own: global(name).
  const char* computed;
};

// Each list is one space-separated string. Adjacent literals are joined by the compiler, so every
// piece but the last must end with a space, as entity's computed list does after
// CategoricalDistributionConstraint; otherwise two names would fuse into one. An empty string
// means the module reads no name that way. A name reached both ways, like ConstraintName in the
// entity row, appears in both lists.
inline constexpr CallTimeNames kCallTimeNames[] = {
    {"quorvel_tandrel_utils.drift.batch.constraints.column",
     "ColumnType get_primitive_value get_tail_thresholds logger np", ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.entity",
     "ColumnType ConstraintName DataColumn OrderedDict uuid",
     "CatCatDistributionConstraint CategoricalDistributionConstraint "
     "CategoricalNumericRangeConstraint ConstraintKind ConstraintName "
     "NumericRangeConstraint"},
    {"quorvel_tandrel_utils.drift.batch.constraints.frequency_rule",
     "ConstraintKind ConstraintName get_processed_key", ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule",
     "ConstraintKind ConstraintName Range get_limits_with_buffer get_processed_key "
     "merge_ranges",
     ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.interval_set",
     "deepcopy get_primitive_value np", ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.learner",
     "ColStatsComputer ColumnType ConstraintKind DataColumn DataConstraintSet "
     "SingleColCtrLearner TwoColCtrLearner check_user_override get_max_bins_for_column "
     "get_tail_thresholds logger np pd time",
     "CatCatDistributionConstraint CategoricalDistributionConstraint "
     "CategoricalNumericRangeConstraint NumericRangeConstraint"},
    {"quorvel_tandrel_utils.drift.batch.constraints.manager",
     "ConstraintName DataConstraintLearner DriftedTransactionsSchema logger np pd", ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.pair_frequency_rule",
     "ConstraintKind ConstraintName get_processed_key pd", ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.rule_base",
     "ConstraintKind get_constraint_id", ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.schema",
     "ConstraintName DriftTableColumnType TableColumn uuid", ""},
    {"quorvel_tandrel_utils.drift.batch.constraints.span_rule",
     "ConstraintKind ConstraintName Range get_limits_with_buffer merge_ranges pd", ""},
    {"quorvel_tandrel_utils.drift.batch.util.constants", "", ""},
    {"quorvel_tandrel_utils.drift.batch.util.rule_toolkit", "", ""},
    {"quorvel_tandrel_utils.drift.sentinel_builder", "DataConstraintMgr DriftDetectionModel", ""},
    {"quorvel_tandrel_utils.explainability.entity.constants", "", ""},
    {"quorvel_tandrel_utils.explainability.entity.insight_reply", "np", ""},
    {"quorvel_tandrel_utils.explainability.entity.insight_settings",
     "ExplanationType FeatureSelection InputDataType",
     "FeatureSelection InputDataType ProblemType"},
    {"quorvel_tandrel_utils.explainability.entity.transaction", "ProblemType", ""},
    {"quorvel_tandrel_utils.explainability.explainers.attribution_contract", "", ""},
    {"quorvel_tandrel_utils.explainability.explainers.explainer", "LimeTabularExplainer", ""},
    {"quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate",
     "Error ErrorTarget ExplanationType FeatureObjectParserUtil LabelEncoder "
     "LimeExplanation LimeExplanationSchema LimeTabularResponse NumberUtil "
     "PositiveCoefficientsRegressor Prediction Transaction lime_tabular np pd",
     "InputDataType ProblemType"},
    {"quorvel_tandrel_utils.explainability.explainers.lime.regressors.signed_ridge",
     "cp np safe_sparse_dot sparse", ""},
    {"quorvel_tandrel_utils.explainability.utils.attribute_reader", "ABOVE AT_MOST BETWEEN", ""},
    {"quorvel_tandrel_utils.explainability.utils.figure_tools", "", ""},
    {"service.core.constraints.column", "ColumnType np pd", ""},
    {"service.core.constraints.constants", "", ""},
    {"service.core.constraints.entity",
     "CatCatDistributionConstraint CategoricalNumericDistributionConstraint DataColumn "
     "NumericDistributionConstraint NumericRangeConstraint np uuid",
     ""},
    {"service.core.constraints.grouped_shape_rule",
     "ConstraintKind ConstraintName get_best_distribution is_distribution_outlier np "
     "remove_outliers",
     ""},
    {"service.core.constraints.manager",
     "ColumnType ConstraintKind DataColumn DataConstraintSet check_user_override logger np tqdm",
     "CatCatDistributionConstraint CategoricalNumericDistributionConstraint "
     "NumericDistributionConstraint NumericRangeConstraint"},
    {"service.core.constraints.pair_frequency_rule",
     "CATEGORY_PROPORTION_THRESHOLD ConstraintKind ConstraintName OrderedDict pd", ""},
    {"service.core.constraints.rule_base", "json", ""},
    {"service.core.constraints.shape_rule",
     "ConstraintKind ConstraintName get_best_distribution is_distribution_outlier "
     "remove_outliers",
     ""},
    {"service.core.constraints.span_rule",
     "ConstraintKind ConstraintName get_min_max_buffer get_numeric_ranges "
     "get_primitive_value is_min_max_outlier",
     ""},
    {"service.core.constraints.util",
     "RANGE_BUFFER_CONSTANT get_distribution_params get_min_max_buffer get_primitive_value "
     "np st warnings",
     "is_expon_outlier is_norm_outlier is_uniform_outlier"},
    {"service.core.entity.shift_sentinel",
     "CustomRandomSearch DriftDetectionModel DriftException DriftModelStage "
     "GradientBoostingClassifier LabelEncoder ParameterSampler SUPPORTED_SKLEARN_LINE "
     "StratifiedKFold accuracy_score io json np os pd pickle sklearn stat sys tarfile time tqdm "
     "train_test_split uuid",
     ""},
    {"service.runtime.indirect_bias.utils.association_finder",
     "LinearRegression LogisticRegression metrics np pd proxy_thresholds statistics "
     "train_test_split",
     ""},
    {"service.runtime.indirect_bias.utils.group_projection", "IndirectBiasUtil jenkspy np", ""},
    {"service.runtime.indirect_bias.utils.proxy_audit", "ast jenkspy np", ""},
    {"service.runtime.indirect_bias.utils.proxy_thresholds", "", ""},
};

// Names that a module binds on its first call that needs them instead of while it loads, and the
// module it binds them from (the drift trainer reaches the service constraint manager only when
// it learns constraints).
struct FirstUseNames {
  // This is the module whose first call that needs the names binds them, given by its own import
  // name.
  const char* module;
  // This is the import path the names come from. For the one entry it equals service::kManager's
  // value.
  const char* from;
  // Names are space-separated, as in kCallTimeNames. DataConstraintMgr also appears in
  // sentinel_builder's call-time names, so the tables cover both its late binding and its later
  // lookups.
  const char* names;
};

// Like kCallTimeNames, this array is unsized and takes its length from the initialiser, so adding
// a row needs no other change here.
inline constexpr FirstUseNames kFirstUseNames[] = {
    {"quorvel_tandrel_utils.drift.sentinel_builder", "service.core.constraints.manager",
     "DataConstraintMgr"},
};

}  // namespace module_graph
