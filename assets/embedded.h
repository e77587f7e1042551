// Files compiled into the program: the web app ("ui/..."), and later the
// print fonts, the Pi card files and the installer page.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace fh::assets {

struct File {
  std::string_view path;  // relative to assets/, "/" separators, e.g. "ui/index.html"
  std::string_view data;
};

// All embedded files, sorted by path.
std::span<const File> files();

// The file with exactly this path, or nullopt.
std::optional<std::string_view> find(std::string_view path);

}  // namespace fh::assets
