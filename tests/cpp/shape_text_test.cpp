/*
 * Checks shape text, including the trailing comma that a single dimension keeps.
 */
#include "support/shape_text.h"

#include <gtest/gtest.h>

TEST(ShapeText, PrintsLikeAPythonTuple) {
  EXPECT_EQ(nt::shape_text({}), "()");
  EXPECT_EQ(nt::shape_text({5}), "(5,)");
  EXPECT_EQ(nt::shape_text({2, 100, 4}), "(2, 100, 4)");
  EXPECT_EQ(nt::shape_text({0, 0}), "(0, 0)");
}
