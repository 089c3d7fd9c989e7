// Runs in its own process: the driver numbering starts with the first driver of the process.
#include <gtest/gtest.h>

#include <memory>

#include "TestDoubles.h"

using namespace prototest;

TEST(ProtocolDriverId, NumberedFromOneAndNeverReused) {
  auto first = std::make_unique<RecordingDriver>();
  auto second = std::make_unique<RecordingDriver>();
  EXPECT_EQ(first->DriverID(), 1u);
  EXPECT_EQ(second->DriverID(), 2u);
  first.reset();
  RecordingDriver third;
  EXPECT_EQ(third.DriverID(), 3u);
}
