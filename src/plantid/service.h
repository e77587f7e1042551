// The identifier service: finds the identifier's files on the drive, loads
// them at the first request, and answers "/api/plantid": a photo posted as
// it is gets the likeliest species and genera with danger words and the
// library's guides that mention each species; any other method gets
// whether the identifier is ready.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/request.h"
#include "plantid/kit.h"
#include "search/index.h"

namespace fh::plantid {

// Photos are posted whole, up to 25 MiB.
inline constexpr size_t kMaxPhotoBytes = 26'214'400;

// The first of: the given folder, root/AI-Offline/Plant-ID,
// programFolder/../Plant-ID, programFolder/plant-id, that holds
// "species-emb.bin"; "" when none does.
std::string plantIDDir(const std::string& option, const std::string& root, const std::string& programFolder);

// The last "bioclip-*.bin" in folder by name, or "".
std::string modelFile(const std::string& folder);

struct Guide {
  std::string title, link;
};

class PlantID {
 public:
  PlantID(std::string folder, std::shared_ptr<const search::Index> index)
      : folder_(std::move(folder)), index_(std::move(index)) {}

  void handlePlantID(http::ResponseWriter& w, http::Request& r);

  // Up to three guides of the library that mention the species.
  std::vector<Guide> guidesMentioning(const Species& s);

 private:
  struct State {
    std::unique_ptr<Kit> kit;
    std::string error;
  };
  const State& state();

  const std::string folder_;
  const std::shared_ptr<const search::Index> index_;
  std::once_flag loaded_, guidesBuilt_;
  State state_;                     // set once, by state()
  std::vector<size_t> guideChunks_;  // set once: the passages of guides, in index order
};

}  // namespace fh::plantid
