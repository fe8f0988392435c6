// SPDX-License-Identifier: MIT
// Where two BMP files of a picture differ, told as a person would look for it:
// the first differing pixel by row and column, with both colours.
#ifndef GRADIENT_TESTS_PICTURE_DIFF_H
#define GRADIENT_TESTS_PICTURE_DIFF_H

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gradient/bmp_writer.h>

#include "gradient_command.h"
#include "save_checks.h"
#include "temp_dir.h"

// "" when `actual` is `expected`, both BMP files of width x height;
// otherwise the first difference in file order (the rows bottom-up): the
// size, a header byte, or the pixel (row 0 at the top of the picture) with its
// red, green, blue in each.
inline std::string firstDifference(const std::vector<uint8_t>& expected,
                                   const std::vector<uint8_t>& actual, int width, int height) {
  constexpr std::size_t kHeader = 54;
  std::ostringstream out;
  if (expected.size() != actual.size()) {
    out << "the file has " << actual.size() << " bytes, not " << expected.size();
    return out.str();
  }
  std::size_t at = 0;
  while (at < expected.size() && expected[at] == actual[at]) {
    ++at;
  }
  if (at == expected.size()) {
    return "";
  }
  if (at < kHeader) {
    out << "header byte " << at << " is " << int{actual[at]} << ", not " << int{expected[at]};
    return out.str();
  }
  const auto w = static_cast<std::size_t>(width);
  const std::size_t stride = (w * 3 + 3) / 4 * 4;  // rows are padded to 4 bytes
  const std::size_t fileRow = (at - kHeader) / stride;
  const std::size_t column = (at - kHeader) % stride / 3;
  if (column >= w) {
    out << "padding byte of file row " << fileRow << " is " << int{actual[at]};
    return out.str();
  }
  const std::size_t pixel = kHeader + fileRow * stride + column * 3;
  const auto rgb = [pixel](const std::vector<uint8_t>& file) {
    std::ostringstream colour;
    colour << "{" << int{file[pixel + 2]} << ", " << int{file[pixel + 1]} << ", "
           << int{file[pixel]} << "}";
    return colour.str();
  };
  // Rows are stored bottom-up.
  out << "first differing pixel in the file: row " << static_cast<std::size_t>(height) - 1 - fileRow
      << ", column " << column << ": expected " << rgb(expected) << ", actual " << rgb(actual)
      << " (red, green, blue)";
  return out.str();
}

// "" when `file` is the pinned gradient.bmp (kPictureMd5); otherwise where it
// first differs from the file that the library draws from the lattice
// (buildGradientGrid, renderToRGB, saveBMP), or, when that draws the same
// bytes, that the picture itself changed, with the new fingerprint.
inline std::string pinnedPictureMismatch(const std::vector<uint8_t>& file) {
  if (isPinnedPicture(file)) {
    return "";
  }
  const TempDir dir;
  const std::vector<uint8_t> rgb =
      buildGradientGrid(hexToVec4("ff0000"), hexToVec4("00ff00"), hexToVec4("0000ff"),
                        hexToVec4("ffffff"), hexToVec4("000000"))
          .renderToRGB(512, 512, {0, 0, 0, 1});
  if (!BMPWriter::saveBMP((dir / "pipeline.bmp").string(), rgb, 512, 512)) {
    return "not the pinned picture, and the library's own could not be saved to compare";
  }
  const std::vector<uint8_t> pipeline = readFile(dir / "pipeline.bmp");
  const std::string difference = firstDifference(pipeline, file, 512, 512);
  std::ostringstream out;
  out << "not the pinned picture (md5 " << md5Hex(file) << ", pinned " << kPictureMd5 << "): ";
  if (difference.empty()) {
    out << "the library draws the same bytes, so the picture itself changed";
  } else {
    out << "against the library's own drawing, " << difference;
  }
  return out.str();
}

#endif  // GRADIENT_TESTS_PICTURE_DIFF_H
