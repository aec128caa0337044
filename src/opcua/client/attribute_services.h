// The Attribute service set (OPC 10000-4 §5.10) as the node reads and writes
// use it: implemented by the session (Session), and by fakes in tests.
#ifndef FEEDING_LOGGER_OPCUA_CLIENT_ATTRIBUTE_SERVICES_H_
#define FEEDING_LOGGER_OPCUA_CLIENT_ATTRIBUTE_SERVICES_H_

#include "common/error.h"
#include "opcua/encoding/services.h"

namespace fl::opcua {

// Both calls are synchronous and may be made from several threads at once.
// An error means no usable answer: transport failure, timeout, ServiceFault,
// or a service result other than Good. Per-node statuses are in the results.
class AttributeServices {
 public:
  virtual ~AttributeServices() = default;
  virtual Result<ReadResponse> Read(ReadRequest request) = 0;
  virtual Result<WriteResponse> Write(WriteRequest request) = 0;
};

}  // namespace fl::opcua

#endif  // FEEDING_LOGGER_OPCUA_CLIENT_ATTRIBUTE_SERVICES_H_
