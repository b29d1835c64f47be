#include "commands/collection_commands.hpp"

#include "commands/collection_records.hpp"
#include "commands/import_collection.hpp"
#include "export/export_collection.hpp"

namespace vesko {
void register_collection_commands(CommandTable& table) {
  table.add(command<"import_collection", Mode::Async, Takes<state::db>,
                    Rec<"payload", read_import_payload>>(import_collection));
  // The document is already JSON text; answering it as is avoids a second copy.
  table.add(command<"export_collection", Mode::Async, Takes<state::db>>([](Db& db) {
    auto r = export_collection(db);
    return r.ok() ? Reply::value(std::move(r.value().json)) : Reply::error(r.error());
  }));
}

}  // namespace vesko
