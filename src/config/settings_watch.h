// Watch of the settings file through its directory (inotify).
//
// A change triggers when an event for the file's own path is a write or a
// creation (also a move to that name), or when the file's path, resolved through
// symbolic links, is no longer what it was. Removing the file ends the watch;
// a change of attributes alone or a rename away from the name does neither.
#ifndef FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_
#define FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_

#include <functional>
#include <string>

#include "common/error.h"

namespace fl::config {

// Starts watching `path` and returns once the watch is in place. `on_change`
// runs on the watch's own task with the event's path ("<dir>/<name>", for a
// file in the working directory "./<name>"); after it returns the watch goes on.
// Fails when the watcher cannot be created. The watch lives until the process
// ends, the file is removed, or the watcher reports an error.
Status WatchSettingsFile(const std::string& path,
                         std::function<void(const std::string& changed_path)> on_change);

// The path cleaned of "./" parts and repeated slashes.
std::string CleanPath(const std::string& path);

}  // namespace fl::config

#endif  // FEEDING_LOGGER_CONFIG_SETTINGS_WATCH_H_
