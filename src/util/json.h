// JSON text as the library writes it everywhere (replies and state files):
// object members in their stored order (callers build objects in declaration
// order and put map keys in sorted order), "<", ">" and "&" escaped as
// \u003c, \u003e, \u0026 (also U+2028 and U+2029), invalid UTF-8 replaced by
// U+FFFD, numbers as the shortest decimal that reads back, in plain notation
// from 1e-6 up to 1e21 and in exponent form outside that range.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fh::json {

// Appends the compact encoding of v to out. Fails (leaving out partly
// written) only for a number that is not finite.
Status encodeTo(const boost::json::value& v, std::string& out);

// Encodes v with each nested level on its own lines, indented by indent.
Result<std::string> encodeIndented(const boost::json::value& v, std::string_view indent);

// Appends a JSON string literal for s.
void quoteTo(std::string_view s, std::string& out);

// Appends a number in the shortest form described above.
Status numberTo(double d, std::string& out);

// Typed members of parsed JSON, for state files and request bodies alike.
// A member that is missing, of another type, not finite, not whole where a
// whole number is asked for, or outside [lo, hi] is absent; nothing throws.
std::optional<double> numberAt(const boost::json::object& o, std::string_view key);
std::optional<int64_t> integerAt(const boost::json::object& o, std::string_view key, int64_t lo, int64_t hi);
std::optional<std::string> textAt(const boost::json::object& o, std::string_view key);
std::optional<bool> flagAt(const boost::json::object& o, std::string_view key);

}  // namespace fh::json
