/*
 * Converts between Unix seconds and HTTP's date text, in UTC both ways, and keeps the current
 * date's text per thread so that it is formatted at most once a second.
 */
#include "http/dates.h"

#include <ctime>

namespace fh::http {

// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const std::string& httpDateNow() {
  // Being per thread, the cache needs no lock; the returned reference's text changes when the same
  // thread calls again in a later second.
  thread_local time_t cachedAt = -1;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    cached = httpDate(now);
    cachedAt = now;
  }
  return cached;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  std::string text(s);
  // Parsing goes through the C locale's names, which match HTTP's English ones.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = strptime(text.c_str(), format, &tm);
    // The whole text must be used up, so trailing characters make a form fail and the next is
    // tried.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace fh::http
