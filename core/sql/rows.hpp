// The rows of a query result: the `data` array, one JSON value per row, kept
// as read in the flat form of json::Document. Integers of any size stay
// exact (their digits are kept when they exceed 64 bits).
#pragma once

#include "core/json/document.hpp"
#include "core/json/reader.hpp"

namespace velmora::sql {

using Rows = json::Document;

// Reads a JSON array of rows (any JSON value per row).
bool read_rows(json::Reader& r, Rows& out);

}  // namespace velmora::sql
