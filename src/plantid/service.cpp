/*
 * Answers plant identification requests over HTTP, with the model loaded lazily and its outcome
 * shared by all later requests. Each request first passes through state(), which on its first run
 * reads the files and keeps either a usable kit or an error sentence. A POST then decodes the
 * photo, has the kit identify it, and looks up library guides for each likely species. The guide
 * passages are likewise gathered once, at the first lookup that has a non-empty index. After those
 * two one-time steps the shared members are only read.
 */
#include "plantid/service.h"

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include "http/reply.h"
#include "pictures/picture.h"
#include "search/words.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::plantid {

namespace {

namespace fs = std::filesystem;

bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Photos of up to 100 megapixels are decoded; larger ones are refused
// before anything large is allocated.
constexpr uint64_t kMaxPixels = 100'000'000;

}  // namespace

std::string plantIDDir(const std::string& option, const std::string& root, const std::string& programFolder) {
  const std::string candidates[] = {
      option,
      root.empty() ? std::string() : root + "/AI-Offline/Plant-ID",
      programFolder.empty() ? std::string() : cleanPath(programFolder + "/../Plant-ID"),
      programFolder.empty() ? std::string() : programFolder + "/plant-id",
  };
  for (const std::string& dir : candidates)
    if (!dir.empty() && isFile(dir + "/species-emb.bin")) return dir;
  return "";
}

// Names sort byte by byte, not by number: "bioclip-9.bin" comes after "bioclip-10.bin" and would
// be picked. A folder that can't be opened gives "".
std::string modelFile(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix takes 8 characters and the suffix 4, so a size above 12 requires at least one
    // character between them: "bioclip-.bin" is passed over.
    if (name.size() > 12 && name.rfind("bioclip-", 0) == 0 && name.compare(name.size() - 4, 4, ".bin") == 0)
      names.push_back(name);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  return folder + "/" + names.back();
}

// Requests arriving during the first load wait in call_once until it ends. A failure is kept as
// well: the early returns count as completed, so files added later are not noticed by this object.
const PlantID::State& PlantID::state() {
  std::call_once(loaded_, [this] {
    if (folder_.empty()) {
      state_.error = "the identifier's files aren't on this drive (AI-Offline/Plant-ID): run the installer again";
      return;
    }
    const std::string model = modelFile(folder_);
    if (model.empty()) {
      state_.error = "the identifier's picture model isn't on this drive yet: run the installer again with the internet on";
      return;
    }
    auto emb = readFile(folder_ + "/species-emb.bin");
    auto list = readFile(folder_ + "/species.tsv");
    auto bytes = readFile(model);
    if (!emb || !list || !bytes) {
      // A missing list is an empty one (its own sentence); anything else unreadable is this.
      if (emb && bytes && !list && !isFile(folder_ + "/species.tsv")) {
        // An assigned empty string makes the list count as read, so Kit::load gets to judge it. A
        // list that exists but can't be read takes the other branch.
        list = std::string();
      } else {
        state_.error = "the identifier's files could not be read: run the installer again";
        return;
      }
    }
    auto kit = Kit::load(std::move(*bytes), *emb, *list);
    if (!kit) {
      state_.error = kit.error();
      return;
    }
    state_.kit = std::move(kit.value());
  });
  return state_;
}

