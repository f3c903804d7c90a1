// Little-endian writers and the bounds-checked read cursor of model files.
#include "io/byte_buffer.h"

#include <cstring>
#include <string>

#include "tarnlight/errors.h"

namespace tarnlight {

// Turns numbers and strings into little-endian bytes and back. The multi-byte writers all reduce
// to WriteU32, which emits bytes by shifting, so the host's byte order has no effect, and the 32-
// and 64-bit readers mirror this through ReadU32. Readers test the remaining length before moving
// the cursor; those that must read a count first put the cursor back on failure.
void WriteU8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

void WriteU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) {
    // The cast keeps the low 8 bits of the shifted value: 0x01020304 is appended as 04 03 02 01.
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

void WriteI32(std::vector<std::uint8_t>& out, std::int32_t v) {
  WriteU32(out, static_cast<std::uint32_t>(v));
}

void WriteF32(std::vector<std::uint8_t>& out, float v) {
  std::uint32_t bits;
  // Copies the bit pattern rather than converting the value, so negative zero and NaN bits are
  // stored as they are.
  std::memcpy(&bits, &v, sizeof bits);
  WriteU32(out, bits);
}

void WriteF64(std::vector<std::uint8_t>& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  WriteU32(out, static_cast<std::uint32_t>(bits));
  WriteU32(out, static_cast<std::uint32_t>(bits >> 32));
}

void WriteStr(std::vector<std::uint8_t>& out, const std::string& s) {
  WriteU32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void ByteReader::Require(std::size_t n) const {
  // Compares with what is left instead of adding n to the position, since that sum could wrap for
  // a huge n.
  if (n > Remaining()) throw IOError("Model file read out of bounds (data ends early)");
}

std::uint8_t ByteReader::ReadU8() {
  Require(1);
  return data_[pos_++];
}

std::uint32_t ByteReader::ReadU32() {
  Require(4);
  std::uint32_t v = 0;
  // Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return v;
}

std::int32_t ByteReader::ReadI32() { return static_cast<std::int32_t>(ReadU32()); }

float ByteReader::ReadF32() {
  const std::uint32_t bits = ReadU32();
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

double ByteReader::ReadF64() {
  // Checks both words at once; otherwise a failure in the second ReadU32 would leave the cursor
  // four bytes on.
  Require(8);
  const std::uint64_t low = ReadU32();
  const std::uint64_t high = ReadU32();
  const std::uint64_t bits = low | (high << 32);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::string ByteReader::ReadStr() {
  const std::size_t start = pos_;
  const std::uint32_t n = ReadU32();
  if (n > Remaining()) {
    // ReadU32 has already consumed the length, so step back over it before throwing.
    pos_ = start;
    throw IOError("String read out of bounds");
  }
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

void ByteReader::ReadBytes(std::size_t n, std::vector<std::uint8_t>& out) {
  Require(n);
  out.assign(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
}

std::uint32_t ByteReader::ReadCount(std::size_t min_bytes, const char* what) {
  const std::size_t start = pos_;
  const std::uint32_t count = ReadU32();
  // Divide rather than multiply so that a huge count cannot overflow the comparison.
  if (min_bytes > 0 && count > Remaining() / min_bytes) {
    pos_ = start;
    throw IOError(std::string("Model file: ") + what + " count " + std::to_string(count) +
                  " runs past the end of the data");
  }
  return count;
}

}  // namespace tarnlight
