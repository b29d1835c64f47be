#include "lib/bridge.hpp"

namespace vesko {

Result<BridgeCall> parse_bridge_call(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return Err("invalid command message: " + parsed.error());
  JValue& root = parsed.value();
  if (root.kind != JValue::Kind::Object) {
    return Err("invalid command message: expected an object with `cmd` and `args`");
  }
  const JValue* cmd = root.find("cmd");
  if (!cmd || cmd->kind != JValue::Kind::String) {
    return Err("invalid command message: `cmd` must be a string");
  }
  BridgeCall call{cmd->s, std::make_shared<JValue>()};
  call.args->kind = JValue::Kind::Object;
  for (auto& [key, value] : root.members) {
    if (key == "args") {
      *call.args = std::move(value);
      break;
    }
  }
  return call;
}

std::string ok_envelope(std::string_view json) {
  std::string out = "{\"ok\":";
  out.append(json);
  out.push_back('}');
  return out;
}

std::string err_envelope(std::string_view text) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("err");
  w.string(text);
  w.end_object();
  return out;
}

}  // namespace vesko
