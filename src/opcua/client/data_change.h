// One data change of a monitored node as a subscription hands it on, and
// the callback that receives it.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_DATA_CHANGE_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_DATA_CHANGE_H_

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "opcua/encoding/types.h"

namespace fl::opcua {

// The node id (text form) and data value of one monitored-item notification,
// or an error instead of both.
//
// A resync message carries the node id and no value: changes of the node
// may have happened without a notification (before the subscription began,
// or while the connection was down and its session repaired), so the
// receiver should read the node's present value if it matters. A wake-up
// message carries neither: it is the call the receiver asked for with
// Subscription::WakeUpAt.
struct DataChangeMessage {
  enum class Kind { kChange, kResync, kWakeUp };

  Kind kind = Kind::kChange;
  std::string node_id;
  DataValue value;
  std::optional<Error> error;
};

class Subscription;

// Called on the subscription's callback thread for each of its data changes.
using DataChangeCallback = std::function<void(Subscription& sub, const DataChangeMessage& msg)>;

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_DATA_CHANGE_H_
