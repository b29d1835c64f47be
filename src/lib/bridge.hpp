// The page-to-native bridge's texts: the page posts {"cmd": name, "args": value}
// and always gets back {"ok": value} or {"err": "text"}, so error texts arrive
// byte for byte and number literals keep the form the command wrote.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct BridgeCall {
  std::string cmd;
  std::shared_ptr<JValue> args;  // an empty object when the page sent none
};

// Error: "invalid command message: {reason}".
Result<BridgeCall> parse_bridge_call(std::string_view text);

// {"ok":<json>} with the value's text spliced in unchanged.
std::string ok_envelope(std::string_view json);
// {"err":"<text>"}.
std::string err_envelope(std::string_view text);

}  // namespace vesko
