/*
 * Writes the pages, an index page linking to them and an illustration into a temporary folder,
 * then has zimwriterfs pack that folder. The folder goes away on return, leaving just the archive.
 */
#include "support/zim.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/program.h"

namespace fh::test {

bool makeZim(const std::string& path, const std::string& title, const std::string& name,
             const std::vector<ZimPage>& pages, bool big) {
  TempDir src;
  std::string index = "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>";
  for (const auto& p : pages) {
    src.write(p.file, p.html);
    index += "<a href=\"" + p.file + "\">" + p.file + "</a> ";
  }
  src.write("index.html", index + "</body></html>");
  std::filesystem::copy_file(std::string(FERNHOLD_SOURCE_DIR) + "/tools/demo-zim/illustration.png",
                             src.path() + "/illustration.png");
  if (big) {
    // The fixed seed gives the same noise on each run, so the input does not vary between runs.
    std::mt19937_64 rng(1);
    std::string noise(1300000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    src.write("noise.bin", noise);
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The shell parses this line: title and path must hold no single quote, and name, which is
  // unquoted, no spaces or shell characters either.
  std::string cmd = "zimwriterfs --welcome=index.html --illustration=illustration.png --language=eng --title='" +
                    title + "' --description=test --creator=test --publisher=test --name=" + name + " '" +
                    src.path() + "' '" + path + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace fh::test
