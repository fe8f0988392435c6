// SPDX-License-Identifier: MIT
// A consumer whose own global names are those of gradient's public types (as
// in code that links another graphics or timing library): with
// GRADIENT_NO_GLOBAL_NAMES defined before the first include, no public header
// declares anything at global scope that could clash with them, and every
// library works through the gradient:: names. Building this file is most of
// the test; running it checks that each library still does its work.
#define GRADIENT_NO_GLOBAL_NAMES

#include <gradient/atomic_file.h>
#include <gradient/bmp_encoder.h>
#include <gradient/bmp_writer.h>
#include <gradient/grid2.h>
#include <gradient/timing_decorator.h>
#include <gradient/timing_export.h>
#include <cstdlib>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The consumer's own types, each unlike gradient's, so that the one meant
// for the other would not compile.
struct Vec2 {
  double u, v;
};
struct Vec4 {
  int rgba;
};
struct Grid2 {
  int cells;
};
enum class PixelOrder { argb };
class LatticeRaster {};
class BMPWriter {};
class AtomicFile {};
class FunctionTimer {
 public:
  static int recordTiming() { return 0; }
};
class ScopedTimer {};
namespace bmp_detail {
struct Layout {
  bool own;
};
}  // namespace bmp_detail
namespace timing_detail {
class CallTimer {};
}  // namespace timing_detail

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "namespaced_consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/gradient-namespaced-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("namespaced_consumer: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir(pattern);

  const gradient::Grid2 grid{{{0.0f, 0.0f}, {1.0f, 1.0f}}, {{1, 0, 0, 1}, {0, 0, 1, 1}}};
  const gradient::Vec4 black{0, 0, 0, 1};
  const std::vector<uint8_t> rgb = grid.renderToRGB(2, 2, black);
  check(rgb.size() == 12, "renderToRGB gave another size");
  // A 2 x 2 lattice on 2 x 2 pixels: its upper row (y = 1) is the image's top row.
  const gradient::LatticeRaster raster({0.0f, 1.0f}, {0.0f, 1.0f}, 2, 2, black,
                                       gradient::PixelOrder::bgr);
  check(raster.latticeRowAt(0) == 1, "the upper lattice row is not the top image row");

  const std::optional<gradient::bmp_detail::Layout> layout = gradient::bmp_detail::layoutFor(2, 2);
  check(layout && layout->fileSize == 54 + 2 * 8, "layoutFor gave another file size");
  std::error_code error;
  check(gradient::BMPWriter::saveBMP((dir / "picture.bmp").string(), rgb, 2, 2, error),
        "saveBMP failed");
  check(std::filesystem::file_size(dir / "picture.bmp", error) == 54 + 2 * 8,
        "the saved picture has another size");

  gradient::AtomicFile file((dir / "bytes").string(), error);
  check(!error && file.write("ab", 2, error) && file.commit(error), "AtomicFile failed");
  check(std::filesystem::file_size(dir / "bytes", error) == 2, "AtomicFile wrote another size");

  { const gradient::ScopedTimer timer("namespaced"); }
  check(gradient::FunctionTimer::getStats().at("namespaced").count == 1,
        "the timer recorded nothing");

  // The consumer's own names are still its own.
  const Vec2 point{0.5, 0.25};
  const bmp_detail::Layout own{true};
  check(point.u == 0.5 && own.own && FunctionTimer::recordTiming() == 0,
        "the consumer's own names changed meaning");

  std::filesystem::remove_all(dir, error);
  return failures == 0 ? 0 : 1;
}
