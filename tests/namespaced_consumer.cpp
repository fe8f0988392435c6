// SPDX-License-Identifier: MIT
// A consumer with global names of its own that gradient's headers might
// clash with, as code that links another graphics or timing library has. The
// test suite builds it twice:
// - as it stands, where the headers also declare the names of the 1.0
//   interface (Vec2, Vec4, Grid2, BMPWriter, FunctionTimer) at global scope,
//   and the consumer's own ScopedTimer, LatticeRaster, AtomicFile, ... must
//   not meet gradient's, which live in gradient:: only;
// - with GRADIENT_NO_GLOBAL_NAMES, where no header declares anything at
//   global scope and the consumer has its own Vec2, FunctionTimer, ... too.
// Building it is most of the test; running it checks that each library still
// does its work through the gradient:: names.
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
#include <type_traits>
#include <vector>

// The headers' helper macros stay theirs.
#ifdef GRADIENT_NODISCARD
#error "<gradient/grid2.h> leaves GRADIENT_NODISCARD defined"
#endif

// The consumer's own types, each unlike gradient's, so that the one meant
// for the other would not compile. gradient declares these in gradient::
// only.
enum class PixelOrder { argb };
class LatticeRaster {};
class AtomicFile {};
class ScopedTimer {};
namespace bmp_detail {
struct Layout {
  bool own;
};
}  // namespace bmp_detail
namespace timing_detail {
class CallTimer {};
}  // namespace timing_detail

#ifdef GRADIENT_NO_GLOBAL_NAMES
// Without the global names the 1.0 interface's are free for the consumer too.
struct Vec2 {
  double u, v;
};
struct Vec4 {
  int rgba;
};
struct Grid2 {
  int cells;
};
class BMPWriter {};
class FunctionTimer {
 public:
  static int recordTiming() { return 0; }
};
#else
static_assert(std::is_same_v< ::Vec2, gradient::Vec2> && std::is_same_v< ::Vec4, gradient::Vec4> &&
                  std::is_same_v< ::Grid2, gradient::Grid2> &&
                  std::is_same_v< ::BMPWriter, gradient::BMPWriter> &&
                  std::is_same_v< ::FunctionTimer, gradient::FunctionTimer>,
              "the 1.0 names at global scope are gradient's");
#endif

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
  const bmp_detail::Layout own{true};
  const ScopedTimer ownTimer;
  static_cast<void>(ownTimer);
  check(own.own && PixelOrder::argb == PixelOrder{}, "the consumer's own names changed meaning");
#ifdef GRADIENT_NO_GLOBAL_NAMES
  const Vec2 point{0.5, 0.25};
  check(point.u == 0.5 && FunctionTimer::recordTiming() == 0,
        "the consumer's own 1.0 names changed meaning");
#else
  FunctionTimer::recordTiming("global", 0.5);
  check(gradient::FunctionTimer::getStats().at("global").count == 1,
        "the global FunctionTimer is not gradient's");
#endif

  std::filesystem::remove_all(dir, error);
  return failures == 0 ? 0 : 1;
}
