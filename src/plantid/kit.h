// The identifier's species side: the species list ("species.tsv") and
// their stored embeddings ("species-emb.bin", half floats), and scoring a
// photo against them: the five likeliest species, the three likeliest
// genera, and a warning for genera that are dangerous.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plantid/model.h"
#include "util/result.h"

namespace fh::plantid {

struct Species {
  std::string Sci, Common, Kingdom, Family, Genus;
};

// One of the likeliest species.
struct Answer {
  Species species;
  double P = 0;
  std::string Danger;  // "" for none
};

struct GenusOdds {
  std::string Genus;
  double P = 0;
  std::string Danger;
};

struct Identified {
  std::vector<Answer> top;     // at most five, likeliest first
  std::vector<GenusOdds> genus;  // at most three, likeliest first
  int64_t ms = 0;              // how long the identification took
};

// The warning for a genus ("deadly", "poisonous", ...), or "".
std::string_view dangerOf(std::string_view genus);

class Kit {
 public:
  // The species first, then the model; the error is a sentence.
  static Result<std::unique_ptr<Kit>> load(std::string modelFile, std::string_view embeddings,
                                           std::string_view speciesList);

  // Reads the species and their embeddings into the kit.
  Status loadSpecies(std::string_view embeddings, std::string_view speciesList);

  // One identification at a time (each uses every processor).
  Identified identify(const Picture& p);

  const std::vector<Species>& species() const { return species_; }
  const Model& model() const { return model_; }

 private:
  Model model_;
  std::vector<float> emb_;  // 512 values a species
  std::vector<Species> species_;
  std::mutex mu_;  // held for a whole identification
};

}  // namespace fh::plantid
