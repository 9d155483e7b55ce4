#pragma once
// Reads a fuzzing input front to back; past its end every read answers 0,
// so any input, however short, is a whole run.
#include <cstddef>
#include <cstdint>

class byte_reader {
 public:
  byte_reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  std::uint16_t u16() {
    const unsigned lo = byte();
    return static_cast<std::uint16_t>(lo | (static_cast<unsigned>(byte()) << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
  const std::uint8_t* rest() const { return p_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};
