#include "check/check.h"

#include "check/check_cloud.h"
#include "check/check_gateway.h"
#include "check/check_plc.h"
#include "check/check_report.h"
#include "check/check_settings.h"
#include "check/check_trust.h"
#include "common/named_thread.h"
#include "common/strings.h"
#include "config/settings_report.h"
#include "intake/plc_options.h"
#include "store/point_buffer.h"

namespace fl::check {
namespace {

// The options of `check`, each with what it sets.
struct CheckFlag {
  const char* name;
  bool CheckOptions::*flag;
};
constexpr CheckFlag kCheckFlags[] = {
    {"--json", &CheckOptions::json},
    {"--trust", &CheckOptions::trust},
};

}  // namespace

Result<CheckOptions> ParseCheckArguments(const std::vector<std::string>& args) {
  CheckOptions options;
  for (const std::string& arg : args) {
    const CheckFlag* known = nullptr;
    for (const CheckFlag& f : kCheckFlags) {
      if (arg == f.name) known = &f;
    }
    if (known == nullptr) return Error(StrCat("unknown argument '", arg, "'"));
    options.*known->flag = true;
  }
  return options;
}

std::string CheckUsage() { return "Usage: feeding-logger check [--json] [--trust]\n"; }

int RunCheck(const CheckOptions& options, std::ostream& out) {
  CheckReport report;
  config::SettingsReport loaded = config::ReadSettingsAsService(options.paths);
  CheckSettings(loaded, &report);

  if (options.trust && loaded.settings.has_value()) {
    TrustPlcCertificate(*loaded.settings, options.paths.TrustedPlcCertificateFile(), &report);
  } else if (loaded.settings.has_value()) {
    const config::Settings& settings = *loaded.settings;
    CheckReport plc;
    NamedThread plc_thread;
    if (settings.test_mode) {
      plc.Pass("plc", "test mode: the PLC checks are skipped");
    } else {
      PlcCheckOptions plc_options;
      plc_options.endpoint_url = intake::PlcEndpointUrl(settings);
      plc_options.client = intake::PlcClientOptions(settings, options.paths);
      plc_options.nodes = loaded.nodes.log_feeding_node;
      plc_thread.Start("check-plc", [plc_options, &plc] { CheckPlc(plc_options, &plc); });
    }
    CheckReport cloud;
    CheckCloud({.account = {settings.tarvo_api_connection_string, settings.tarvo_client_id,
                            settings.tarvo_api_token}},
               &cloud);
    plc_thread.Join();
    report.Append(plc);
    report.Append(cloud);
    CheckGateway({.buffer_dir = store::StoragePath(),
                  .paths = options.paths,
                  .sentry_dsn = settings.sentry_dsn},
                 &report);
  }

  out << (options.json ? report.Json() : report.Text());
  out.flush();
  return report.ok() ? 0 : 1;
}

}  // namespace fl::check
