// tools/cloud-stub/collector-stub.js run on a free port of 127.0.0.1 for the
// life of the object, with the calls that drive and inspect it.
#ifndef FEEDING_LOGGER_TESTS_LOG_COLLECTOR_STUB_H_
#define FEEDING_LOGGER_TESTS_LOG_COLLECTOR_STUB_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "net/http_client.h"
#include "testing/testing.h"

namespace fl::log {

class CollectorStub {
 public:
  // Starts the stub and waits until it answers.
  CollectorStub();

  int port() const { return port_; }
  // A DSN for this stub with project id 42: http://<credentials>@127.0.0.1:<port>/42
  std::string Dsn(const std::string& credentials) const;

  // {"mode": "ok" | "stall" | "refuse" | "status", "status": ..., "headers": {...}}
  void SetMode(const nlohmann::json& mode);
  // The recorded envelopes, oldest first.
  nlohmann::json Events();
  // {"received": n, "answered": n, "refused": n, "held": n}
  nlohmann::json Stats();

 private:
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const std::string& body = "");

  fl::testing::TempDir dir_;
  int port_;
  std::unique_ptr<fl::testing::Subprocess> process_;
  net::HttpClient http_;
};

}  // namespace fl::log

#endif  // FEEDING_LOGGER_TESTS_LOG_COLLECTOR_STUB_H_
