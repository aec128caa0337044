#include "app/command_line.h"

#include <string_view>

#include "app/build_version.h"
#include "check/check.h"
#include "check/check_point_buffer.h"
#include "common/strings.h"
#include "common/version.h"
#include "config/settings.h"
#include "store/point_buffer.h"

namespace fl::app {
namespace {

// `words` joined with ", " and wrapped after `width` columns, each line
// indented by `indent` spaces.
std::string Wrapped(const std::vector<std::string> &words, size_t indent, size_t width) {
  std::string out(indent, ' ');
  size_t column = indent;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i] + (i + 1 < words.size() ? "," : "");
    if (column > indent && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out + "\n";
}

}  // namespace

std::optional<int> HandleCommandLine(int argc, const char *const *argv, std::ostream &out,
                                     std::ostream &err) {
  if (argc > 1 && std::string_view(argv[1]) == "check") {
    Result<check::CheckOptions> options =
        check::ParseCheckArguments(std::vector<std::string>(argv + 2, argv + argc));
    if (!options.ok()) {
      err << "feeding-logger check: " << options.error().message() << "\n" << check::CheckUsage();
      return 2;
    }
    return check::RunCheck(*options, out);
  }
  if (argc > 1 && std::string_view(argv[1]) == "backlog") {
    Result<check::BacklogOptions> options =
        check::ParseBacklogArguments(std::vector<std::string>(argv + 2, argv + argc));
    if (!options.ok()) {
      err << "feeding-logger backlog: " << options.error().message() << "\n"
          << check::BacklogUsage();
      return 2;
    }
    return check::RunBacklog(*options, store::StoragePath(), out, err);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      out << VersionText();
      return 0;
    }
    if (arg == "--help") {
      out << HelpText();
      return 0;
    }
  }
  return std::nullopt;
}

std::string VersionText() {
  std::string_view revision = kGitRevision;
  return StrCat("feeding-logger ", kVersion,
                revision.empty() ? std::string() : StrCat(" (git ", revision, ")"), "\n");
}

std::string HelpText() {
  std::vector<std::string> variables;
  for (const auto &[key, value] : config::SettingDefaults()) {
    std::string name = key;
    for (char &c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    variables.push_back(name);
  }
  return StrCat(
      "Usage: feeding-logger [--help | --version | check [--json] [--trust] | backlog]\n"
      "Delivers every feeding the PLC finishes (OPC UA request-status handshake) to the\n"
      "cloud API as a live-data point, buffers points it cannot send until an upload\n"
      "succeeds, names substrates from the substrate list. Ends on SIGINT or SIGTERM\n"
      "(graceful, status 0), a changed settings file (0) or a lost PLC (1). check: a\n"
      "commissioning report (0: all ok, 1: a fault); --trust: trust the PLC's present\n"
      "certificate. backlog: what waits and what is set aside; backlog --resend: send\n"
      "the set-aside points again (asks the running service, else opens the buffer).\n"
      "Files (./ is the working directory):\n"
      "  /etc/tarvo-gateway/logger-config.yaml          settings, made at "
      "first start\n"
      "  /etc/tarvo-gateway/feeding-logger-nodes.yaml   PLC node map\n"
      "  /var/lib/tarvo-gateway/substrate_list.csv      substrate list\n"
      "  /var/log/tarvo-feeding-logger/tarvo-feeding-logger.log  log (else "
      "./log/)\n"
      "  ./storage/feeding-logger-db, ./cert.pem, ./key.pem  point buffer, client key\n"
      "  /var/lib/tarvo-gateway/feeding-logger/trusted-plc.pem  trusted PLC "
      "certificate\n"
      "Environment:\n",
      Wrapped(variables, 2, 80),
      "      each overrides the setting of the same name in lower case\n"
      "  TARVO_FEEDING_LOGGER_STORAGE_PATH   point buffer directory\n"
      "  NOTIFY_SOCKET, WATCHDOG_USEC        set by systemd: readiness and "
      "watchdog\n");
}

}  // namespace fl::app
