/*
 * Matches a photo against a list of species. Loading checks the two species files against each
 * other and widens the stored half floats once, so that identify() only has to turn the photo into
 * one vector and take its dot product with each species' vector. A softmax makes odds of these
 * scores, from which the likeliest species and, summed by genus, the likeliest genera are picked.
 * Row i of the list and row i of the vectors are the same species, and everything relies on that
 * order.
 */
#include "plantid/kit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "util/strings.h"

namespace fh::plantid {

namespace {

struct Warning {
  std::string_view genus, text;
};
constexpr Warning kDanger[] = {
    {"Cicuta", "deadly"},        {"Conium", "deadly"},       {"Oenanthe", "deadly"},   {"Toxicoscordion", "deadly"},
    {"Zigadenus", "deadly"},     {"Anticlea", "deadly"},     {"Veratrum", "deadly"},   {"Aconitum", "deadly"},
    {"Delphinium", "poisonous"}, {"Digitalis", "deadly"},    {"Taxus", "deadly"},      {"Datura", "deadly"},
    {"Atropa", "deadly"},        {"Hyoscyamus", "deadly"},   {"Nerium", "deadly"},     {"Ricinus", "deadly"},
    {"Colchicum", "deadly"},     {"Convallaria", "poisonous"}, {"Kalmia", "poisonous"}, {"Phytolacca", "poisonous"},
    {"Lupinus", "poisonous"},    {"Senecio", "poisonous"},   {"Solanum", "poisonous"}, {"Euphorbia", "poisonous"},
    {"Ranunculus", "poisonous"}, {"Prunus", "seeds and leaves poisonous"}, {"Toxicodendron", "rash on contact"},
    {"Heracleum", "burns on contact"}, {"Urtica", "stings"},  {"Amanita", "deadly"},    {"Galerina", "deadly"},
    {"Lepiota", "deadly"},       {"Conocybe", "deadly"},     {"Pholiotina", "deadly"}, {"Cortinarius", "deadly"},
    {"Gyromitra", "deadly"},     {"Inocybe", "poisonous"},   {"Clitocybe", "poisonous"}, {"Omphalotus", "poisonous"},
    {"Chlorophyllum", "poisonous"}, {"Hypholoma", "poisonous"}, {"Paxillus", "poisonous"}, {"Entoloma", "poisonous"},
};

}  // namespace

// The match is exact, letter case included. An empty result says only that the genus is not in the
// table above.
std::string_view dangerOf(std::string_view genus) {
  for (const Warning& w : kDanger)
    if (w.genus == genus) return w.text;
  return {};
}

Result<std::unique_ptr<Kit>> Kit::load(std::string modelFile, std::string_view embeddings,
                                       std::string_view speciesList) {
  auto kit = std::make_unique<Kit>();
  // The species come first because their check is cheap; a mismatch ends the load before the model
  // is parsed.
  if (Status st = kit->loadSpecies(embeddings, speciesList); !st) return fail(st.error());
  auto model = loadPIDModel(std::move(modelFile));
  if (!model) return fail(model.error());
  kit->model_ = std::move(model.value());
  return kit;
}

Status Kit::loadSpecies(std::string_view embeddings, std::string_view speciesList) {
  if (embeddings.size() < 16 || embeddings.substr(0, 6) != "SPEMB1") return fail("species-emb.bin is missing or damaged");
  uint32_t n, dim;
  // Copied rather than read through a pointer, as the bytes need not be aligned for a 32-bit
  // integer.
  std::memcpy(&n, embeddings.data() + 8, 4);
  std::memcpy(&dim, embeddings.data() + 12, 4);
  // Dividing the size instead of multiplying n keeps a huge count from overflowing. At 512 values
  // of 2 bytes, a species takes 1024 bytes.
  if (dim != kEmbed || (embeddings.size() - 16) / (kEmbed * 2) < n) return fail("species-emb.bin has the wrong size");
  if (speciesList.empty()) return fail("species.tsv is missing");

  std::vector<Species> species;
  bool header = true;
  for (std::string_view line : split(speciesList, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // The first line that is neither blank nor a comment holds the column names and is dropped.
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f = split(line, '\t');
    // A short line gets empty fields up to the five read below; columns beyond them are ignored.
    f.resize(std::max<size_t>(f.size(), 5));
    species.push_back(Species{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                              std::string(f[4])});
  }
  if (species.size() != n)
    return fail("species.tsv (" + std::to_string(species.size()) + ") and species-emb.bin (" + std::to_string(n) +
                ") don't match");
  std::vector<float> emb(static_cast<size_t>(n) * kEmbed);
  const auto* half16 = reinterpret_cast<const unsigned char*>(embeddings.data() + 16);
  for (size_t i = 0; i < emb.size(); i++) emb[i] = half(static_cast<uint16_t>(half16[2 * i] | half16[2 * i + 1] << 8));
  // The kit is changed only here, after the last check, so a failed load leaves it as it was.
  emb_ = std::move(emb);
  species_ = std::move(species);
  return {};
}

Identified Kit::identify(const Picture& p) {
  std::lock_guard lock(mu_);
  // Taken after the lock, so waiting for another identification doesn't count.
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<float> e = embed(model_, prepare(model_, p));
  const size_t n = species_.size();
  std::vector<double> logit(n);
  double max = -1e30;
  for (size_t i = 0; i < n; i++) {
    logit[i] = static_cast<double>(dot(e.data(), emb_.data() + i * kEmbed, kEmbed)) * model_.LogitScale;
    max = std::max(max, logit[i]);
  }
  std::vector<double> prob(n);
  double sum = 0;
  // Subtracting the largest score makes the largest term exp(0) = 1, so nothing overflows and the
  // sum is at least 1. Scores 20 and 18 become 1 and 0.135, or odds of 0.88 and 0.12.
  for (size_t i = 0; i < n; i++) sum += prob[i] = std::exp(logit[i] - max);
  for (double& v : prob) v /= sum;

  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  const size_t top = std::min<size_t>(5, n);
  // Sorted by score, which still tells species apart when their odds have underflowed to 0.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                    [&](size_t a, size_t b) { return logit[a] > logit[b]; });
  Identified out;
  for (size_t k = 0; k < top; k++) {
    const Species& s = species_[order[k]];
    out.top.push_back(Answer{s, prob[order[k]], std::string(dangerOf(s.Genus))});
  }
  std::map<std::string, double> genera;
  // Summed over all species, not just the top five: two species at 0.3 put their genus ahead of a
  // single one at 0.4.
  for (size_t i = 0; i < n; i++) genera[species_[i].Genus] += prob[i];
  std::vector<GenusOdds> g;
  for (const auto& [name, p] : genera) g.push_back(GenusOdds{name, p, std::string(dangerOf(name))});
  std::sort(g.begin(), g.end(), [](const GenusOdds& a, const GenusOdds& b) { return a.P > b.P; });
  if (g.size() > 3) g.resize(3);
  out.genus = std::move(g);
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

}  // namespace fh::plantid
