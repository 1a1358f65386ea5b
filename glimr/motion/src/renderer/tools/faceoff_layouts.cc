// For the face-off resource generator: where each vertex of the face-off
// mesh lies in a picture whose 90 face points are given, in the two layouts
// the face-off renderer uses. The mesh is placed on a face by the face-off
// layout, while its mask image is read through the face-mesh layout, so a
// mask drawn for a face has to be carried triangle by triangle from the
// one to the other.
//
//   glimr_faceoff_layouts < points
//
// Reads 90 "x y" pairs; writes 714 lines "ox oy mx my": vertex i in the
// face-off layout (scale 2, angle 0) and in the face-mesh layout (scale 2),
// three lines a triangle.
#include <cstdio>

#include "FaceGeometry.h"
#include "FaceOffElement.h"

int main() {
    constexpr int kPoints = 90;
    constexpr float kMeshScale = 2.0f;
    glimr::GRPoint in[glimr::kFaceMeshPointCount] = {};
    for (int i = 0; i < kPoints; ++i) {
        if (std::scanf("%f %f", &in[i].x, &in[i].y) != 2) {
            std::fprintf(stderr, "point %d missing: 90 \"x y\" pairs expected\n", i);
            return 1;
        }
    }
    glimr::GRPoint faceOff[glimr::kFaceMeshPointCount] = {};
    glimr::GRPoint mesh[glimr::kFaceMeshPointCount] = {};
    glimr::computeFaceOffPoints(in, faceOff, kMeshScale, 0.0f);
    glimr::computeFaceMeshPoints(in, mesh, kMeshScale);
    for (int i = 0; i < motion::kFaceOffVertexCount; ++i) {
        const uint16_t m = motion::faceOffMeshIndices[i];
        std::printf("%.4f %.4f %.4f %.4f\n", double(faceOff[m].x), double(faceOff[m].y),
                    double(mesh[m].x), double(mesh[m].y));
    }
    return 0;
}
