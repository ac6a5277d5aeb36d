// The JSON layer in one include: reader, typed reads, values and writer.
#pragma once

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
