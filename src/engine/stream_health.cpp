#include "engine/stream_health.hpp"

namespace vesko {

StreamHealth::Said StreamHealth::on_block(bool underflow) {
  // A block asked for after a write that did not fail: the writes play again.
  if (!write_failed_.exchange(false)) failed_in_a_row_.store(0);
  const bool told = underrun_told_.exchange(false);
  return underflow && !told ? Said::Underrun : Said::Nothing;
}

StreamHealth::Said StreamHealth::on_warning(std::string_view text) {
  const bool underrun = text == kRecoveredUnderrunText;
  write_failed_.store(true);
  if (failed_in_a_row_.fetch_add(1) + 1 >= kFailedWritesInARow) return Said::Failed;
  if (!underrun) return Said::Nothing;
  underrun_told_.store(true);
  return Said::Underrun;
}

}  // namespace vesko
