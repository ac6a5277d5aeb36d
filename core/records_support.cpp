#include "core/records_support.hpp"
