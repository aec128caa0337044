// The PLC simulator and the cloud stub on 127.0.0.1, with the service in PLC
// mode between them, for process tests.
//
// A suite keeps one rig (the simulator and the stub take a moment to start)
// and begins each test with Reset. Start runs the real binary in an isolated
// run (IsolatedService) with $NOTIFY_SOCKET set and returns once the service
// said READY=1 and, in PLC mode, the simulator has seen it subscribe to the
// request status (the service is ready before the PLC answers); starting
// again reuses the same isolated directories, as a restart of the service
// would.
#ifndef FEEDING_LOGGER_TESTS_TESTING_SERVICE_RIG_H_
#define FEEDING_LOGGER_TESTS_TESTING_SERVICE_RIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/cloud_stub.h"
#include "testing/notify_receiver.h"
#include "testing/plc_sim.h"
#include "testing/testing.h"

namespace fl::testing {

// Milliseconds since the Unix epoch, as the simulator stamps its writes.
int64_t NowMs();
// How many subscriptions (CreateMonitoredItems requests) `plc` has seen: the
// service watches the request status once this grows after its start.
size_t Subscriptions(PlcSim& plc);

// The environment of the service in PLC mode between `plc` and `cloud` on
// 127.0.0.1 (client id "gw1", token "secret-token", debug lines), with
// `extra` added over it.
std::map<std::string, std::string> PlcModeEnv(const PlcSim& plc, const CloudStub& cloud,
                                              const std::map<std::string, std::string>& extra = {});

class ServiceRig {
 public:
  explicit ServiceRig(PlcSimOptions plc = {});

  PlcSim& plc() { return plc_; }
  CloudStub& cloud() { return cloud_; }
  IsolatedService& service() { return *service_; }

  // A new test: no stub rules or recorded requests, a valid data block, the
  // request status at 0, fresh isolated directories.
  void Reset();

  // Starts the service (again) and waits until it is ready (a test failure
  // when it is not within 30 s).
  Subprocess& Start(const std::map<std::string, std::string>& extra = {});
  // Starts it without waiting.
  Subprocess& StartNoWait(const std::map<std::string, std::string>& extra = {});
  // Waits for the notification `message` (READY=1, say) of the latest start.
  bool WaitNotified(const std::string& message,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for READY=1 of the latest start and, in PLC mode, its subscription.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs `command` with sh inside the running service's mount namespace (its
  // view of /etc, /var/lib, /var/log); the shell's exit status.
  int InService(const std::string& command);
  // Appends `line` to the service's settings file: a change of the file.
  void ChangeSettings(const std::string& line = "locale: de");

  // The request-status writes since the latest start, and their values.
  std::vector<PlcWrite> WritesSinceStart();
  std::vector<int> WrittenValues();
  // Plays a feeding of `amount` (material 1, R1, Feeder1) and waits until the
  // service has written as many values after it as `answers` holds; a test
  // failure unless they are `answers`. Returns those writes.
  std::vector<PlcWrite> Feed(int amount, const std::vector<int>& answers);
  // Waits until the latest values written are `tail`.
  bool WaitForWrites(const std::vector<int>& tail,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The bodies of the live-data uploads the stub received.
  std::vector<nlohmann::json> Uploads();
  // The amounts ("value") of all uploaded points, in upload order.
  std::vector<int> UploadedAmounts();

 private:
  PlcSim plc_;
  CloudStub cloud_;
  TempDir dir_;
  std::unique_ptr<IsolatedService> service_;
  std::unique_ptr<NotifyReceiver> notify_;
  int64_t start_ms_ = 0;
  bool plc_mode_ = true;
  size_t subscriptions_before_ = 0;
};

}  // namespace fl::testing

#endif  // FEEDING_LOGGER_TESTS_TESTING_SERVICE_RIG_H_
