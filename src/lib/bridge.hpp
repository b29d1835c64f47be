// The page-to-native bridge's texts: the page posts {"cmd": name, "args": value}
// and always gets back {"ok": value} or {"err": "text"}, so error texts arrive
// byte for byte and number literals keep the form the command wrote.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace vesko {

struct BridgeCall {
  std::string cmd;
  std::shared_ptr<JValue> args;  // an empty object when the page sent none
};

// Error: "invalid command message: {reason}".
Result<BridgeCall> parse_bridge_call(std::string_view text);

// The cheap look at an envelope that the delivering thread takes, so that a
// large request does not stall it: the raw text of the first top-level member
// of each wanted key, found without parsing the values passed over.
struct EnvelopeMember {
  std::string_view key;
  std::optional<std::string_view> value;  // set by the scan when found
};
// True when every wanted key was found, or the object ended without some of
// them. False when the text is not plainly an object up to there (a key with
// escapes counts as such): only a full parse can tell then.
bool scan_envelope(std::string_view text, std::span<EnvelopeMember> wanted);
// The contents of a JSON string literal with no escapes or control characters,
// else nothing.
std::optional<std::string_view> plain_json_string(std::string_view literal);

// One message from the page as the delivering thread holds it; `owner` keeps
// `text` alive for a worker that parses it later.
struct MessageText {
  std::shared_ptr<const void> owner;
  std::string_view text;
};
using CommandRoute =
    std::function<bool(std::string name, ArgsSource args, std::function<void(Reply)> respond)>;
using PluginRoute = std::function<void(std::string name, std::shared_ptr<JValue> args,
                                       std::function<void(Reply)> respond)>;
// Routes one message: the program's commands to `commands`, whose arguments are
// parsed only where the command runs; "plugin:" calls, parsed at once, to
// `plugins`. Answers a malformed envelope with parse_bridge_call's error and an
// unknown name with "Command {} not found".
void route_bridge_message(const MessageText& message, const CommandRoute& commands,
                          const PluginRoute& plugins, const std::function<void(Reply)>& respond);

// {"ok":<json>} with the value's text spliced in unchanged.
std::string ok_envelope(std::string json);
// {"err":"<text>"}.
std::string err_envelope(std::string_view text);

}  // namespace vesko
