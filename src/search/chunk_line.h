// Reading one line of "chunks.jsonl": the quick reader for the shape the
// index builder writes ({"d":N,"p":N,"t":"...","a":"..."} in any order),
// and the general JSON reader that settles everything else. The quick
// reader answers only when it is sure to agree with the general one.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/parser.hpp>

#include "search/index.h"

namespace fh::search {

// A passage line as the quick reader takes it without copying: its text
// and anchor are views into the line itself where they hold no escapes
// (their bytes are then the line's), else into room of their own.
struct ChunkView {
  int D = 0;
  int P = 0;
  std::string_view T, A;
  std::string roomT, roomA;  // escaped text and anchor, decoded
};

// Fills c from a passage line of the usual shape and returns true; false
// when the line needs the general reader (see quickChunk). The views are
// valid while the line and c are.
bool quickChunkView(std::string_view line, ChunkView& c);

// Fills c from a passage line of the usual shape and returns true; false
// when the line needs the general reader (anything unusual: other keys,
// surrogate escapes, invalid bytes, numbers that are not plain integers),
// with c emptied for it. c's strings keep their room, so a reused c spares
// an allocation per line.
bool quickChunk(std::string_view line, Chunk& c);

// The general reader: false when the line is not a passage. Fields the line
// leaves out keep c's values.
bool parseChunk(boost::json::parser& parser, std::string_view line, Chunk& c);

}  // namespace fh::search
