// The resource table: what of the shell the page holds by a numeric handle (an
// update offer, for one), and the "resources" plugin through which it lets one
// go. Usable from any thread; the lock is held only to add, find or drop one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "shell/shell.hpp"

namespace vesko::shell {

struct ResourceTable {
  mutable std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<Resource>> entries;
  uint32_t next = 1;
};

// "resources": close {rid} releases a handle the page holds; answers null,
// also for a handle already released.
Plugin resources_plugin();

}  // namespace vesko::shell
