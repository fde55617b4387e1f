#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/FrameEdgeFillPlan.h"
#include "core/Types.h"

namespace velmora {

// Where the followed face is at one time of the clip and how strongly it may be edited there.
// Written only by FaceTrackAnalysisCache::Geometry.
struct FrameGeometry {
    bool tracked = false;            // the selection of the frame's segment was computed
    bool chain = false;              // the face is resolved in the frame's shot
    bool cropValid = false;          // crop holds the face crop of this time; never with empty landmarks
    bool measured = false;           // a whole frame at which the followed track was measured
    double strength = 0.0;           // 0 to 1; 0 whenever cropValid is false
    CropTransform crop;              // the 512 working crop
    std::vector<Point2d> landmarks;  // 203 points in frame pixels, or none
    std::shared_ptr<const FrameEdgeFillPlan> edgeFillPlan;  // with measured landmarks only
    double detectionScore = 0.0;                            // only with measured
    int32_t track = -1;                                     // id of the selected track
    int64_t anchor = 0;                                     // frame at which the face was resolved for this shot
    uint64_t eligible = 0;          // tracks alive at the anchor (or at this frame while unresolved)
    bool restart_switched = false;  // a chain restart near this time picks another person
    uint64_t identity = 0;          // hash of the geometry; 0 when there is none
};

}  // namespace velmora
