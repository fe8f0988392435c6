// SPDX-License-Identifier: MIT
// The gradient's streamed rows (saveGradientBMP: LatticeRaster's rows straight
// into the writer) against the whole pipeline (buildGradientGrid, renderToRGB,
// saveBMP), on any size from 1 to 600 on each axis, any five colours and any
// background, NaNs, infinities and channels out of 0..1 included.
//
// Input: a shape byte (bit 0: colours as raw floats instead of from the table
// below), width and height (16 bits each, folded into 1..600), then the five
// colours and the background, each four raw floats or four table bytes.
//
// Property: both files exist and hold the same bytes.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gradient/bmp_writer.h>

#include "fuzz_support.h"
#include "gradient_command.h"

namespace {

constexpr int kMaxSide = 600;

const std::array<float, 16> kChannels = {
    0.0f,
    -0.0f,
    1.0f,
    0.5f,
    1.0f / 255.0f,
    0.999f,
    -0.5f,
    1.7f,
    254.5f / 255.0f,
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::max(),
    std::bit_cast<float>(0x7fc00001u),  // a NaN with a payload
};

Vec4 takeColour(fuzz::Input& in, bool raw) {
  if (raw) {
    return in.take<Vec4>();
  }
  const auto channel = [&in] { return kChannels[in.byte() % kChannels.size()]; };
  const float red = channel();
  const float green = channel();
  const float blue = channel();
  return {red, green, blue, channel()};
}

std::vector<char> contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir dir;
  fuzz::Input in(data, size);
  const bool raw = (in.byte() & 1) != 0;
  const int width = 1 + in.take<uint16_t>() % kMaxSide;
  const int height = 1 + in.take<uint16_t>() % kMaxSide;
  const Vec4 red = takeColour(in, raw);
  const Vec4 green = takeColour(in, raw);
  const Vec4 blue = takeColour(in, raw);
  const Vec4 white = takeColour(in, raw);
  const Vec4 black = takeColour(in, raw);
  const Vec4 background = takeColour(in, raw);

  const std::string pipeline = (dir.path() / "pipeline.bmp").string();
  const std::string streamed = (dir.path() / "streamed.bmp").string();
  const std::vector<uint8_t> rgb =
      buildGradientGrid(red, green, blue, white, black).renderToRGB(width, height, background);
  FUZZ_CHECK(BMPWriter::saveBMP(pipeline, rgb, width, height));
  FUZZ_CHECK(saveGradientBMP(streamed, red, green, blue, white, black, width, height, background));
  FUZZ_CHECK(contents(pipeline) == contents(streamed));
  return 0;
}
