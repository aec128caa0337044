// Keeping the substrate list file in step with the cloud API.
//
// Runs on the thread of the delivery handler, before a feeding is named. The
// bearer token goes into the Authorization header only and is never logged.
#ifndef FEEDING_LOGGER_CATALOGUE_SYNC_H_
#define FEEDING_LOGGER_CATALOGUE_SYNC_H_

#include <vector>

#include "catalogue/substrate.h"
#include "common/cloud_account.h"
#include "common/error.h"
#include "common/system_paths.h"
#include "net/http_client.h"

namespace fl::catalogue {

// GET "<base>/feeding/substrate?clientId=<id>" with "Authorization: Bearer
// <token>", all from `account`. Returns a non-empty list in response
// order, or an error: the request failed or took too long, the status was not
// 200 ("error getting substrate list from Tarvo-API: 401 Unauthorized"), the
// body could not be read, or it held no substrate. Failures of the exchange are
// logged at info level through LogDefault().
Result<std::vector<Substrate>> FetchSubstrateList(net::HttpClient& http,
                                                  const CloudAccount& account);

// The substrate objects of an answer body that is a JSON array, in order.
// Member names match regardless of case; a member that is not a string leaves
// its field as it was. An element that is not an object gives an entry with empty
// fields. Anything but a JSON array gives no entries.
std::vector<Substrate> DecodeSubstrates(const std::string& body);

// Fetches the list and rewrites the list file when it differs from the file
// (compared by Id, order ignored), logging "Substrate list updated" or
// "Substrate list is up to date". Returns the request error (file untouched)
// or the write error. The caller decides whether synchronisation is on.
Status SyncSubstrateList(net::HttpClient& http, const CloudAccount& account,
                         const SystemPaths& paths = {});

// Logs a warning when the list file is missing or its status cannot be queried.
// Called once when the delivery service starts.
void WarnIfSubstrateListMissing(const SystemPaths& paths = {});

}  // namespace fl::catalogue

#endif  // FEEDING_LOGGER_CATALOGUE_SYNC_H_
