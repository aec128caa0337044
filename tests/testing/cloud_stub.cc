#include "testing/cloud_stub.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace fl::testing {
namespace {

constexpr char kReadyLine[] = "cloud-stub listening on ";

void RunOrThrow(const std::vector<std::string>& argv, const TempDir& dir) {
  Subprocess p(argv, {}, dir / "openssl.out", dir / "openssl.err");
  auto exit = p.Wait(std::chrono::seconds(30));
  if (!exit || !exit->exited || exit->code != 0) {
    throw std::runtime_error("openssl failed: " + p.Stderr());
  }
}

// A CA (ca.pem) and a server certificate for 127.0.0.1 and localhost signed by
// it (server.pem, server.key), all P-256, valid for two days.
void MakeCertificates(const TempDir& dir) {
  WriteFile(dir / "server.ext",
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  RunOrThrow({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              dir / "ca.key",
              "-out",
              dir / "ca.pem",
              "-days",
              "2",
              "-subj",
              "/CN=feeding-logger test CA",
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"},
             dir);
  RunOrThrow(
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=127.0.0.1"},
      dir);
  RunOrThrow({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey",
              dir / "ca.key", "-CAcreateserial", "-out", dir / "server.pem", "-days", "2",
              "-extfile", dir / "server.ext"},
             dir);
}

}  // namespace

CloudStub::CloudStub(bool tls) : tls_(tls) {
  std::vector<std::string> argv = {"node",   SourceDir() + "/tools/cloud-stub/cloud-stub.js",
                                   "--port", "0",
                                   "--host", "127.0.0.1"};
  if (tls_) {
    MakeCertificates(dir_);
    argv.insert(argv.end(), {"--tls-cert", dir_ / "server.pem", "--tls-key", dir_ / "server.key"});
  }
  control_ = std::make_unique<fl::net::HttpClient>(
      fl::net::HttpClientOptions{.ca_file = tls_ ? ca_file() : ""});
  process_ = std::make_unique<Subprocess>(argv, std::map<std::string, std::string>{},
                                          dir_ / "stub.out", dir_ / "stub.err");
  bool ready = WaitUntil(
      [&] {
        std::string out = process_->Stdout();
        size_t at = out.find(kReadyLine);
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        port_ = std::stoi(out.substr(at + sizeof kReadyLine - 1));
        return true;
      },
      std::chrono::seconds(20));
  if (!ready) throw std::runtime_error("cloud stub did not start: " + process_->Stderr());
}

CloudStub::~CloudStub() = default;  // the Subprocess kills the stub

std::string CloudStub::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/v1";
}

std::string CloudStub::Control(const std::string& method, const std::string& path,
                               const std::string& body) {
  fl::net::HttpRequest request;
  request.method = method;
  request.url =
      std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  request.body = body;
  if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
  auto response = control_->Do(request);
  if (!response.ok()) throw std::runtime_error("cloud stub control: " + response.error().message());
  if (response->status_code != 200) {
    throw std::runtime_error("cloud stub control " + path + ": " + response->status_text + " " +
                             response->body);
  }
  return response->body;
}

void CloudStub::Respond(const std::string& rule_json) {
  Control("POST", "/_control/respond", rule_json);
}
void CloudStub::ClearRules() { Control("DELETE", "/_control/respond"); }
std::string CloudStub::Requests() { return Control("GET", "/_control/requests"); }
void CloudStub::ClearRequests() { Control("DELETE", "/_control/requests"); }

}  // namespace fl::testing
