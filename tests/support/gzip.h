// gzip data for tests (one member).
#pragma once

#include <string>

namespace fh::test {

std::string gzip(const std::string& text);

}  // namespace fh::test
