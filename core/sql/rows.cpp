#include "core/sql/rows.hpp"

namespace velmora::sql {

bool read_rows(json::Reader& r, Rows& out) {
  // Anything but an array fails as a sequence would.
  if (r.peek() != json::Peek::Array) return r.begin_seq();
  return json::read_document(r, out, true);
}

}  // namespace velmora::sql
