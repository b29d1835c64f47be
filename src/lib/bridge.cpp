/*
 * Turns a message from the page into a call and wraps answers as JSON. route_bridge_message first
 * scans just far enough to read a plain command name and offers it to the command route with its
 * arguments still unparsed. When that does not settle it, the whole message is parsed and goes to
 * the plugin route or to the command route, which may thus see an unknown name twice. Both
 * attempts share one responder, so a command route that returns false must not have answered.
 */
#include "lib/bridge.hpp"

#include "lib/setup.hpp"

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
    // The arguments are moved out of the parsed tree, not copied. Without an args member the call
    // keeps the empty object set above, so a successful call never carries a null args pointer.
    if (key == "args") {
      *call.args = std::move(value);
      break;
    }
  }
  return call;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The index just past the string literal starting at t[i] (a quote), or npos.
size_t skip_string(std::string_view t, size_t i) {
  ++i;
  for (;;) {
    // Jumps from one quote or backslash to the next. In "a\"b" the backslash at 2 moves i to 4,
    // the quote at 5 ends the literal, and 6 is returned.
    const size_t stop = t.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) return stop;
    if (t[stop] == '"') return stop + 1;
    i = stop + 2;  // the escaped character, whatever it is
    if (i > t.size()) return std::string_view::npos;
  }
}

// The index just past the value starting at t[i], or npos. Only brackets and
// strings are followed; whether the value is valid is the full parse's to say.
size_t skip_value(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One count serves both kinds of bracket. The value opens with one, so depth is at least 1
    // before a closing bracket lowers it and cannot wrap below 0.
    size_t depth = 0;
    while (i < t.size()) {
      const size_t stop = t.find_first_of("\"{}[]", i);
      if (stop == std::string_view::npos) return stop;
      const char c = t[stop];
      if (c == '"') {
        i = skip_string(t, stop);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return stop + 1;
      }
      i = stop + 1;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_space(t[i])) ++i;
  return i;
}

}  // namespace

// Walks the members only until each wanted one is found, leaving the rest of the text unchecked.
// True can also mean that the object ended with some still unset, so callers test the values too.
// Values are views into t, and strings keep their quotes.
bool scan_envelope(std::string_view t, std::span<EnvelopeMember> wanted) {
  size_t missing = 0;
  for (EnvelopeMember& m : wanted) {
    m.value.reset();
    ++missing;
  }
  size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') return true;
  while (missing > 0) {
    if (i >= t.size() || t[i] != '"') return false;
    const size_t key_end = skip_string(t, i);
    if (key_end == std::string_view::npos) return false;
    const auto key = plain_json_string(t.substr(i, key_end - i));
    if (!key) return false;
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return false;
    i = skip_space(t, i + 1);
    const size_t value_end = skip_value(t, i);
    if (value_end == std::string_view::npos || value_end == i) return false;
    for (EnvelopeMember& m : wanted) {
      if (!m.value && m.key == *key) {
        m.value = t.substr(i, value_end - i);
        --missing;
        break;
      }
    }
    i = skip_space(t, value_end);
    if (i >= t.size()) return false;
    if (t[i] == '}') return true;
    if (t[i] != ',') return false;
    i = skip_space(t, i + 1);
  }
  return true;
}

std::optional<std::string_view> plain_json_string(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  for (char c : inner) {
    // Bytes of UTF-8 above 0x7f may be negative as plain char; the cast keeps them from passing
    // for control characters.
    if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return inner;
}

void route_bridge_message(const MessageText& message, const CommandRoute& commands,
                          const PluginRoute& plugins, const std::function<void(Reply)>& respond) {
  EnvelopeMember wanted[] = {{"cmd", std::nullopt}};
  if (scan_envelope(message.text, wanted) && wanted[0].value) {
    const auto name = plain_json_string(*wanted[0].value);
    if (name && !name->starts_with("plugin:")) {
      // The full parse waits until the command asks for its arguments, and a syntax error in the
      // part the scan skipped comes out there. The message is captured by value, so the closure
      // holds no reference to this parameter.
      ArgsSource args = [message]() -> Result<std::shared_ptr<JValue>> {
        auto call = parse_bridge_call(message.text);
        if (!call.ok()) return std::move(call).take_error();
        return std::move(call.value().args);
      };
      if (commands(std::string(*name), std::move(args), respond)) return;
    }
  }
  // Plugin calls, envelopes the scan could not read, and unknown names: the
  // whole envelope decides the answer, as it always has.
  auto call = parse_bridge_call(message.text);
  if (!call.ok()) {
    respond(Reply::error(call.error()));
    return;
  }
  std::string cmd = std::move(call.value().cmd);
  std::shared_ptr<JValue> args = std::move(call.value().args);
  if (cmd.starts_with("plugin:")) {
    plugins(std::move(cmd), std::move(args), respond);
    return;
  }
  ArgsSource parsed = [args]() -> Result<std::shared_ptr<JValue>> { return args; };
  // cmd is not moved, since the not-found text still needs it.
  if (!commands(cmd, std::move(parsed), respond)) {
    respond(Reply::error(command_not_found_text(cmd)));
  }
}

std::string ok_envelope(std::string json) {
  // Made in the answer's own text: a collection's answer copied would cost a
  // fresh block of its size, touched page by page.
  static constexpr std::string_view kOpen = "{\"ok\":";
  // One reservation covers both additions: null grows by 6 + 1 to the 11 characters of
  // {"ok":null}.
  json.reserve(json.size() + kOpen.size() + 1);
  json.insert(0, kOpen);
  json.push_back('}');
  return json;
}

// The text becomes a JSON string through the writer, whereas ok_envelope takes text that has to be
// JSON already.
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
