/*
 * Keeps shared objects under numeric handles in one map behind one mutex. Native code adds an
 * entry and passes its id to the page; later calls look it up by that id, and the page ends it
 * through the close operation.
 */
#include "shell/resource_table.hpp"

#include "shell/app_impl.hpp"

namespace vesko::shell {

Plugin resources_plugin() {
  auto close = [](PluginCall& call) {
    const JValue* rid = call.args.kind == JValue::Kind::Object ? call.args.find("rid") : nullptr;
    if (!rid || (rid->kind != JValue::Kind::Int && rid->kind != JValue::Kind::UInt)) {
      std::string found = rid ? describe_found(*rid) : "nothing";
      return call.respond(Reply::error("invalid args `rid` for command `" + call.command +
                                       "`: expected a resource id, found " + found));
    }
    // Ids start at 1, so 0, negatives and 4294967296 skip the table and are answered null, like an
    // id already released.
    if (rid->kind == JValue::Kind::Int && rid->i > 0 && rid->i <= UINT32_MAX) {
      call.app.close_resource(static_cast<uint32_t>(rid->i));
    }
    call.respond(Reply::value("null"));
  };
  return {"resources", {{"close", close}}};
}

uint32_t App::add_resource(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(impl_->resources.mutex);
  uint32_t id = impl_->resources.next++;
  impl_->resources.entries.emplace(id, std::move(resource));
  return id;
}

// The caller gets its own reference, so the object outlives a close that happens meanwhile.
std::shared_ptr<Resource> App::resource(uint32_t id) const {
  std::lock_guard lock(impl_->resources.mutex);
  auto it = impl_->resources.entries.find(id);
  return it == impl_->resources.entries.end() ? nullptr : it->second;
}

bool App::close_resource(uint32_t id) {
  std::lock_guard lock(impl_->resources.mutex);
  return impl_->resources.entries.erase(id) > 0;
}

}  // namespace vesko::shell
