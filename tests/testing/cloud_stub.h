// The local cloud API stand-in (tools/cloud-stub/cloud-stub.js) for tests.
//
// Starts the stub on a free port of 127.0.0.1 and waits until it is ready;
// stops it on destruction. Control calls go through fl::net::HttpClient and
// throw std::runtime_error when the stub does not accept them.
#ifndef FEEDING_LOGGER_TESTS_TESTING_CLOUD_STUB_H_
#define FEEDING_LOGGER_TESTS_TESTING_CLOUD_STUB_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/http_client.h"
#include "testing/testing.h"

namespace fl::testing {

class CloudStub {
 public:
  // With `tls`, a throw-away CA and a server certificate for 127.0.0.1 are made
  // with the openssl command into a temporary directory and the stub serves
  // HTTPS; ca_file() names the CA certificate (for SSL_CERT_FILE).
  explicit CloudStub(bool tls = false);
  ~CloudStub();
  CloudStub(const CloudStub&) = delete;
  CloudStub& operator=(const CloudStub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1", or https with `tls`.
  std::string base_url() const;
  std::string ca_file() const { return dir_ / "ca.pem"; }

  // An answer rule that refuses uploads with 503 (for as long as a test runs).
  static constexpr char kRefuseUploads[] =
      R"({"method":"POST","pathPrefix":"/v1/livedata","status":503,"times":1000})";

  // Adds an answer rule, for example
  // {"method":"GET","pathPrefix":"/v1/feeding","status":401,"times":1}.
  void Respond(const std::string& rule_json);
  void ClearRules();
  // The recorded requests as the stub's raw JSON array.
  std::string Requests();
  void ClearRequests();

 private:
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = "");

  bool tls_;
  TempDir dir_;
  std::unique_ptr<Subprocess> process_;
  int port_ = 0;
  std::unique_ptr<fl::net::HttpClient> control_;
};

// A test suite that shares one plain stub, started before its first test and
// stopped after its last; each test starts with no rules and no recorded
// requests.
class CloudStubSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new CloudStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    stub_->ClearRules();
    stub_->ClearRequests();
  }

  static inline CloudStub* stub_ = nullptr;
};

}  // namespace fl::testing

#endif  // FEEDING_LOGGER_TESTS_TESTING_CLOUD_STUB_H_
