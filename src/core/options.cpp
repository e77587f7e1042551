/*
 * Turns the command line into an Options value and prints the help from the same table. Each entry
 * of kFlags ties a name to a member of Options, and the type of that member decides how
 * parseOptions reads the value and how usage shows it. parseOptions works left to right, passing
 * values to parseBool or parseInt where the member is not a string, and stops at the first error,
 * help request or non-option argument. A repeated option overwrites the earlier value.
 */
#include "core/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <variant>

namespace fh::core {

namespace {

struct Flag {
  const char* name;
  const char* help;
  // The alternative held here is the option's type: a bool may stand alone, while an int or a
  // string needs a value. A new type needs its own branch in parseOptions and in usage.
  std::variant<std::string Options::*, int Options::*, bool Options::*> field;
};

const Flag kFlags[] = {
    {"root", "library root folder (default: two folders above this program)", &Options::root},
    {"index", "search index folder (default: 'index' next to this program)", &Options::index},
    {"port", "port for the chat page", &Options::port},
    {"model",
     "AI size: auto, off, quick (1.5B), standard (3B), smart (8B), gpu (Qwen 7B on the graphics card), or a .gguf "
     "path (default: the choice saved in Settings, else auto)",
     &Options::model},
    {"llama-server", "path to llama-server (default: find it on the drive, then on this device)",
     &Options::llamaServer},
    {"kiwix-serve", "path to kiwix-serve (default: find it on the drive, then on this device)", &Options::kiwixServe},
    {"llm", "use an already-running llama-server at this URL instead of starting one", &Options::llm},
    {"kiwix", "use an already-running kiwix-serve at this URL (started with --urlRootLocation /kiwix)",
     &Options::kiwix},
    {"nolaunch", "don't start llama-server or kiwix-serve (testing)", &Options::nolaunch},
    {"nobrowser", "don't open the web browser", &Options::nobrowser},
    {"share", "share the library with phones and tablets on the same Wi-Fi (also a switch in Settings)",
     &Options::share},
    {"plantid", "folder with the plant and mushroom identifier's files (default: AI-Offline/Plant-ID on the drive)",
     &Options::plantid},
    {"mesh",
     "mesh radio to talk to: a device such as /dev/ttyACM0 (default: look for one). 'off' leaves it alone",
     &Options::mesh},
    {"printer",
     "thermal printer to print on: a device such as /dev/usb/lp0, /dev/serial0 or /dev/ttyUSB0 (default: find a USB "
     "printer)",
     &Options::printer},
    {"saved",
     "keep saved drawings in this folder (default: the CAIRN-Saved folder on a plugged-in drive, or on the library's "
     "own drive)",
     &Options::saved},
    {"photos", "also show this folder in Photos, like a plugged-in drive (e.g. a Pictures folder on this computer)",
     &Options::photos},
    {"setup", "open the point-and-click installer (puts the library on a drive)", &Options::setup},
};

// Names match exactly, case included. The pointer leads into the static table and stays valid.
const Flag* findFlag(const std::string& name) {
  for (const Flag& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

// Accepts only the spellings listed, so "yes" and "on" fail. On failure out is left as it was.
bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

// An integer as Go reads one: optional sign, then decimal, 0x hex, 0o or
// leading-0 octal, or 0b binary; "_" allowed between digits with a prefix.
bool parseInt(const std::string& text, int& out, std::string& why) {
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases a letter, so "0X1F" is read like "0x1f". Digits already have
    // that bit and are unchanged.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.erase(0, 2), prefixed = true;
    else if (p == 'o') base = 8, s.erase(0, 2), prefixed = true;
    else if (p == 'b') base = 2, s.erase(0, 2), prefixed = true;
    else base = 8, s.erase(0, 1), prefixed = true;
  }
  // Strips the separators once a prefix was seen: "0x1_F" becomes "1F", and two underscores in a
  // row are refused. Without a prefix they stay in s and fail the digit check, so "1_000" is an
  // error.
  if (prefixed) {
    std::string digits;
    bool lastUnderscore = true;
    for (char c : s) {
      if (c == '_') {
        if (lastUnderscore) return why = "parse error", false;
        lastUnderscore = true;
        continue;
      }
      digits += c;
      lastUnderscore = false;
    }
    if (!s.empty() && s.back() == '_') return why = "parse error", false;
    s = digits;
  }
  if (s.empty()) {
    if (base == 8 && prefixed && text.find_first_not_of("+-0") == std::string::npos) {
      out = 0;
      return true;
    }
    return why = "parse error", false;
  }
  for (char c : s) {
    // Any other character counts as 99, above every base. Checking here matters because strtoll
    // would stop quietly at a bad character: "08" is refused since 8 is no octal digit, and "+-5"
    // because of its second sign.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= base) return why = "parse error", false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
  // a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, base);
  if (errno == ERANGE) return why = "value out of range", false;
  if (neg) v = -v;
  out = static_cast<int>(v);
  // Catches values that fit a long long but not an int: 3000000000 changes when narrowed and no
  // longer equals v.
  if (out != v) return why = "value out of range", false;
  return true;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  size_t i = 0;
  // Returns a copy of p, so options read before the error are still in the result; callers must
  // look at outcome first.
  auto failWith = [&](std::string msg) {
    p.outcome = ParsedOptions::kError;
    p.error = std::move(msg);
    return p;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument, so it ends the options and stays in rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-model=a=b" gives the value "a=b". An empty value after "="
    // still counts as given, and the next argument is not taken.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = findFlag(name);
    if (!flag) {
      // Tested only after the table lookup, so an entry named "h" or "help" would take precedence.
      if (name == "h" || name == "help") {
        p.outcome = ParsedOptions::kHelp;
        return p;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (auto b = std::get_if<bool Options::*>(&flag->field)) {
      // A bool does not take the next argument: "-share false" turns sharing on, and "false" then
      // ends the options. Turning it off needs "-share=false".
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return failWith("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      p.options.*(*b) = v;
      continue;
    }
    if (!hasValue && i < args.size()) {
      // The next argument is taken whatever it looks like: "-root -port" sets root to "-port".
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return failWith("flag needs an argument: -" + name);
    if (auto n = std::get_if<int Options::*>(&flag->field)) {
      int v = 0;
      std::string why;
      if (!parseInt(value, v, why))
        return failWith("invalid value \"" + value + "\" for flag -" + name + ": " + why);
      p.options.*(*n) = v;
    } else {
      p.options.*std::get<std::string Options::*>(flag->field) = value;
    }
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

std::string usage(const std::string& program) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : kFlags) sorted.push_back(&f);
  // Making one side a std::string compares the text; two bare char pointers would be compared by
  // address.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return std::string(a->name) < b->name; });
  Options defaults;
  std::string out = "Usage of " + program + ":\n";
  for (const Flag* f : sorted) {
    out += "  -";
    out += f->name;
    std::string def;
    if (std::holds_alternative<std::string Options::*>(f->field)) {
      out += " string";
    } else if (auto n = std::get_if<int Options::*>(&f->field)) {
      out += " int";
      // Read from a fresh Options, so the help follows the default in the struct: the port line
      // ends with "(default 8095)".
      def = std::to_string(defaults.*(*n));
    }
    out += "\n    \t";
    out += f->help;
    if (!def.empty()) out += " (default " + def + ")";
    out += "\n";
  }
  return out;
}

}  // namespace fh::core
