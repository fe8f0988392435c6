// SPDX-License-Identifier: MIT
// A program that links gradient::grid2 and prints one fingerprint of the
// images it renders: pseudo-random point sets through renderToRGB, and
// lattices through LatticeRaster. The test suite builds it twice, at -O0 and
// at -O3 -march=native -ffp-contract=fast, and the two must print the same:
// the image may not depend on the flags of the program that asks for it.
// Rasteriser arithmetic compiled with fused multiply-adds changes the images
// of about one set in 300 here (set 957 among them).
#include <cstdint>
#include <cstdio>
#include <vector>

#include <gradient/grid2.h>

namespace {

// A 64-bit LCG: the same numbers on every build. The floats are quotients of
// integers, which no compiler may fuse with anything: the points must be the
// same in both builds for their images to be comparable.
class Numbers {
 public:
  explicit Numbers(uint64_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state_ >> 33);
  }
  float coordinate() {
    const auto numerator = static_cast<float>(next() % 100000);
    return numerator / static_cast<float>(1 + next() % 1000);
  }
  float channel() { return static_cast<float>(next() % 1400) / 1000.0f - 0.2f; }
  Vec4 colour() { return {channel(), channel(), channel(), 1.0f}; }

 private:
  uint64_t state_;
};

uint64_t fnv1a(uint64_t hash, const std::vector<uint8_t>& bytes) {
  for (const uint8_t b : bytes) {
    hash = (hash ^ b) * 0x100000001b3u;
  }
  return hash;
}

}  // namespace

int main() {
  uint64_t hash = 0xcbf29ce484222325u;
  for (uint64_t set = 1; set <= 1500; ++set) {
    Numbers numbers(set);
    const int width = 1 + static_cast<int>(numbers.next() % 64);
    const int height = 1 + static_cast<int>(numbers.next() % 64);
    Grid2 grid;
    // 2 to 15 points: groups of four for the four-lane plot, and points left over.
    for (uint32_t k = 2 + numbers.next() % 14; k > 0; --k) {
      const float x = numbers.coordinate();
      grid.points.push_back({x, numbers.coordinate()});
      grid.colors.push_back(numbers.colour());
    }
    hash = fnv1a(hash, grid.renderToRGB(width, height, numbers.colour()));

    std::vector<float> xs(1 + numbers.next() % 6);
    std::vector<float> ys(1 + numbers.next() % 6);
    for (float& x : xs) {
      x = numbers.coordinate();
    }
    for (float& y : ys) {
      y = numbers.coordinate();
    }
    const gradient::LatticeRaster raster(xs, ys, width, height, numbers.colour(),
                                         gradient::PixelOrder::bgr);
    std::vector<Vec4> colours(xs.size());
    std::vector<uint8_t> row(static_cast<std::size_t>(width) * 3);
    for (int r = 0; r < height; ++r) {
      for (Vec4& c : colours) {
        c = numbers.colour();
      }
      raster.fillRow(r, colours.data(), row.data());
      hash = fnv1a(hash, row);
    }
  }
  std::printf("%016llx\n", static_cast<unsigned long long>(hash));
  return 0;
}
