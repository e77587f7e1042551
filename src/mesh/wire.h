// The radio's serial stream protocol: protobuf messages in small frames
//   0x94 0xC3 <length, 16 bits big-endian> <payload, at most 512 bytes>
// and a field-by-field protobuf reader and writer. No schema compiler: the
// field numbers live with the message readers and writers (messages.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fh::mesh {

inline constexpr size_t kMaxPayload = 512;

// Where frames are read from and written to (the open serial port).
class Port {
 public:
  virtual ~Port() = default;
  // One read; 0 bytes means the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all of data in one call.
  virtual Status write(std::string_view data) = 0;
};

// Frames payload and writes it with a single write; payloads over 512
// bytes are refused and nothing is written.
Status writeFrame(Port& port, std::string_view payload);

// Cuts the incoming bytes into payloads, skipping anything that is not a
// frame (log text, a false start, a header claiming over 512 bytes).
class FrameReader {
 public:
  explicit FrameReader(Port& port) : port_(port) {}
  // The next payload; an error when the port fails or ends.
  Result<std::string> next();
  // One read from the port into the buffer.
  Status fill();

 private:
  Port& port_;
  std::string buf_;
};

// One protobuf field as walk() hands it out.
struct Field {
  int64_t number = 0;
  int wire = 0;
  uint64_t value = 0;      // wire types 0, 1 and 5
  std::string_view bytes;  // wire type 2: a view into the message

  int32_t i32() const { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
  float f32() const;
  // The bytes as text, cleaned (see pinText) and cut to 240 characters.
  std::string text() const;
};

// Reads message field by field; stops at the first error (the exact texts
// are in wire.cpp) or the callback's error, which is returned unchanged.
Status walk(std::string_view message, const std::function<Status(const Field&)>& fn);

// A protobuf message being written.
class Pbuf {
 public:
  void tag(uint64_t number, int wire);
  void varint(uint64_t number, uint64_t value);
  void boolean(uint64_t number, bool value) { varint(number, value ? 1 : 0); }
  void fix32(uint64_t number, uint32_t value);
  void bytes(uint64_t number, std::string_view data);
  void nested(uint64_t number, const std::function<void(Pbuf&)>& build);
  std::string b;

 private:
  void rawVarint(uint64_t v);
};

}  // namespace fh::mesh
