// The shell plugins the page uses, each reached as "plugin:<name>|<operation>"
// once the permission table allows it.
#pragma once

#include "linux/process_restart.hpp"
#include "shell/shell.hpp"
#include "update/updater.hpp"

namespace vesko::shell {

// "opener": open_url {url} opens an http, https, mailto or tel URL with the
// system's handler; answers null.
Plugin opener_plugin();

// "updater", with the program's built-in endpoint, key and version:
//   check {} answers null when no newer version is offered, else the offer
//     {rid, available, currentVersion, version, date, body, rawJson}; the page
//     releases `rid` with "plugin:resources|close".
//   download {rid} fetches and verifies the package; install {rid} puts the
//     downloaded package in place of the program; download_and_install {rid} does
//     both. Each answers null. While the package comes in the page receives
//     window.__veskoUpdaterEvent({rid, event: "Started", data: {contentLength?}}),
//     then {event: "Progress", data: {chunkLength}} per chunk, then
//     {event: "Finished", data: {}}.
// Tests replace the built-in settings and the program file to be replaced.
struct UpdaterPluginSeams {
  std::function<update::UpdaterConfig(const AppContext&)> config = update::updater_config;
  std::function<Result<std::string>()> program = current_executable;
};
Plugin updater_plugin(UpdaterPluginSeams seams = {});

// "process": restart {} starts the program again once this process has exited
// (so the audio device and MIDI ports are free), then ends this one with status 0.
Plugin process_plugin();

// "dialog": open {title?, directory?, multiple?, defaultPath?, filters?} answers
// the chosen path (a list when `multiple`), or null when cancelled; save {title?,
// defaultPath?, filters?} answers the chosen path or null, a typed name getting
// the chosen filter's first extension (before the question whether to replace an
// existing file) unless it ends in one of them. A filter is {name, extensions}.
Plugin dialog_plugin();

}  // namespace vesko::shell
