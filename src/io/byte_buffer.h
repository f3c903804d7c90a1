// Byte-level encoding of model files: little-endian writers that append to a growable byte
// vector, and ByteReader, a cursor over a read-only buffer whose every read is bounds-checked.
// Nothing here knows the model layout; that lives in serializer.h and model_body.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnlight {

// Writers. Multi-byte values are stored least significant byte first on every host.
void WriteU8(std::vector<std::uint8_t>& out, std::uint8_t v);
void WriteU32(std::vector<std::uint8_t>& out, std::uint32_t v);
void WriteI32(std::vector<std::uint8_t>& out, std::int32_t v);
void WriteF32(std::vector<std::uint8_t>& out, float v);
// The low 32-bit word first, then the high word: 8 bytes little-endian.
void WriteF64(std::vector<std::uint8_t>& out, double v);
// A U32 byte count, then the bytes; no terminator.
void WriteStr(std::vector<std::uint8_t>& out, const std::string& s);

// A read cursor over [data, data + size). A read that would pass the end throws IOError and
// leaves the position unchanged; nothing is ever read outside the buffer.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return size_ - pos_; }

  std::uint8_t ReadU8();
  std::uint32_t ReadU32();
  std::int32_t ReadI32();
  float ReadF32();
  double ReadF64();
  // Fails with "String read out of bounds" when the counted bytes run past the end.
  std::string ReadStr();
  // Copies n raw bytes into out (resized to n).
  void ReadBytes(std::size_t n, std::vector<std::uint8_t>& out);
  // Reads a U32 element count and checks that `count` elements of at least `min_bytes` each
  // fit in the bytes that remain, so a corrupted count can never drive a huge allocation.
  // `what` names the elements in the error message.
  std::uint32_t ReadCount(std::size_t min_bytes, const char* what);
  // The next byte without consuming it; only valid when Remaining() > 0.
  std::uint8_t PeekU8() const { return data_[pos_]; }

 private:
  void Require(std::size_t n) const;

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace tarnlight