// Matches by plain substring in lowercased passage text, so a term is also found inside longer
// words. Without an index it returns before call_once.
std::vector<Guide> PlantID::guidesMentioning(const Species& s) {
  std::vector<Guide> out;
  if (!index_ || index_->Chunks.empty()) return out;
  std::call_once(guidesBuilt_, [this] {
    for (size_t c = 0; c < index_->Chunks.size(); c++) {
      const int d = index_->Chunks[c].D;
      // The range check here is what lets the search loop below index Docs by a passage's D
      // without checking again.
      if (d >= 0 && static_cast<size_t>(d) < index_->Docs.size() && index_->Docs[static_cast<size_t>(d)].Desc == "Guide")
        guideChunks_.push_back(c);
    }
  });
  std::vector<std::string> terms = {asciiLower(s.Sci)};
  const std::string common = asciiLower(s.Common);
  if (common.size() > 3) {
    terms.push_back(common);
    std::vector<std::string_view> words = fields(common);
    // A common name of three or more words is also sought without its first: "northern red oak"
    // adds "red oak". Two words are not shortened, since "red oak" would leave just "oak", which
    // matches far too much.
    if (words.size() >= 3) {
      std::string rest;
      for (size_t i = 1; i < words.size(); i++) rest += (i > 1 ? " " : "") + std::string(words[i]);
      terms.push_back(rest);
    }
  }
  std::set<std::string> taken;
  for (size_t c : guideChunks_) {
    const search::Passage& p = index_->Chunks[c];
    const std::string text = asciiLower(p.T);
    for (const std::string& t : terms) {
      // An empty term would be found in every passage, so it is skipped.
      if (t.empty() || text.find(t) == std::string::npos) continue;
      const search::Doc& doc = index_->Docs[static_cast<size_t>(p.D)];
      std::string link = "/lib/" + search::escapePath(doc.Path);
      if (!p.A.empty()) link += "#" + std::string(p.A);
      // Several passages can lead to the same link; only the first adds a guide. Passages with
      // different anchors in one document count as different links.
      if (taken.insert(link).second) out.push_back(Guide{doc.Title, link});
      break;
    }
    if (out.size() == 3) break;
  }
  return out;
}

void PlantID::handlePlantID(http::ResponseWriter& w, http::Request& r) {
  const State& st = state();
  if (r.method != "POST") {
    if (!st.kit) return http::writeJSON(w, boost::json::object{{"ready", false}, {"error", st.error}});
    int64_t fungi = 0;
    // The comparison adds 1 or 0. Every species whose kingdom isn't "Fungi" is counted as a plant
    // below.
    for (const Species& s : st.kit->species()) fungi += s.Kingdom == "Fungi";
    const auto all = static_cast<int64_t>(st.kit->species().size());
    return http::writeJSON(w, boost::json::object{{"ready", true}, {"species", all}, {"plants", all - fungi}, {"fungi", fungi}});
  }
  if (!st.kit) return http::writeError(w, 503, st.error);
  // A body marked as cut is replaced by an empty view, so a partial photo is never decoded.
  auto img = pictures::decodeImage(r.bodyCut ? std::string_view() : std::string_view(r.body), kMaxPixels);
  if (!img || img->width <= 0 || img->height <= 0)
    return http::writeError(w, 400, "that isn't a picture this can read (use a JPEG or PNG photo)");
  // Picture only borrows the pixels, so img must stay alive until identify returns.
  const Identified found = st.kit->identify(Picture{img->width, img->height, img->rgba.data()});
  boost::json::array top;
  for (const Answer& a : found.top) {
    boost::json::object o{{"sci", a.species.Sci},       {"common", a.species.Common}, {"kingdom", a.species.Kingdom},
                          {"family", a.species.Family}, {"genus", a.species.Genus},   {"p", a.P}};
    if (!a.Danger.empty()) o["danger"] = a.Danger;
    boost::json::array guides;
    for (const Guide& g : guidesMentioning(a.species)) guides.push_back(boost::json::object{{"title", g.title}, {"link", g.link}});
    if (!guides.empty()) o["guides"] = std::move(guides);
    top.push_back(std::move(o));
  }
  boost::json::array genus;
  for (const GenusOdds& g : found.genus)
    genus.push_back(boost::json::object{{"genus", g.Genus}, {"p", g.P}, {"danger", g.Danger}});
  http::writeJSON(w, boost::json::object{{"top", std::move(top)}, {"genus", std::move(genus)}, {"ms", found.ms}});
}

}  // namespace fh::plantid
