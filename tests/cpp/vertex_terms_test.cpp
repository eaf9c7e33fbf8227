/*
 * Checks three loss terms on polylines, and the mask of segments that the edge term counts, with
 * one small row at a time. The first tests use a three-vertex row whose last slot is padding, so
 * the expected values can be worked out by hand. The last test runs each term's backward function
 * and compares it with central differences of its forward function, for both predicted and
 * ground-truth coordinates.
 */
#include "support/vertex_terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// One row: GT A=(0,0), B=(2,0), C=(2,0) repeated into the padded slot.
struct Row {
  // pred starts empty and must be given six floats, x and y for three vertices, before a term
  // reads it. rows() hands out pointers into this object, so it is called again after each
  // assignment to pred, which may replace the buffer.
  std::vector<float> pred, gt{0, 0, 2, 0, 2, 0};
  bool valid[3] = {true, true, false};
  nt::PolylineRows rows() const { return {pred.data(), gt.data(), valid, 1, 3}; }
};

TEST(VertexTerms, HandCheckedValues) {
  Row r;
  r.pred = {1, 0, 2, 1, 4, 0};
  float out = 0;
  nt::point_l1_forward(r.rows(), &out);
  EXPECT_EQ(out, 2.0f);  // |1| + |1|; the padded slot is masked
  nt::pad_slot_forward(r.rows(), &out);
  EXPECT_EQ(out, 2.0f);  // padded slot (4, 0) to the last valid vertex (2, 0)
  nt::edge_direction_forward(r.rows(), 1e-6, &out);
  // The cosine is 2 / (sqrt(2) * 2), about 0.7071, so the term is about 0.2929.
  EXPECT_NEAR(out, 1.0f - 1.0f / std::sqrt(2.0f), 1e-6f);  // (1, 1) against (2, 0); the padded segment is not counted
}

TEST(VertexTerms, EdgeDirectionOfDegenerateAndOppositeSegments) {
  Row r;
  r.pred = {0, 0, 0, 0, 0, 0};
  float out = 0;
  nt::edge_direction_forward(r.rows(), 1e-6, &out);
  EXPECT_EQ(out, 1.0f);  // cos = 0 for a zero-length prediction
  r.pred = {0, 0, -3, 0, -3, 0};
  nt::edge_direction_forward(r.rows(), 1e-6, &out);
  // The predicted segment (-3, 0) points against (2, 0), so the cosine is -1 and the term reaches
  // 1 - (-1) = 2; the differing lengths do not matter.
  EXPECT_NEAR(out, 2.0f, 1e-6f);
}

TEST(VertexTerms, CountedSegmentsAreStrictlyLongerThanEps) {
  Row r;
  bool mask[2];
  // pred is still empty here: the mask comes from the ground-truth segments alone.
  nt::counted_segments(r.rows(), 2.0, mask);
  EXPECT_FALSE(mask[0]);  // length exactly 2
  nt::counted_segments(r.rows(), 1.999, mask);
  EXPECT_TRUE(mask[0]);
  EXPECT_FALSE(mask[1]);  // slot 2 is padded
}

TEST(VertexTerms, MasksMultiplySoNonFiniteMaskedValuesShow) {
  Row r;
  // Both valid vertices match the ground truth exactly, so skipping the padded slot would give 0.
  // Multiplying by its zero mask keeps the NaN, since 0 * NaN is NaN.
  r.pred = {0, 0, 2, 0, std::numeric_limits<float>::quiet_NaN(), 0};
  float out = 0;
  nt::point_l1_forward(r.rows(), &out);
  EXPECT_TRUE(std::isnan(out));
}

// Gradients against central differences, in fp32 with a coarse step.
TEST(VertexTerms, GradientsMatchFiniteDifferences) {
  // The smallest coordinate difference, 0.1, is far larger than the step of 1e-3, so no difference
  // crosses zero, where an absolute value has no derivative.
  const std::vector<float> pred0{0.1f, 0.2f, 1.3f, 0.4f, 2.2f, -0.5f, 0.7f, 0.9f};
  const std::vector<float> gt0{0.0f, 0.0f, 1.0f, 0.5f, 2.5f, -0.25f, 2.5f, -0.25f};
  const bool valid[4] = {true, true, true, false};
  using Forward = void (*)(const nt::PolylineRows&, float*);
  // Fixing eps inside captureless lambdas gives the edge term the same function pointer types as
  // the other two, so one table can hold all three.
  auto edge = [](const nt::PolylineRows& in, float* out) { nt::edge_direction_forward(in, 1e-6, out); };
  auto edge_back = [](const nt::PolylineRows& in, const float* g, int64_t s, float* gp, float* gg) {
    nt::edge_direction_backward(in, 1e-6, g, s, gp, gg);
  };
  struct Term {
    Forward forward;
    void (*backward)(const nt::PolylineRows&, const float*, int64_t, float*, float*);
  };
  const Term terms[] = {{nt::point_l1_forward, nt::point_l1_backward},
                        {edge, edge_back},
                        {nt::pad_slot_forward, nt::pad_slot_backward}};
  for (const Term& term : terms) {
    std::vector<float> gp(8), gg(8);
    const float g = 1.0f;
    // An incoming gradient of 1 makes gp and gg the derivatives of the output itself.
    term.backward({pred0.data(), gt0.data(), valid, 1, 4}, &g, 0, gp.data(), gg.data());
    for (int which = 0; which < 2; ++which)
      for (int e = 0; e < 8; ++e) {
        // Fresh copies for each coordinate mean that just one value differs from the base point.
        std::vector<float> pred = pred0, gt = gt0;
        float& x = which == 0 ? pred[e] : gt[e];
        const float h = 1e-3f, x0 = x;
        float up, down;
        x = x0 + h;
        term.forward({pred.data(), gt.data(), valid, 1, 4}, &up);
        x = x0 - h;
        term.forward({pred.data(), gt.data(), valid, 1, 4}, &down);
        const float analytic = which == 0 ? gp[e] : gg[e];
        EXPECT_NEAR(analytic, (up - down) / (2 * h), 2e-2f) << which << " " << e;
      }
  }
}

}  // namespace
