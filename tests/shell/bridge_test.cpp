// The bridge end to end: the shell layer runs a small page that calls this
// program's commands through the message handler and the command door and
// reports what it received; this program checks the answers, byte for byte,
// that every answer reached the page on the main thread, and that pages of
// other origins ran nothing. Exit status 0 when everything matched.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/plugins.hpp"
#include "shell/shell.hpp"

namespace vesko {
const EmbeddedAssetTable& bridge_test_assets();
}

using namespace vesko;

namespace {

const std::string kFailText =
    "no file is linked to this track \xe2\x80\x94 import or scan first \"quoted\" \\ tab\there";

std::thread::id main_thread;
std::vector<std::string> problems;  // main thread only
bool setup_done = false;
std::atomic<int> replies_off_main{0};
std::atomic<bool> slow_answered_off_main{false};
int slow_calls = 0;
int touched = 0;  // calls of "touch", which only pages of other origins make
shell::App* the_app = nullptr;
std::vector<std::string> dialogs_seen;  // "<action>:<title>" of each file dialog answered
std::vector<std::string> questions;     // the text of each replace question answered
std::string save_dir;                   // holds set.xml, which the page's save must ask about

// Plays the user at the file dialogs: accepts a save dialog as it stands and
// cancels every other. A question whether to replace a file is answered first
// (a chooser waits under it): no the first time, yes after that.
gboolean answer_dialogs(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  // A repeated accept can stack a second question on one already answered while
  // the chooser still checked the file: the answered one can't close before the
  // one above it, so each is answered once, a stacked one as the one under it.
  GObject* answered = nullptr;
  GObject* fresh = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GObject* o = G_OBJECT(w->data);
    (g_object_get_data(o, "response") ? answered : fresh) = o;
  }
  if (fresh) {
    int response;
    if (answered) {
      response = GPOINTER_TO_INT(g_object_get_data(answered, "response"));
    } else {
      gchar* text = nullptr;
      g_object_get(fresh, "text", &text, nullptr);
      questions.push_back(text ? text : "");
      g_free(text);
      response = questions.size() == 1 ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT;
    }
    g_object_set_data(fresh, "response", GINT_TO_POINTER(response));
    gtk_dialog_response(GTK_DIALOG(fresh), response);
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
  if (answered) {
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      continue;
    }
    GtkFileChooserAction action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w->data));
    bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    if (!g_object_get_data(G_OBJECT(w->data), "seen")) {
      g_object_set_data(G_OBJECT(w->data), "seen", GINT_TO_POINTER(1));
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      dialogs_seen.push_back(std::string(save ? "save" : "other") + ":" + (title ? title : ""));
    }
    // The chooser ignores an accept while its folder is still loading, so this
    // repeats until the dialog is gone.
    gtk_dialog_response(GTK_DIALOG(w->data), save ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

void expect(bool ok, const std::string& what) {
  if (!ok) problems.push_back(what);
}

std::string text_of(const JValue& report, const char* key) {
  const JValue* v = report.find(key);
  if (!v) return "<missing>";
  if (v->kind == JValue::Kind::String) return v->s;
  return "<not a string>";
}

void check_report(const JValue& r) {
  if (const JValue* e = r.find("error")) {
    problems.push_back("the page failed: " + (e->kind == JValue::Kind::String ? e->s : "?"));
    return;
  }
  // Integer literals reach the command as integers, fractions as floats.
  expect(text_of(r, "kinds") == R"({"ok":["int","float","float","int","string"]})",
         "kinds envelope: " + text_of(r, "kinds"));
  // The command's JSON text reaches the page as written.
  expect(
      text_of(r, "big") == R"({"ok":{"id":9007199254740993,"bpm":128.0,"u":18446744073709551615}})",
      "big envelope: " + text_of(r, "big"));
  const JValue* value = r.find("value");
  expect(value && value->kind == JValue::Kind::Object && value->find("bpm"),
         "callCommand did not resolve with the value");
  expect(text_of(r, "fail") == kFailText, "error text: " + text_of(r, "fail"));
  expect(text_of(r, "missing") == "Command Load_Track not found",
         "not found: " + text_of(r, "missing"));
  expect(text_of(r, "denied") == "plugin:process|exit not allowed by the permission table",
         "permission: " + text_of(r, "denied"));
  expect(text_of(r, "opener").starts_with("not allowed to open file:///etc/passwd: "),
         "opener scope: " + text_of(r, "opener"));
  expect(text_of(r, "garbage").starts_with(R"({"err":"invalid command message: )"),
         "garbage: " + text_of(r, "garbage"));
  expect(text_of(r, "slow") == "late", "slow answer: " + text_of(r, "slow"));
  expect(text_of(r, "save") == "/tmp/vesko-studio-export.xml",
         "save dialog: " + text_of(r, "save"));
  // A name typed without the filter's extension gets it in the dialog, so the
  // question whether to replace is asked for the file written, and a "no"
  // leaves the dialog open on that name.
  expect(text_of(r, "saveTyped") == save_dir + "/set.xml",
         "save of a typed name: " + text_of(r, "saveTyped"));
  const std::string asked = "A file named \u201cset.xml\u201d already exists.";
  expect(
      questions.size() == 2 && questions[0].starts_with(asked) && questions[1].starts_with(asked),
      "the replace questions: " + [] {
        std::string all;
        for (const auto& q : questions) all += "[" + q + "]";
        return all;
      }());
  expect(text_of(r, "saveFresh") == save_dir + "/fresh.xml",
         "save of a new typed name: " + text_of(r, "saveFresh"));
  expect(text_of(r, "saveOwn") == save_dir + "/notes.XML",
         "save of a name with the extension: " + text_of(r, "saveOwn"));
  const JValue* open = r.find("open");
  expect(open && open->is_null(), "a cancelled open dialog did not answer null");
  expect(
      dialogs_seen.size() == 5 && dialogs_seen[0].starts_with("save:") &&
          dialogs_seen[1] == "save:Export rekordbox XML" &&
          dialogs_seen[4] == "other:Choose the first backup location (e.g. a USB drive)",
      "the file dialogs were not shown as asked: " + [] {
        std::string all;
        for (const auto& d : dialogs_seen) all += "[" + d + "]";
        return all;
      }());
  expect(text_of(r, "badDialog") ==
             "invalid args `directory` for command `plugin:dialog|open`: invalid type: string "
             "\"yes\", expected a boolean",
         "dialog arguments: " + text_of(r, "badDialog"));
  const JValue* order = r.find("order");
  expect(order && order->items.size() == 2 && order->items[0].s == "quick" &&
             order->items[1].s == "slow",
         "the synchronous call waited for the asynchronous one");
  // The command door: the same bytes as the message handler, from the page and
  // from its worker.
  expect(text_of(r, "doorBig") == "200 " + text_of(r, "big"), "door big: " + text_of(r, "doorBig"));
  expect(text_of(r, "doorKinds") == "200 " + text_of(r, "kinds"),
         "door kinds: " + text_of(r, "doorKinds"));
  expect(text_of(r, "doorDenied") ==
             R"(200 {"err":"plugin:process|exit not allowed by the permission table"})",
         "door permission: " + text_of(r, "doorDenied"));
  expect(text_of(r, "doorGarbage") == "200 " + text_of(r, "garbage"),
         "door garbage: " + text_of(r, "doorGarbage"));
  expect(text_of(r, "doorSlow") == R"(200 {"ok":"late"})", "door slow: " + text_of(r, "doorSlow"));
  expect(slow_calls == 2, "the slow command ran " + std::to_string(slow_calls) + " times");
  expect(text_of(r, "doorWorker") == "200 " + text_of(r, "big"),
         "door from a worker: " + text_of(r, "doorWorker"));
  expect(text_of(r, "doorBlobWorker") == "200 " + text_of(r, "big"),
         "door from a blob: worker: " + text_of(r, "doorBlobWorker"));
  // A message in parts answers as it does whole; names keep two uploads apart.
  expect(text_of(r, "echo").size() > 1'000'000, "the long message was not echoed");
  expect(text_of(r, "doorParts") == "200 " + text_of(r, "echo"),
         "a message in parts did not answer as it does whole");
  expect(text_of(r, "doorPartsOther") == "200 " + text_of(r, "echoOther"),
         "two uploads at once mixed their parts");
  const std::string unnamed =
      "400 a part names its upload or answer in letters, digits, '-' or '_'";
  expect(text_of(r, "partNoName") == unnamed, "a part with no upload: " + text_of(r, "partNoName"));
  expect(text_of(r, "partBadName") == unnamed,
         "a part with a bad upload name: " + text_of(r, "partBadName"));
  // An answer taken in parts is the whole answer; then its name is gone. A small
  // one is one part, and nothing is kept.
  expect(text_of(r, "answerParts") == "200 " + text_of(r, "echo"),
         "an answer taken in parts is not the whole answer");
  expect(text_of(r, "answerPartsCount") == "7",
         "the answer came in " + text_of(r, "answerPartsCount") + " parts");
  const std::string no_part = "404 no such part of an answer is kept";
  expect(text_of(r, "answerGone") == no_part, "an answer all taken: " + text_of(r, "answerGone"));
  expect(text_of(r, "answerNoName") == unnamed, "no answer named: " + text_of(r, "answerNoName"));
  expect(text_of(r, "answerSmall") == "1 " + text_of(r, "big"),
         "a small answer asked for in parts: " + text_of(r, "answerSmall"));
  expect(text_of(r, "answerPastEnd") == no_part,
         "a part past a small answer: " + text_of(r, "answerPastEnd"));
  expect(text_of(r, "packedParts") == "2 " + text_of(r, "echoTwice"),
         "a packed answer did not unpack to the whole answer in two parts");
  expect(text_of(r, "packedSmall") == "null " + text_of(r, "big"),
         "a small answer asked for packed: " + text_of(r, "packedSmall"));
  expect(text_of(r, "packedUpload") == "200 " + text_of(r, "echo"),
         "a message sent in packed parts did not answer as it does whole");
  const std::string not_gzip = "could not read the command message: it is not gzip";
  expect(text_of(r, "notGzipPart") == "500 " + not_gzip,
         "a packed part that is not gzip: " + text_of(r, "notGzipPart"));
  expect(text_of(r, "afterNotGzip") == "200 " + text_of(r, "big"),
         "a message after a refused packed part: " + text_of(r, "afterNotGzip"));
  expect(text_of(r, "notGzipLast") == R"(200 {"err":")" + not_gzip + R"("})",
         "a packed message that is not gzip: " + text_of(r, "notGzipLast"));
  expect(text_of(r, "headFirst") == "200 " + text_of(r, "headWhole"),
         "a part sent first: " + text_of(r, "headFirst"));
  expect(text_of(r, "abandonUpload") == "200 " && text_of(r, "abandonAnswer") == "200 ",
         "giving up: " + text_of(r, "abandonUpload") + " / " + text_of(r, "abandonAnswer"));
  expect(text_of(r, "afterAbandonUpload") == "200 " + text_of(r, "big"),
         "a message after its given-up parts: " + text_of(r, "afterAbandonUpload"));
  expect(text_of(r, "afterAbandonAnswer") == no_part,
         "a part of a given-up answer: " + text_of(r, "afterAbandonAnswer"));
  const JValue* part_get = r.find("partGet");
  expect(part_get && part_get->kind == JValue::Kind::Int && part_get->i == 405,
         "a GET of the part path was not refused");
  const JValue* get = r.find("doorGet");
  expect(get && get->kind == JValue::Kind::Int && get->i == 405,
         "a GET of the door was not refused");
  // Other origins: refused (a 403 the frame may not even read) and nothing ran.
  expect(
      text_of(r, "sandboxed") == "sandboxed 403" || text_of(r, "sandboxed") == "sandboxed failed",
      "the sandboxed frame: " + text_of(r, "sandboxed"));
  expect(text_of(r, "dataWorker") != "status 200", "the data: worker was answered");
  expect(text_of(r, "dataFrameReports").empty(),
         "the data: frame ran: " + text_of(r, "dataFrameReports"));
  expect(text_of(r, "dataFrameStayed") == "about:blank",
         "the data: frame navigated to " + text_of(r, "dataFrameStayed"));
  expect(touched == 0, "a page of another origin ran a command");
  const JValue* here = r.find("still_here");
  expect(here && here->kind == JValue::Kind::Bool && here->b, "the page navigated away");
}

const char* kind_name(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Int:
    case JValue::Kind::UInt:
      return "int";
    case JValue::Kind::Float:
      return "float";
    case JValue::Kind::String:
      return "string";
    default:
      return "other";
  }
}

