#include "core/text.h"

namespace quorvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How far a UTF-8 sequence starting at s[i] goes: the bytes it needs, and how many of
// them are there and well-formed. Invalid lead bytes need 1 and match 0.
struct Sequence {
  std::size_t needed;
  std::size_t matched;
};

Sequence scan(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {1, 1};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, 0};
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return {len, k};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Sequence seq = scan(bytes, i);
    if (seq.matched == seq.needed) {
      out.append(bytes.substr(i, seq.needed));
    } else {
      out.append(kReplacement);  // the well-formed prefix of a broken sequence is one unit
    }
    i += seq.matched == 0 ? 1 : seq.matched;
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Sequence seq = scan(bytes, i);
    if (seq.matched != seq.needed) return false;
    i += seq.needed;
  }
  return true;
}

}  // namespace quorvane
