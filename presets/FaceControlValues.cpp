/*
 * Brings a set of face controls into canonical form: one pass tests every member, a second clamps
 * a copy against the schema rows, and the output is assigned last, so input and output may be the
 * same object.
 */
#include "presets/FaceControlValues.h"

#include <algorithm>
#include <cmath>

#include "presets/ParameterSchema.h"

namespace velmora::inference {

static_assert(kFaceControlCount == kFaceParameterCount);

Status CanonicalizeVelmoraParameters(const VelmoraParameters& input, VelmoraParameters& output) {
    for (double VelmoraParameters::*member : kFaceControlMembers) {
        if (!std::isfinite(input.*member)) {
            return Status::Error(StatusCode::InvalidArgument, "A control contains NaN or infinity");
        }
    }
    const FaceParameterTable& schema = FaceParameterSchema();
    VelmoraParameters result = input;
    for (std::size_t i = 0; i < kFaceControlCount; ++i) {
        double& value = result.*kFaceControlMembers[i];
        // An aaa of 1500 ends at 1200.
        value = std::min(value, schema[i].hardMax);
        value = std::max(value, schema[i].hardMin);
        // Negative zero compares equal to 0.0, so it enters the branch and is overwritten with +0.
        if (value == 0.0) value = 0.0;
    }
    output = result;
    return Status::Success();
}

}  // namespace velmora::inference
