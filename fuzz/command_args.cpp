// One command's arguments: the first byte picks the command (its top bit sends
// the call as a raw byte payload instead of an object), the rest is the JSON
// argument value.
#include <string>
#include <vector>

#include "fuzz_support.hpp"

using namespace vesko;

namespace {

const std::vector<const CommandEntry*>& fuzzed_commands() {
  static const std::vector<const CommandEntry*> list = [] {
    std::vector<const CommandEntry*> out;
    for (const auto& e : command_table().entries())
      if (!fuzz::reaches_outside_paths(e.name)) out.push_back(&e);
    return out;
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchStates scratch(200);
  if (size < 1) return 0;
  const auto& commands = fuzzed_commands();
  const CommandEntry& entry = *commands[(data[0] & 0x7f) % commands.size()];
  const bool raw_payload = (data[0] & 0x80) != 0;
  const AppStates& states = scratch.next();
  Reply r;
  if (raw_payload) {
    r = run_command(entry, states, nullptr);
  } else {
    auto args = parse_json(fuzz::text_of(data + 1, size - 1));
    if (!args.ok()) return 0;
    r = run_command(entry, states, &args.value());
  }
  fuzz::check_reply(entry.name, r, *states.db);
  if (r.ok && !parse_json(r.text).ok()) fuzz::fault("answer is not JSON", r.text);
  return 0;
}
