// The substrate-list request against a server that accepts it and never
// answers: it must give up after net::kSubstrateListTimeout (a real ten-second wait,
// hence its own slow test).
#include <gtest/gtest.h>

#include <chrono>

#include "catalogue/sync.h"
#include "catalogue/test_support.h"
#include "net/cloud_api.h"
#include "testing/cloud_stub.h"
#include "testing/log_capture.h"

namespace fl::catalogue {
namespace {

TEST(SubstrateListBoundTest, SilentServerIsGivenUpAfterTheBound) {
  testing::LogCapture log;
  fl::testing::CloudStub stub;
  stub.Respond(R"({"pathPrefix":"/v1/feeding/substrate","hang":true})");
  fl::net::HttpClient http;  // the client's own bounds are longer

  auto start = std::chrono::steady_clock::now();
  auto got = FetchSubstrateList(http, CloudAccount{.base_url = stub.base_url()});
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(got.ok());
  EXPECT_GE(took, net::kSubstrateListTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, net::kSubstrateListTimeout + std::chrono::seconds(3));
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0], "Error creating request: " + got.error().message());
}

}  // namespace
}  // namespace fl::catalogue
