// Text helpers of the JSON layer used in messages and by the writer.
#pragma once

#include <string>
#include <string_view>

namespace velmora::json {

// Shortest round-trip text of a finite double: "1.0", "0.1", "1e100",
// "1.5e-7", "-0.0". Decimal notation is used while the number of integer
// digits is at most 16 and for magnitudes down to 1e-5.
void append_f64_text(std::string& out, double v);

// `s` between double quotes as messages show a string value: '"', '\\',
// tab, CR, LF and NUL by name, other control and invisible characters as
// \u{hex}.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace velmora::json
