/*
 * Holds header fields in a flat list that is searched from the front, and turns URL text into
 * plain text and back. Query parameters are not parsed ahead: each lookup walks the raw query
 * again and decodes pairs until one matches. The default file sender feeds a reply through the
 * writer's own write(), so a writer that has no faster way needs no code for files.
 */
#include "http/request.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "util/strings.h"

namespace fh::http {

// The view points into the stored field, so it lasts only until the headers are next changed.
std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::string Headers::get(std::string_view name) const {
  auto v = find(name);
  return v ? std::string(*v) : std::string();
}

// The field moves to the end of the list. Neither argument may view a field of this object,
// because erase() runs before they are copied.
void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the sign: "%4" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2B" stays a plus
      // even when plusIsSpace is set.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapePath(std::string_view path) { return percentEscape(path, "-_.~/$&+,:;=@!'()*"); }

std::optional<std::string> Request::query(std::string_view name) const {
  if (rawQuery.empty()) return std::nullopt;
  // Splitting comes before decoding, so an escaped separator stays inside its value: "a=b%26c"
  // gives "b&c".
  for (std::string_view pair : split(rawQuery, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", the whole pair is the key and the value is empty, so "raw" counts as present.
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = percentDecode(k, true);
    if (!key || *key != name) continue;
    auto value = percentDecode(v, true);
    // A malformed value is passed over and the search goes on: "q=%zz&q=1" gives "1".
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

bool ResponseWriter::sendFile(int fd, uint64_t offset, uint64_t length) {
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    // pread takes its own offset, so the descriptor's file position stays unmoved. 150000 bytes go
    // as 65536, 65536 and 18928 when reads come back full.
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    // Zero means the file ended before length bytes were read; earlier pieces may already have
    // been written.
    if (n <= 0) return false;
    if (!write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

}  // namespace fh::http
