/*
 * Writes Boost.JSON values as text and picks typed members out of parsed objects. encodeTo and
 * encodeIndented both call encodeValue, which recurses through arrays and objects, appends to one
 * output string, and leaves strings to quoteTo and floating-point numbers to numberTo. A failure
 * ends the recursion at once and is handed up through every level. The member readers keep no
 * state and answer any mismatch with nullopt.
 */
#include "util/json.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>

namespace fh::json {

namespace {

const char kHex[] = "0123456789abcdef";

void unicodeEscape(unsigned cp, std::string& out) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, unsigned& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n;
  // The smallest code point that needs n bytes. The final test uses it to refuse overlong forms:
  // C0 80 decodes to 0, below 0x80.
  unsigned min;
  if (c < 0x80) { cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  // Checked before the loop so that a sequence cut off by the end of s is never read past.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// depth is the nesting level of v itself: children are indented by depth + 1 and the closing
// bracket by depth. With an empty indent, newline does nothing and the output is compact.
Status encodeValue(const boost::json::value& v, std::string& out, std::string_view indent,
                   int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int k = 0; k < d; k++) out += indent;
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return {};
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case boost::json::kind::int64: {
      // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out
      // of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      return {};
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return {};
    }
    case boost::json::kind::double_: return numberTo(v.get_double(), out);
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      quoteTo(std::string_view(s.data(), s.size()), out);
      return {};
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& el : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (Status s = encodeValue(el, out, indent, depth + 1); !s) return s;
      }
      // An empty array stays "[]" even when indenting.
      if (!a.empty()) newline(depth);
      out += ']';
      return {};
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        quoteTo(std::string_view(kv.key().data(), kv.key().size()), out);
        out += indent.empty() ? ":" : ": ";
        if (Status s = encodeValue(kv.value(), out, indent, depth + 1); !s) return s;
      }
      if (!o.empty()) newline(depth);
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

void quoteTo(std::string_view s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': unicodeEscape(c, out); break;
        default:
          if (c < 0x20) unicodeEscape(c, out);
          else out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    unsigned cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) unicodeEscape(cp, out);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

Status numberTo(double d, std::string& out) {
  if (!std::isfinite(d)) return fail("json: unsupported value: " + std::to_string(d));
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  // Zero is tested apart because it is below 1e-6 yet belongs in plain notation. The range also
  // bounds the length of the fixed form, which keeps it well inside buf.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" is written "1e-7"; positive exponents keep their sign.
    size_t n = text.size();
    // Only a one-digit negative exponent has "0" in this place; 1e-10 has "1" there and is
    // appended whole.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return {};
    }
  }
  out.append(text);
  return {};
}

Status encodeTo(const boost::json::value& v, std::string& out) {
  return encodeValue(v, out, "", 0);
}

Result<std::string> encodeIndented(const boost::json::value& v, std::string_view indent) {
  std::string out;
  if (Status s = encodeValue(v, out, indent, 0); !s) return fail(s.error());
  return out;
}

std::optional<double> numberAt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  // Integers are converted too, so 3 and 3.0 both give 3.0; integers beyond 2^53 may be rounded.
  double d = v->to_number<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A number may be stored as signed, unsigned or floating point; each is brought to int64_t before
// the single range test, so 3.0 is read as 3 and 3.5 is refused.
std::optional<int64_t> integerAt(const boost::json::object& o, std::string_view key, int64_t lo, int64_t hi) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  int64_t n;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64()) {
    // Tested before the cast, which would turn 2^63 into a negative number.
    if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    n = static_cast<int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    // Whole and inside int64 (2^63 itself is not).
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    n = static_cast<int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<std::string> textAt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<bool> flagAt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace fh::json
