// The route table of the library server.
#pragma once

#include "core/library.h"
#include "http/mux.h"
#include "installer/setup.h"
#include "picard/picard.h"

namespace fh::core {

// Registers every route, in the table's order. lib must outlive mux.
void registerRoutes(http::Mux& mux, const Library& lib);

// Registers installer mode's routes (none of the library's); installer and
// cards must outlive mux.
void registerSetupRoutes(http::Mux& mux, installer::Installer& installer, picard::PiCards& cards);

}  // namespace fh::core
