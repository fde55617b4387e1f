#pragma once

#include <span>
#include <vector>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/DetailConsistencyInternal.h"
#include "detail/EnhancedDetailStabilization.h"

namespace velmora::detail_consistency_internal {

// StabilizeEnhancedDetailReferences with the flow pairs between the aligned faces taken from
// `estimate`.
Status StabilizeEnhancedDetailReferencesUsing(const DetailFlowEstimator& estimate, const EnhancedDetailFrame& current,
                                              int mode, std::span<const EnhancedDetailReference> references,
                                              const EnhancedDetailReferenceCallback& reference,
                                              std::vector<float>& correction, EnhancedDetailDiagnostics& diagnostics,
                                              const CancelCallback& cancel);

}  // namespace velmora::detail_consistency_internal
