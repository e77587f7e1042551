// libFuzzer: any bytes as a radio message; the walker and every reader must
// end with a value or an error, never crash or loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh/messages.h"
#include "mesh/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view m(reinterpret_cast<const char*>(data), size);
  (void)fh::mesh::readFromRadio(m);
  (void)fh::mesh::readMeshPacket(m);
  (void)fh::mesh::readNodeInfo(m);
  fh::mesh::meshPos p;
  (void)fh::mesh::readPosition(m, p);
  fh::mesh::meshHeard h;
  (void)fh::mesh::readData(m, h);
  (void)fh::mesh::walk(m, [](const fh::mesh::Field& f) -> fh::Status {
    (void)f.text();
    return {};
  });
  return 0;
}
