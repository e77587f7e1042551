// "/api/status": everything the web app's status bar needs in one cheap reply.
#pragma once

#include "core/library.h"
#include "http/request.h"

namespace fh::core {

void handleStatus(const Library& lib, http::ResponseWriter& w, const http::Request& r);

}  // namespace fh::core
