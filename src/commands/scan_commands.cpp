#include "commands/scan_commands.hpp"

#include "commands/backup.hpp"
#include "commands/library_scan.hpp"
#include "cuegen/auto_cues.hpp"

namespace vesko {

void register_scan_commands(CommandTable& table) {
  table.add({"scan_library", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("scan_library", states, a);
               auto db = args.db();
               if (args.failed()) return args.failure();
               return reply(scan_library(*db));
             }});
  table.add({"generate_auto_cues", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("generate_auto_cues", states, a);
               auto db = args.db();
               if (args.failed()) return args.failure();
               return reply(generate_auto_cues(*db));
             }});
  table.add({"backup_library", Mode::Async, [](const AppStates& states, const JValue* a) {
               Args args("backup_library", states, a);
               AppHandle* app = args.app();
               auto db = args.db();
               auto targets = args.read<std::vector<std::string>>(
                   "targets", [](const JValue& v) { return read_list<std::string>(v, read_text); });
               if (args.failed()) return args.failure();
               return reply(backup_library(app, *db, targets));
             }});
}

}  // namespace vesko
