// Runs a shell command (in these tests, the openssl command as the
// independent implementation) and returns what it printed on standard
// output (standard error is dropped).
#ifndef FEEDING_LOGGER_TESTS_OPCUA_SECURE_RUN_COMMAND_H_
#define FEEDING_LOGGER_TESTS_OPCUA_SECURE_RUN_COMMAND_H_

#include <cstdio>
#include <memory>
#include <string>

namespace fl::opcua::testing {

inline std::string RunCommand(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"),
                                             pclose);
  char buf[4096];
  for (size_t n; pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

}  // namespace fl::opcua::testing

#endif  // FEEDING_LOGGER_TESTS_OPCUA_SECURE_RUN_COMMAND_H_
