// Reading a result row into a record when every value must fit its field: an
// integer field takes only an INTEGER value, a float an INTEGER or a REAL, a text
// only valid UTF-8 TEXT; NULL only where the field is optional. The lists of
// recorded sets and set plans leave out a row that does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace vesko {

class RowReader {
 public:
  explicit RowReader(const Stmt& stmt) : s_(stmt) {}

  int64_t i64(int col);
  std::optional<int64_t> opt_i64(int col);
  double f64(int col);
  std::optional<double> opt_f64(int col);
  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  // An INTEGER read as "not 0".
  bool flag(int col);

  // False once any value read so far did not fit.
  bool fits() const { return fits_; }

 private:
  const Stmt& s_;
  bool fits_ = true;
};

// Every row of a prepared query read by `read(RowReader&)`, leaving out the rows
// that do not fit. A stepping failure ends the list with the rows read so far.
template <class F>
auto fitting_rows(Stmt& q, F&& read) {
  std::vector<decltype(read(std::declval<RowReader&>()))> out;
  for (;;) {
    auto more = q.step();
    if (!more.ok() || !more.value()) break;
    RowReader r(q);
    auto row = read(r);
    if (r.fits()) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vesko
