/*
 * Turns a seed into a repeatable stream of 32-bit words and derives doubles, bit strings and
 * bounded integers from it. Each kind of seed becomes a word list that init_by_array() mixes into
 * the state; draws then take their bits from next_u32(). The number and order of draws are part of
 * the result: one extra call shifts all that follow.
 */
#include "base/pyrandom.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace base {
namespace {

constexpr std::size_t kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;

// The high word is left out when zero, because the key's length affects the mixing: 5 gives {5},
// 2^32 + 5 gives {5, 1}.
std::vector<std::uint32_t> words_of(std::uint64_t n) {
  std::vector<std::uint32_t> key{static_cast<std::uint32_t>(n & 0xffffffffU)};
  if (n >> 32) key.push_back(static_cast<std::uint32_t>(n >> 32));
  return key;
}

}  // namespace

PyRandom::PyRandom(std::uint64_t seed) { init_by_array(words_of(seed)); }

PyRandom PyRandom::from_words(const std::vector<std::uint32_t>& key) {
  PyRandom r{Unseeded{}};
  // init_by_array() reads key[0] at once, so an empty key must be replaced.
  r.init_by_array(key.empty() ? std::vector<std::uint32_t>{0} : key);
  return r;
}

PyRandom PyRandom::from_text(std::string_view bytes) {
  std::vector<unsigned char> all(bytes.begin(), bytes.end());
  std::array<unsigned char, SHA512_DIGEST_LENGTH> digest{};
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  all.insert(all.end(), digest.begin(), digest.end());
  // Big-endian integer -> 32-bit words, least significant first.
  std::vector<std::uint32_t> key;
  std::uint32_t word = 0;
  unsigned filled = 0;
  // Walking backwards, bytes 01 02 03 04 05 give the words 0x02030405 and 0x01.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    word |= static_cast<std::uint32_t>(*it) << (8 * filled);
    if (++filled == 4) {
      key.push_back(word);
      word = 0;
      filled = 0;
    }
  }
  if (filled) key.push_back(word);
  // An integer has no leading zero words.
  while (key.size() > 1 && key.back() == 0) key.pop_back();
  return from_words(key);
}

void PyRandom::init_genrand(std::uint32_t s) {
  mt_[0] = s;
  for (std::size_t i = 1; i < kStateSize; ++i) {
    mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  // Marks the state as used up, so the first draw generates a fresh block.
  index_ = kStateSize;
}

void PyRandom::init_by_array(const std::vector<std::uint32_t>& key) {
  init_genrand(19650218U);
  std::size_t i = 1;
  std::size_t j = 0;
  const std::size_t length = key.size();
  // The longer length sets the count: a short key is repeated, a long one is read whole.
  for (std::size_t k = std::max(kStateSize, length); k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= kStateSize) {
      mt_[0] = mt_[kStateSize - 1];
      i = 1;
    }
    if (j >= length) j = 0;
  }
  // `i` carries on from where the first pass stopped; resetting it would change the stream.
  for (std::size_t k = kStateSize - 1; k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= kStateSize) {
      mt_[0] = mt_[kStateSize - 1];
      i = 1;
    }
  }
  // A nonzero word rules out the all-zero state, which would yield zeros forever.
  mt_[0] = 0x80000000U;
  index_ = kStateSize;
}

std::uint32_t PyRandom::next_u32() {
  if (index_ >= kStateSize) {
    // Updated in place, in ascending order: from kk = 227 on, the word kShift ahead is already a
    // new one.
    for (std::size_t kk = 0; kk < kStateSize; ++kk) {
      const std::uint32_t y = (mt_[kk] & kUpperMask) | (mt_[(kk + 1) % kStateSize] & kLowerMask);
      mt_[kk] = mt_[(kk + kShift) % kStateSize] ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
    }
    index_ = 0;
  }
  std::uint32_t y = mt_[index_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

double PyRandom::random() {
  const std::uint32_t a = next_u32() >> 5;
  const std::uint32_t b = next_u32() >> 6;
  // 27 high bits and 26 low bits form an integer below 2^53, so the quotient stays below 1.
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

std::uint64_t PyRandom::getrandbits(unsigned k) {
  if (k > 64) throw std::invalid_argument("getrandbits: at most 64 bits");
  if (k == 0) return 0;
  if (k <= 32) return next_u32() >> (32 - k);
  // CPython fills words least significant first; the last word keeps its top bits.
  const std::uint64_t low = next_u32();
  // For k = 40 the shift is 24, which leaves 8 high bits.
  const std::uint64_t high = next_u32() >> (64 - k);
  return low | (high << 32);
}

std::uint64_t PyRandom::randbelow(std::uint64_t n) {
  if (n == 0) return 0;
  // n = 6 draws 3 bits and rejects 6 and 7; a remainder would favour small values. At least half
  // of the draws are accepted.
  const auto k = static_cast<unsigned>(std::bit_width(n));
  std::uint64_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

std::int64_t PyRandom::randrange(std::int64_t start, std::int64_t stop) {
  if (start >= stop) throw std::invalid_argument("randrange: empty range");
  // Unsigned subtraction cannot overflow, even across the full signed range: -3 to 4 gives 7.
  const auto width = static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + randbelow(width));
}

}  // namespace base