bool handle(std::string name, ArgsSource source, std::function<void(Reply)> respond) {
  expect(setup_done, "a call arrived before the set-up hook returned: " + name);
  expect(std::this_thread::get_id() == main_thread, "a call was delivered off the main thread");
  if (name == "kinds") {
    auto args = source().value();
    std::string out = "[";
    for (const auto& [key, v] : args->members) {
      if (out.size() > 1) out += ',';
      out += std::string("\"") + kind_name(v) + "\"";
    }
    respond(Reply::value(out + "]"));
    return true;
  }
  if (name == "big") {
    respond(Reply::value(R"({"id":9007199254740993,"bpm":128.0,"u":18446744073709551615})"));
    return true;
  }
  if (name == "fail") {
    respond(Reply::error(kFailText));
    return true;
  }
  if (name == "echo") {
    auto args = source().value();
    const JValue* text = args->find("text");
    std::string out;
    JsonWriter w(out);
    w.string(text && text->kind == JValue::Kind::String ? text->s : "");
    respond(Reply::value(std::move(out)));
    return true;
  }
  if (name == "touch") {
    ++touched;
    respond(Reply::value("null"));
    return true;
  }
  if (name == "slow") {
    ++slow_calls;
    std::thread([respond = std::move(respond)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      slow_answered_off_main = std::this_thread::get_id() != main_thread;
      respond(Reply::value("\"late\""));
    }).detach();
    return true;
  }
  if (name == "saveDir") {
    std::string out;
    JsonWriter w(out);
    w.string(save_dir);
    respond(Reply::value(std::move(out)));
    return true;
  }
  if (name == "report") {
    check_report(*source().value());
    respond(Reply::value("null"));
    the_app->exit(problems.empty() ? 0 : 1);
    return true;
  }
  return false;
}

}  // namespace

