#include "shell/plugins.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <utility>

#include "linux/process_restart.hpp"

namespace vesko::shell {

namespace {

// Plugin arguments are read with the command protocol's frame.
class PluginArgs {
 public:
  PluginArgs(const PluginCall& call) : call_(call) {}

  std::optional<std::string> opt_text(std::string_view key) {
    const JValue* v = present(key);
    if (!v) return std::nullopt;
    if (v->kind != JValue::Kind::String) {
      fail(key, invalid_type(*v, "a string"));
      return std::nullopt;
    }
    return v->s;
  }
  std::string text(std::string_view key) {
    if (!failed() && !present(key)) {
      fail(key, "command " + call_.command + " missing required key " + std::string(key));
    }
    return opt_text(key).value_or("");
  }
  bool flag(std::string_view key) {
    const JValue* v = present(key);
    if (!v) return false;
    if (v->kind != JValue::Kind::Bool) {
      fail(key, invalid_type(*v, "a boolean"));
      return false;
    }
    return v->b;
  }
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters() {
    std::vector<Filter> out;
    const JValue* v = present("filters");
    if (!v) return out;
    const char* shape = "a list of {name, extensions}";
    if (v->kind != JValue::Kind::Array) {
      fail("filters", invalid_type(*v, shape));
      return out;
    }
    for (const JValue& item : v->items) {
      const JValue* name = item.kind == JValue::Kind::Object ? item.find("name") : nullptr;
      const JValue* exts = item.kind == JValue::Kind::Object ? item.find("extensions") : nullptr;
      if (!name || name->kind != JValue::Kind::String || !exts ||
          exts->kind != JValue::Kind::Array) {
        fail("filters", invalid_type(item, shape));
        return out;
      }
      Filter f{name->s, {}};
      for (const JValue& e : exts->items) {
        if (e.kind != JValue::Kind::String) {
          fail("filters", invalid_type(e, "a string"));
          return out;
        }
        f.extensions.push_back(e.s);
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  bool failed() const { return !error_.empty(); }
  Reply failure() const { return Reply::error(error_); }

 private:
  const JValue* present(std::string_view key) {
    if (failed() || call_.args.kind != JValue::Kind::Object) return nullptr;
    const JValue* v = call_.args.find(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(std::string_view key, const std::string& detail) {
    if (failed()) return;
    error_ =
        "invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + detail;
  }
  const PluginCall& call_;
  std::string error_;
};

// "*.xml" matching any letter case, since GTK 3 filters are case-sensitive globs.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Each filter the chooser shows, with the extensions it stands for.
using ChooserFilters = std::vector<std::pair<GtkFileFilter*, std::vector<std::string>>>;

ChooserFilters add_filters(GtkFileChooser* chooser,
                           const std::vector<PluginArgs::Filter>& filters) {
  ChooserFilters added;
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
      } else {
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    added.emplace_back(filter, f.extensions);
  }
  return added;
}

// The extension a saved name still lacks: the chosen filter's first one, when
// the name ends in none of that filter's; empty when nothing is to be added.
std::string missing_extension(const ChooserFilters& filters, GtkFileFilter* chosen,
                              const std::string& name) {
  for (const auto& [filter, extensions] : filters) {
    if (filter != chosen || extensions.empty()) continue;
    for (const std::string& ext : extensions) {
      if (ext == "*") return "";
      if (name.size() > ext.size() && name[name.size() - ext.size() - 1] == '.' &&
          g_ascii_strcasecmp(name.c_str() + name.size() - ext.size(), ext.c_str()) == 0) {
        return "";
      }
    }
    return extensions.front();
  }
  return "";
}

void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.find('/') == std::string::npos) {
    if (saving) gtk_file_chooser_set_current_name(chooser, path.c_str());
    return;
  }
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* name = g_path_get_basename(path.c_str());
  if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, name);
  } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  g_free(dir);
  g_free(name);
}

struct DialogRun {
  std::function<void(Reply)> respond;
  bool multiple = false;
};

// Shows the chooser and answers from its response, on the main thread.
void run_dialog(GtkFileChooserNative* dialog, DialogRun* run) {
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
                     GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
                     std::string out;
                     JsonWriter w(out);
                     if (response != GTK_RESPONSE_ACCEPT) {
                       w.null();
                     } else if (run->multiple) {
                       w.begin_array();
                       GSList* names = gtk_file_chooser_get_filenames(chooser);
                       for (GSList* n = names; n; n = n->next) {
                         w.string(static_cast<const char*>(n->data));
                       }
                       g_slist_free_full(names, g_free);
                       w.end_array();
                     } else {
                       gchar* name = gtk_file_chooser_get_filename(chooser);
                       if (name) {
                         w.string(name);
                       } else {
                         w.null();
                       }
                       g_free(name);
                     }
                     run->respond(Reply::value(std::move(out)));
                     g_object_unref(native);
                   }),
                   run);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void dialog_open(PluginCall& call) {
  PluginArgs args(call);
  std::optional<std::string> title = args.opt_text("title");
  bool directory = args.flag("directory");
  bool multiple = args.flag("multiple");
  std::optional<std::string> default_path = args.opt_text("defaultPath");
  auto filters = args.filters();
  if (args.failed()) return call.respond(args.failure());

  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, call.app.window(),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (!directory) add_filters(chooser, filters);
  if (default_path) set_default_path(chooser, *default_path, false);
  run_dialog(dialog, new DialogRun{std::move(call.respond), multiple});
}

