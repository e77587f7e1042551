// The route table of the library server.
#pragma once

#include "core/library.h"
#include "http/mux.h"

namespace fh::core {

// Registers every route, in the table's order. lib must outlive mux.
void registerRoutes(http::Mux& mux, const Library& lib);

}  // namespace fh::core
