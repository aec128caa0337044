#include "log/collector_stub.h"

#include <gtest/gtest.h>

#include "common/strings.h"

namespace fl::log {

CollectorStub::CollectorStub() : port_(fl::testing::FreePort()) {
  process_ = std::make_unique<fl::testing::Subprocess>(
      std::vector<std::string>{"node",
                               fl::testing::SourceDir() + "/tools/cloud-stub/collector-stub.js",
                               "--port", std::to_string(port_)},
      std::map<std::string, std::string>{}, dir_ / "stdout.txt", dir_ / "stderr.txt");
  bool up = fl::testing::WaitUntil(
      [this] { return process_->Stdout().find("listening") != std::string::npos; },
      std::chrono::seconds(10));
  EXPECT_TRUE(up) << "collector stub did not start: " << process_->Stderr();
}

std::string CollectorStub::Dsn(const std::string& credentials) const {
  return StrCat("http://", credentials, "@127.0.0.1:", port_, "/42");
}

nlohmann::json CollectorStub::Call(const std::string& method, const std::string& path,
                                   const std::string& body) {
  net::HttpRequest request;
  request.method = method;
  request.url = StrCat("http://127.0.0.1:", port_, path);
  request.body = body;
  Result<net::HttpResponse> response = http_.Do(request);
  if (!response.ok() || response->status_code != 200) {
    ADD_FAILURE() << method << " " << path << " failed";
    return nlohmann::json();
  }
  return nlohmann::json::parse(response->body);
}

void CollectorStub::SetMode(const nlohmann::json& mode) {
  Call("POST", "/_stub/mode", mode.dump());
}
nlohmann::json CollectorStub::Events() { return Call("GET", "/_stub/events"); }
nlohmann::json CollectorStub::Stats() { return Call("GET", "/_stub/stats"); }

}  // namespace fl::log
