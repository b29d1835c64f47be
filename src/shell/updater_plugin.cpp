// "updater": check, download, install and download_and_install, each on a thread
// of its own so a slow server never holds the main loop. The download's events
// reach the page as calls of window.__veskoUpdaterEvent({rid, event, data}).
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/plugins.hpp"

namespace vesko::shell {

namespace {

// One offered update, held in the app's resources under the rid the page was given. `busy` admits
// one operation at a time: update_of sets it and the thread started by with_update clears it. The
// mutex guards `package`, which download fills and install empties.
struct UpdateResource : Resource {
  update::UpdateOffer offer;
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::optional<update::StagedPackage> package;  // verified, waiting for install
};

std::string offer_json(uint32_t rid, const update::UpdateOffer& offer) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("rid");
  w.uint64(rid);
  w.key("available");
  w.boolean(true);
  w.key("currentVersion");
  w.string(offer.current_version);
  w.key("version");
  w.string(offer.version);
  w.key("date");
  write_json(w, offer.date);
  w.key("body");
  w.string(offer.body);
  w.key("rawJson");
  // Goes in as it stands, not as a quoted string, so it must already be one complete JSON value or
  // the whole answer would not parse.
  w.raw(offer.raw_json);
  w.end_object();
  return out;
}

// `data` is an object even without a value: a chunk of 4096 bytes gives {"chunkLength":4096},
// while Finished, or Started with an unknown length, gives {} and leaves data_key unused.
void push_event(App& app, uint32_t rid, std::string_view event, std::string_view data_key,
                std::optional<uint64_t> value) {
  std::string json;
  JsonWriter w(json);
  w.begin_object();
  w.key("rid");
  w.uint64(rid);
  w.key("event");
  w.string(event);
  w.key("data");
  w.begin_object();
  if (value) {
    w.key(data_key);
    w.uint64(*value);
  }
  w.end_object();
  w.end_object();
  // The && makes this do nothing while the page has not defined the function. The JSON text stands
  // in the script as an object literal, so the page has nothing to parse.
  app.evaluate_script("window.__veskoUpdaterEvent&&window.__veskoUpdaterEvent(" + json + ")");
}

// The call's resource, or an answer that says why there is none.
std::shared_ptr<UpdateResource> update_of(PluginCall& call, uint32_t& rid) {
  const JValue* v = call.args.kind == JValue::Kind::Object ? call.args.find("rid") : nullptr;
  // The upper bound keeps the cast below exact: 4294967296 would otherwise wrap to 0 and name
  // another id.
  if (!v || v->kind != JValue::Kind::Int || v->i <= 0 || v->i > UINT32_MAX) {
    std::string found = v ? describe_found(*v) : "nothing";
    call.respond(Reply::error("invalid args `rid` for command `" + call.command +
                              "`: expected a resource id, found " + found));
    return nullptr;
  }
  rid = static_cast<uint32_t>(v->i);
  // An id that belongs to another kind of resource also ends as null here, and gets the same
  // answer as an unknown id.
  auto update = std::dynamic_pointer_cast<UpdateResource>(call.app.resource(rid));
  if (!update) {
    call.respond(Reply::error("no update with resource id " + std::to_string(rid)));
    return nullptr;
  }
  // Tests and sets in one step, so of two calls arriving together one is refused. Whoever receives
  // the resource must clear the flag when done.
  if (update->busy.exchange(true)) {
    call.respond(Reply::error("this update is already being downloaded or installed"));
    return nullptr;
  }
  return update;
}

Result<void> download(App& app, uint32_t rid, UpdateResource& update,
                      const update::UpdaterConfig& config, const UpdaterPluginSeams& seams) {
  // The package is written beside the program it will replace.
  auto program = seams.program();
  if (!program.ok()) return std::move(program).take_error();
  update::DownloadEvents events;
  events.started = [&app, rid](std::optional<uint64_t> length) {
    push_event(app, rid, "Started", "contentLength", length);
  };
  events.progress = [&app, rid](size_t n) { push_event(app, rid, "Progress", "chunkLength", n); };
  events.finished = [&app, rid] { push_event(app, rid, "Finished", "", std::nullopt); };
  auto package = update::download_update(config, update.offer, program.value(), events);
  if (!package.ok()) return std::move(package).take_error();
  // Locked after the transfer has ended, so the mutex is not held while the server is slow. A
  // package from an earlier download is replaced.
  std::lock_guard lock(update.mutex);
  update.package = std::move(package.value());
  return ok();
}

Result<void> install(UpdateResource& update) {
  std::lock_guard lock(update.mutex);
  // Reached by an install without a download before it, and by a second install, since the first
  // one empties `package` whatever its outcome.
  if (!update.package) return Err("the update has not been downloaded");
  auto r = update::install_program(update.package->program(), *update.package);
  update.package.reset();  // installed, or dropped: a failed install is downloaded again
  return r;
}

// A program the package manager looks after is offered nothing, and says so once.
PluginHandler check(const UpdaterPluginSeams& seams) {
  // Made once with the handler and shared by the threads of later checks, so what it remembers
  // lasts from one check to the next.
  auto checker = std::make_shared<update::ProgramUpdateCheck>();
  return [seams, checker](PluginCall& call) {
    // The captures are evaluated on the calling thread: the responder is moved out and the config
    // read before the handler returns, so the thread does not use `call` itself.
    std::thread([&app = call.app, respond = std::move(call.respond), seams, checker,
                 config = seams.config(call.app.context())] {
      auto program = seams.program();
      // An unknown program path does not end the check; an empty path is passed on. download, in
      // contrast, fails without one.
      auto offer = checker->run(config, program.ok() ? program.value() : std::string());
      if (!offer.ok()) return respond(Reply::error(offer.error()));
      if (!offer.value()) return respond(Reply::value("null"));
      auto update = std::make_shared<UpdateResource>();
      update->offer = std::move(*offer.value());
      uint32_t rid = app.add_resource(update);
      respond(Reply::value(offer_json(rid, update->offer)));
    }).detach();
  };
}

// One of the three operations that take an offer: fetch, install, or both.
PluginHandler with_update(const UpdaterPluginSeams& seams, bool fetch, bool put_in_place) {
  return [seams, fetch, put_in_place](PluginCall& call) {
    uint32_t rid = 0;
    auto update = update_of(call, rid);
    if (!update) return;
    std::thread([&app = call.app, respond = std::move(call.respond), update, rid, fetch,
                 put_in_place, seams, config = seams.config(call.app.context())] {
      Result<void> r = ok();
      if (fetch) r = download(app, rid, *update, config, seams);
      // A plain install starts from the ok above. After a failed download the install is skipped
      // and the download's error is answered.
      if (r.ok() && put_in_place) r = install(*update);
      // Cleared before the answer goes out, so a page that reacts to a finished download by
      // calling install at once is not told the update is busy.
      update->busy = false;
      respond(r.ok() ? Reply::value("null") : Reply::error(r.error()));
    }).detach();
  };
}

}  // namespace

Plugin updater_plugin(UpdaterPluginSeams seams) {
  return {"updater",
          {{"check", check(seams)},
           {"download", with_update(seams, true, false)},
           {"install", with_update(seams, false, true)},
           {"download_and_install", with_update(seams, true, true)}}};
}

}  // namespace vesko::shell
