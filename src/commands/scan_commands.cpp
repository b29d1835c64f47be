/*
 * Ties command names to the functions that do the work, all in Async mode.
 */
#include "commands/scan_commands.hpp"

#include "commands/backup.hpp"
#include "commands/library_scan.hpp"
#include "cuegen/auto_cues.hpp"

namespace vesko {

void register_scan_commands(CommandTable& table) {
  using state::app, state::db;
  table.add(command<"scan_library", Mode::Async, Takes<db>>(scan_library));
  table.add(command<"generate_auto_cues", Mode::Async, Takes<db>>(generate_auto_cues));
  // Unlike the other two, this also takes a "targets" argument, read by read_text_list.
  table.add(command<"backup_library", Mode::Async, Takes<app, db>, Rec<"targets", read_text_list>>(
      backup_library));
}

}  // namespace vesko
