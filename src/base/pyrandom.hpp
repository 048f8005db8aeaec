// pyrandom (Python-compatible random numbers): the Mersenne Twister exactly as CPython's
// `random` module drives it, so that a sample drawn here is the sample a Python program
// draws from the same seed: seeding by init_by_array from the seed's 32-bit words,
// `random()` from two outputs (53 bits), index draws by rejection over `getrandbits`, and
// `shuffle` as CPython's Fisher-Yates pass. Not for secrets (see secure_random).
// Callers: the filing reliability measure draws its reproducible sample with it.
// Thread-safety: a PyRandom is a plain value; one instance is not to be shared between
// threads without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class PyRandom {
 public:
  static constexpr std::size_t kStateSize = 624;

  // Seeded as random.seed(n) seeds for a non-negative integer n.
  explicit PyRandom(std::uint64_t seed = 0);

  // Seeded by init_by_array with these words, least significant first, as CPython does
  // with the absolute value of an integer seed of any size ({0} for zero).
  static PyRandom from_words(const std::vector<std::uint32_t>& key);
  // Seeded as random.seed(text) seeds for a str (its UTF-8 bytes) or bytes value: the
  // integer of the bytes followed by their SHA-512 digest, read big-endian.
  static PyRandom from_text(std::string_view bytes);

  // The next 32-bit output of the generator.
  std::uint32_t next_u32();
  // random.random(): a double in [0, 1) with 53 random bits.
  double random();
  // random.getrandbits(k) for 0 <= k <= 64; throws std::invalid_argument beyond.
  std::uint64_t getrandbits(unsigned k);
  // random.randrange(n) for n > 0: uniform in [0, n) by rejection; 0 for n == 0.
  std::uint64_t randbelow(std::uint64_t n);
  // random.randrange(start, stop) for start < stop; throws std::invalid_argument otherwise.
  std::int64_t randrange(std::int64_t start, std::int64_t stop);

  // random.shuffle(items): from the last position down to 1, swap with randbelow(i + 1).
  template <class T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i-- > 1;) {
      const auto j = static_cast<std::size_t>(randbelow(static_cast<std::uint64_t>(i) + 1));
      using std::swap;
      swap(items[i], items[j]);
    }
  }

 private:
  struct Unseeded {};
  explicit PyRandom(Unseeded) {}
  void init_genrand(std::uint32_t s);
  void init_by_array(const std::vector<std::uint32_t>& key);

  std::array<std::uint32_t, kStateSize> mt_{};
  std::size_t index_ = kStateSize + 1;
};

}  // namespace base
