// The search requests: "/api/search" and "/api/docs".
#pragma once

#include <string_view>

#include "http/request.h"
#include "search/index.h"
#include "search/ranking.h"

namespace fh::search {

// An integer read from the start of s (leading spaces skipped) when it is
// from 1 to 20; otherwise def.
int atoiDef(std::string_view s, int def);

// q, n (default 6) and in: the hits as a JSON list.
void handleSearch(const Index& idx, http::ResponseWriter& w, const http::Request& r);

// Hits as the JSON list every search request answers with.
void writeResults(http::ResponseWriter& w, const std::vector<Result>& hits);

// The documents exactly as loaded, for the Books screen.
void handleDocs(const Index& idx, http::ResponseWriter& w, const http::Request& r);

}  // namespace fh::search