struct SaveRun {
  std::function<void(Reply)> respond;
  ChooserFilters filters;
  std::string asked;  // the file the chooser last asked whether to replace
};

// Submits the chooser again once the loop is idle, unless it has answered.
void accept_again(GtkDialog* dialog) {
  g_idle_add(
      +[](gpointer d) -> gboolean {
        GtkDialog* again = GTK_DIALOG(d);
        if (!g_object_get_data(G_OBJECT(again), "answered")) {
          gtk_dialog_response(again, GTK_RESPONSE_ACCEPT);
        }
        g_object_unref(again);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(dialog));
}

GtkFileChooserConfirmation save_confirm(GtkFileChooser* chooser, gpointer data) {
  gchar* path = gtk_file_chooser_get_filename(chooser);
  static_cast<SaveRun*>(data)->asked = path ? path : "";
  g_free(path);
  return GTK_FILE_CHOOSER_CONFIRMATION_CONFIRM;  // the chooser's own question
}

// The save chooser is a dialog of our own, not a native one: its response
// arrives while it is still open, after its overwrite question for the name as
// typed. A name without the chosen filter's extension gets it in the dialog and
// is submitted again, so the question is asked for the file actually written.
// The chooser checks a submitted name beside its loop, and a check of the name
// as it was can still accept after the name is changed, with no question asked
// for the file it now names: such an accept is submitted again too.
void save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<SaveRun*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  std::string out;
  JsonWriter w(out);
  gchar* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(chooser) : nullptr;
  if (!path) {
    w.null();
  } else {
    gchar* base = g_path_get_basename(path);
    std::string ext = missing_extension(run->filters, gtk_file_chooser_get_filter(chooser), base);
    if (!ext.empty()) {
      std::string named = std::string(base) + "." + ext;
      gchar* dir = g_path_get_dirname(path);
      gchar* shown = gtk_file_chooser_get_current_folder(chooser);
      if (!shown || g_strcmp0(shown, dir) != 0) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, named.c_str());
      g_free(shown);
      g_free(dir);
      g_free(base);
      g_free(path);
      run->asked.clear();
      accept_again(dialog);
      return;
    }
    g_free(base);
    const bool replaces =
        g_file_test(path, G_FILE_TEST_EXISTS) && !g_file_test(path, G_FILE_TEST_IS_DIR);
    if (replaces && run->asked != path) {
      g_free(path);
      accept_again(dialog);
      return;
    }
    w.string(path);
    g_free(path);
  }
  g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
  g_signal_handlers_disconnect_by_data(dialog, run);
  run->respond(Reply::value(std::move(out)));
  delete run;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void dialog_save(PluginCall& call) {
  PluginArgs args(call);
  std::optional<std::string> title = args.opt_text("title");
  std::optional<std::string> default_path = args.opt_text("defaultPath");
  auto filters = args.filters();
  if (args.failed()) return call.respond(args.failure());

  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title ? title->c_str() : nullptr, call.app.window(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  auto* run = new SaveRun{std::move(call.respond), add_filters(chooser, filters), {}};
  if (default_path) set_default_path(chooser, *default_path, true);
  g_signal_connect(dialog, "confirm-overwrite", G_CALLBACK(save_confirm), run);
  g_signal_connect(dialog, "response", G_CALLBACK(save_response), run);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
}

void process_restart(PluginCall& call) {
  static bool restarting = false;
  if (restarting) return;  // the first call's restart is already under way
  Result<std::string> exe = current_executable();
  if (!exe.ok()) return call.respond(Reply::error(exe.error()));
  // After an update the previous program is kept beside the new one; it is put
  // back if the new one can't be started.
  Result<void> started =
      start_after_exit(exe.value(), {exe.value()}, update::previous_program_path(exe.value()));
  if (!started.ok()) return call.respond(Reply::error(started.error()));
  restarting = true;
  // No answer: the page goes with this process.
  call.app.exit(0);
}

void opener_open_url(PluginCall& call) {
  PluginArgs args(call);
  std::string url = args.text("url");
  if (args.failed()) return call.respond(args.failure());
  call.app.open_url(url, [respond = std::move(call.respond)](Result<void> r) {
    respond(r.ok() ? Reply::value("null") : Reply::error(r.error()));
  });
}

}  // namespace

Plugin opener_plugin() {
  return {"opener", {{"open_url", opener_open_url}}};
}

Plugin process_plugin() {
  return {"process", {{"restart", process_restart}}};
}

Plugin dialog_plugin() {
  return {"dialog", {{"open", dialog_open}, {"save", dialog_save}}};
}

}  // namespace vesko::shell
