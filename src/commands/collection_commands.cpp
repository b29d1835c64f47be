#include "commands/collection_commands.hpp"

#include "commands/collection_records.hpp"
#include "commands/import_collection.hpp"
#include "export/export_collection.hpp"

namespace vesko {
namespace {

Reply import_collection_wrapper(const AppStates& states, const JValue* args) {
  Args a("import_collection", states, args);
  auto db = a.db();
  auto payload = a.read<ImportPayload>("payload", read_import_payload);
  if (a.failed()) return a.failure();
  return reply(import_collection(*db, payload));
}

Reply export_collection_wrapper(const AppStates& states, const JValue* args) {
  Args a("export_collection", states, args);
  auto db = a.db();
  if (a.failed()) return a.failure();
  auto r = export_collection(*db);
  if (!r.ok()) return Reply::error(r.error());
  // The document is already JSON text; answering it as is avoids a second copy.
  return Reply::value(std::move(r.value().json));
}

}  // namespace

void register_collection_commands(CommandTable& table) {
  table.add({"import_collection", Mode::Async, import_collection_wrapper});
  table.add({"export_collection", Mode::Async, export_collection_wrapper});
}

}  // namespace vesko