int main() {
  main_thread = std::this_thread::get_id();
  char dir_template[] = "/tmp/vesko-bridge-save-XXXXXX";
  if (!g_mkdtemp(dir_template)) {
    std::fprintf(stderr, "bridge_test: no temporary folder\n");
    return 1;
  }
  save_dir = dir_template;
  const std::string existing = save_dir + "/set.xml";
  g_file_set_contents(existing.c_str(), "keep", -1, nullptr);
  shell::Builder builder;
  builder.plugin(shell::opener_plugin());
  builder.plugin(shell::process_plugin());
  builder.plugin(shell::dialog_plugin());
  builder.setup([](shell::App& app) {
    expect(app.window() != nullptr, "the set-up hook ran before the window existed");
    // The page loads meanwhile; its calls must wait for the hook.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    setup_done = true;
  });
  builder.invoke_handler(handle);
  builder.on_reply([](std::string_view) {
    if (std::this_thread::get_id() != main_thread) ++replies_off_main;
  });
  auto app = builder.build(build_app_context(bridge_test_assets()));
  if (!app.ok()) {
    std::fprintf(stderr, "bridge_test: %s\n", app.error().c_str());
    return 1;
  }
  the_app = app.value().get();
  g_timeout_add(100, answer_dialogs, nullptr);
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        // A dialog's own loop may be running under this one: leave outright.
        std::fprintf(stderr, "bridge_test: the page never reported\n");
        for (const std::string& p : problems) std::fprintf(stderr, "bridge_test: %s\n", p.c_str());
        std::fflush(stderr);
        _exit(1);
      },
      nullptr);
  int status = the_app->run();
  expect(slow_answered_off_main, "the asynchronous command did not answer from a worker");
  expect(replies_off_main == 0, "an answer reached the page off the main thread");
  gchar* left = nullptr;
  g_file_get_contents(existing.c_str(), &left, nullptr, nullptr);
  expect(left && std::string(left) == "keep", "a save dialog changed " + existing);
  g_free(left);
  g_remove(existing.c_str());
  g_rmdir(save_dir.c_str());
  for (const std::string& p : problems) std::fprintf(stderr, "bridge_test: %s\n", p.c_str());
  if (problems.empty()) std::printf("bridge_test: ok\n");
  std::fflush(nullptr);
  _exit(problems.empty() ? status : 1);
}
