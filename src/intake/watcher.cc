/*
 * Runs one of two feeding sources on the calling thread: the PLC handshake or an endless loop of
 * generated feedings.
 */
#include "intake/watcher.h"

#include <chrono>
#include <random>
#include <thread>

#include "config/global_config.h"
#include "config/node_map.h"
#include "intake/plc_watch.h"
#include "intake/test_feeding.h"
#include "log/logger.h"

namespace fl::intake {

void SubstrateDeliveryStore::WatchLogFeeding(DeliveryHandler handler) {
  log::Log().Info("Starting log feeding watcher...");
  if (!config::GlobalConfigInstance.TestMode) {
    // Start-up has stopped already when PLC mode has no node map.
    RunPlcHandshake(*oc_, config::Nodes.value_or(config::OpcuaNodes{}).LogFeedingNode, handler);
    return;
  }
  TestFeedingGenerator generator(std::random_device{}());
  while (true) {
    Status s = handler(generator.Next());
    // A failed feeding is logged and not repeated; the next pass generates a new one.
    if (!s.ok()) log::Log().Info("Error handling generated test feeding point: " + s.message());
    // Counted from the handler's return: a handler that takes 2 s puts 7 s between feedings.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace fl::intake
