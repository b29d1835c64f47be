// The whole request text as the window's bridge receives it from the page,
// read and run against the program's states on a scratch library.
#include "fuzz_support.hpp"
#include "lib/bridge.hpp"

using namespace vesko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchStates scratch(200);
  const std::string_view text = fuzz::text_of(data, size);
  auto call = parse_bridge_call(text);
  if (!call.ok()) {
    if (call.error().rfind("invalid command message: ", 0) != 0)
      fuzz::fault("bridge", call.error());
    const std::string envelope = err_envelope(call.error());
    if (!parse_json(envelope).ok()) fuzz::fault("error envelope is not JSON", envelope);
    return 0;
  }
  if (!call->args) fuzz::fault("bridge", "no argument object");
  if (fuzz::reaches_outside_paths(call->cmd)) return 0;
  const CommandEntry* entry = command_table().find(call->cmd);
  if (!entry) return 0;
  const AppStates& states = scratch.next();
  const Reply r = run_command(*entry, states, call->args.get());
  fuzz::check_reply(call->cmd, r, *states.db);
  const std::string envelope = r.ok ? ok_envelope(r.text) : err_envelope(r.text);
  if (!parse_json(envelope).ok()) fuzz::fault("answer is not JSON", envelope);
  return 0;
}
