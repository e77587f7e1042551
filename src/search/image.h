// A compact copy of a loaded index, kept in the program's own settings
// folder and mapped at the next start instead of reading the index files
// again: the vocabulary, the posting lists, the passages and their text,
// laid out as the index holds them in memory.
//
// The copy names the index files it was made from (their sizes,
// modification times and a hash of their first bytes) and carries a hash of
// its whole content. One that belongs to other files, is damaged, cut short,
// from another kind of machine or another version is never used: the
// index is loaded from its files and the copy made again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "search/index.h"
#include "util/result.h"

namespace fh::search {

// The index files as they are now.
struct ImageKey {
  uint64_t docsSize = 0, docsTime = 0, chunksSize = 0, chunksTime = 0, heads = 0;
  bool operator==(const ImageKey&) const = default;
};
Result<ImageKey> imageKeyOf(const std::string& indexFolder);

// The copy's bytes for idx (tests and fuzzing use these directly).
std::string imageBytes(const Index& idx, const ImageKey& key);

// Writes the copy through the state-file writer.
Status writeImage(const std::string& path, const Index& idx, const ImageKey& key);

// Maps the copy at path when it belongs to key and is whole; the error
// says why it is not used.
Result<Index> mapImage(const std::string& path, const ImageKey& key);

// Reads a copy from bytes that owner keeps alive: every check of mapImage,
// but the key and the content hash only when asked (fuzzing skips them to
// reach the rest).
Result<Index> readImage(std::shared_ptr<const void> owner, std::string_view bytes, const ImageKey* key,
                        bool checkHash);

// The index of folder: from the copy at imagePath when it is good, else from
// the index files. fromImage says which; note says why the copy was not used
// ("" when there was none).
struct Loaded {
  Index index;
  bool fromImage = false;
  std::string note;
  ImageKey key;        // the files the index was read from, when known...
  bool keyed = false;  // ...so that a fresh copy can be made for them
};
Result<Loaded> loadWithImage(const std::string& folder, const std::string& imagePath);

// Writes a fresh copy in the background; the destructor waits for it.
class ImageSaver {
 public:
  ImageSaver() = default;
  ~ImageSaver();
  ImageSaver(const ImageSaver&) = delete;
  ImageSaver& operator=(const ImageSaver&) = delete;
  // done gets the outcome on the saving thread.
  void start(std::shared_ptr<const Index> idx, ImageKey key, std::string path,
             std::function<void(const Status&)> done);
  void wait();

 private:
  std::thread thread_;
};

}  // namespace fh::search
