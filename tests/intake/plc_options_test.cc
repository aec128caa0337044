#include "intake/plc_options.h"

#include <gtest/gtest.h>

namespace fl::intake {
namespace {

TEST(PlcEndpointUrl, DefaultsStandInForEmptySettings) {
  config::Settings s;
  s.opcua_ip_address = "";
  s.opcua_port = "";
  EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://localhost:4840");
  s.opcua_ip_address = "192.168.0.10";
  s.opcua_port = "48010";
  EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://192.168.0.10:48010");
  for (const char* v6 : {"fd00::10", "[fd00::10]"}) {
    s.opcua_ip_address = v6;
    EXPECT_EQ(PlcEndpointUrl(s), "opc.tcp://[fd00::10]:48010") << v6;
  }
}

// The policy setting concerns the secure session only: the plain session
// neither uses nor judges it.
TEST(RequiredSecurePolicy, JudgedForTheSecureSessionOnly) {
  const struct {
    bool secure;
    std::string setting;
    const char* policy;  // the name required; null: none
    std::string error;   // "" for none
  } cases[] = {
      {true, "", nullptr, ""},
      {true, "Aes256_Sha256_RsaPss", "Aes256_Sha256_RsaPss", ""},
      {true, "Basic512", nullptr,
       "opcua_security_policy: 'Basic512' is none of Basic256Sha256, Aes256_Sha256_RsaPss, "
       "Aes128_Sha256_RsaOaep"},
      {false, "Aes256_Sha256_RsaPss", nullptr, ""},
      {false, "Basic512", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + (c.secure ? " secure" : " plain"));
    config::Settings s;
    s.opcua_tls_enabled = c.secure;
    s.opcua_security_policy = c.setting;
    Result<const opcua::SecurePolicySuite*> policy = RequiredSecurePolicy(s);
    if (!c.error.empty()) {
      ASSERT_FALSE(policy.ok());
      EXPECT_EQ(policy.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    if (c.policy == nullptr) {
      EXPECT_EQ(*policy, nullptr);
    } else {
      ASSERT_NE(*policy, nullptr);
      EXPECT_EQ((*policy)->name, c.policy);
    }
  }
}

// What the service and `check` take to the PLC.
TEST(PlcClientOptions, CarryTheSettingsOfTheSession) {
  config::Settings s;
  s.opcua_ip_address = "10.0.0.5";
  s.opcua_port = "4841";
  s.opcua_tls_enabled = true;
  s.opcua_username = "gw";
  s.opcua_password = SecretText("pw");
  s.opcua_server_certificate = "/etc/plc.der";
  s.opcua_security_policy = "Aes128_Sha256_RsaOaep";
  SystemPaths paths;
  paths.state_dir = "/tmp/state";
  Result<opcua::OpcuaClientOptions> options = PlcClientOptions(s, paths);
  ASSERT_TRUE(options.ok()) << options.error().message();
  EXPECT_EQ(options->endpoint_url, "opc.tcp://10.0.0.5:4841");
  EXPECT_EQ(options->security, opcua::SessionSecurity::kSecure);
  EXPECT_EQ(options->identity.user_name, "gw");
  EXPECT_EQ(options->identity.password.view(), "pw");
  EXPECT_EQ(options->server_certificate_file, "/etc/plc.der");
  EXPECT_EQ(options->pin_file, "/tmp/state/feeding-logger/trusted-plc.pem");
  ASSERT_NE(options->security_policy, nullptr);
  EXPECT_EQ(options->security_policy->name, "Aes128_Sha256_RsaOaep");

  s.opcua_security_policy = "Basic512";
  EXPECT_FALSE(PlcClientOptions(s, paths).ok());
  s.opcua_tls_enabled = false;
  Result<opcua::OpcuaClientOptions> plain = PlcClientOptions(s, paths);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->security, opcua::SessionSecurity::kPlain);
  EXPECT_EQ(plain->security_policy, nullptr);
}

}  // namespace
}  // namespace fl::intake
