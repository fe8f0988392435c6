// SPDX-License-Identifier: MIT
// Benchmarks of the image pipeline, each beside its floor where one exists.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <gradient/bmp_writer.h>
#include <gradient/grid2.h>

#include "bare_render_pass.h"
#include "gradient_command.h"

#include "support/bmp_stream.h"
#include "support/temp_dir.h"

namespace {

constexpr int kSize = 512;
constexpr Vec4 kBlack{0.0f, 0.0f, 0.0f, 1.0f};

Grid2 commandLattice() {
  return buildGradientGrid(hexToVec4("ff0000"), hexToVec4("00ff00"), hexToVec4("0000ff"),
                           hexToVec4("ffffff"), hexToVec4("000000"));
}

// A stream buffer over a fixed block of memory, rewound for every iteration, so
// that encoding is measured without growing a string.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(std::size_t size) : bytes_(size) { rewind(); }
  void rewind() { setp(bytes_.data(), bytes_.data() + bytes_.size()); }
  std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }

 private:
  std::vector<char> bytes_;
};

// Colours as a caller's would come: digits and letters of both cases in no
// order the branch predictor can learn (one string parsed again and again
// reads about twice as fast), with a few strings that are not colours.
std::vector<std::string> hexStrings() {
  constexpr std::string_view kDigits = "0123456789abcdefABCDEF";
  std::mt19937 random(3);
  std::uniform_int_distribution<std::size_t> digit(0, kDigits.size() - 1);
  std::vector<std::string> pool(std::size_t{1} << 16);
  for (std::string& hex : pool) {
    for (int i = 0; i < 6; ++i) {
      hex += kDigits[digit(random)];
    }
    if (random() % 16 == 0) {
      hex[random() % 6] = 'g';
    }
  }
  return pool;
}

void BM_HexToVec4(benchmark::State& state) {
  const std::vector<std::string> pool = hexStrings();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hexToVec4(pool[next]));
    next = (next + 1) & (pool.size() - 1);
  }
}
BENCHMARK(BM_HexToVec4);

void BM_BuildGradientGrid(benchmark::State& state) {
  const Vec4 red = hexToVec4("ff0000");
  const Vec4 green = hexToVec4("00ff00");
  const Vec4 blue = hexToVec4("0000ff");
  const Vec4 white = hexToVec4("ffffff");
  const Vec4 black = hexToVec4("000000");
  for (auto _ : state) {
    Grid2 grid = buildGradientGrid(red, green, blue, white, black);
    benchmark::DoNotOptimize(grid.points.data());
    benchmark::DoNotOptimize(grid.colors.data());
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_BuildGradientGrid)->Unit(benchmark::kMicrosecond);

// A lattice of n x n points over [-1, 1]^2 in the command's colours, as
// buildGradientGrid lays out its 256 x 256: row by row from y = -1 up.
Grid2 lattice(int n) {
  if (n == kLatticeSize) {
    return commandLattice();
  }
  const Vec4 red = hexToVec4("ff0000");
  const Vec4 green = hexToVec4("00ff00");
  const Vec4 blue = hexToVec4("0000ff");
  const Vec4 white = hexToVec4("ffffff");
  const Vec4 black = hexToVec4("000000");
  const auto last = static_cast<float>(n - 1);
  Grid2 grid;
  grid.points.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  grid.colors.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    const float v = static_cast<float>(j) / last;
    for (int i = 0; i < n; ++i) {
      const float u = static_cast<float>(i) / last;
      grid.points.push_back({2.0f * u - 1.0f, 2.0f * v - 1.0f});
      grid.colors.push_back(gradientColorAt(u, v, red, green, blue, white, black));
    }
  }
  return grid;
}

// renderToRGB at two sizes: the command's lattice, 256 x 256 points onto
// 512 x 512 pixels (1.5 MiB in, 768 KiB out), and 2048 x 2048 onto 4096 x 4096
// (96 MiB in, 48 MiB out), each beside its floor. Each call is 65,536 points
// or more without a branch that depends on them, far beyond what a predictor
// learns, so one lattice serves every iteration.
void BM_RenderToRGB(benchmark::State& state) {
  const Grid2 grid = lattice(static_cast<int>(state.range(0)));
  const int size = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::vector<uint8_t> rgb = grid.renderToRGB(size, size, kBlack);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetBytesProcessed(state.iterations() * size * size * 3);
}
BENCHMARK(BM_RenderToRGB)->Args({256, 512})->Args({2048, 4096})->Unit(benchmark::kMicrosecond);

// The floor of renderToRGB, a bare pass (bare_render_pass.h).
void BM_RenderToRGB_Floor(benchmark::State& state) {
  const Grid2 grid = lattice(static_cast<int>(state.range(0)));
  const int size = static_cast<int>(state.range(1));
  const auto bytes = static_cast<std::size_t>(size * size * 3);
  for (auto _ : state) {
    std::vector<uint8_t> rgb = bareRenderPass(grid, bytes);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderToRGB_Floor)
    ->Args({256, 512})
    ->Args({2048, 4096})
    ->Unit(benchmark::kMicrosecond);

// The command's picture drawn row by row in file order, as saveGradientBMP
// streams it: every row into one row-sized buffer, no lattice and no image.
void BM_GradientRows(benchmark::State& state) {
  std::vector<float> coordinates;
  for (int i = 0; i < kLatticeSize; ++i) {
    coordinates.push_back(2.0f * (static_cast<float>(i) / 255.0f) - 1.0f);
  }
  const gradient::LatticeRaster raster(coordinates, coordinates, kSize, kSize, kBlack,
                                       gradient::PixelOrder::bgr);
  const gradient_detail::LatticeRowColours rowColours(hexToVec4("ff0000"), hexToVec4("00ff00"),
                                                      hexToVec4("0000ff"), hexToVec4("ffffff"),
                                                      hexToVec4("000000"));
  std::array<Vec4, kLatticeSize> colours{};
  std::vector<uint8_t> row(static_cast<std::size_t>(kSize) * 3);
  for (auto _ : state) {
    for (int r = kSize - 1; r >= 0; --r) {
      const int j = raster.latticeRowAt(r);
      if (j >= 0) {
        rowColours.fill(j, colours);
      }
      raster.fillRow(r, colours.data(), row.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize * kSize * 3);
}
BENCHMARK(BM_GradientRows)->Unit(benchmark::kMicrosecond);

void BM_EncodeBMPToMemory(benchmark::State& state) {
  const std::vector<uint8_t> rgb = commandLattice().renderToRGB(kSize, kSize, kBlack);
  const gradient::bmp_detail::Layout layout = *gradient::bmp_detail::layoutFor(kSize, kSize);
  MemoryBuffer buffer(static_cast<std::size_t>(layout.fileSize));
  std::ostream out(&buffer);
  for (auto _ : state) {
    buffer.rewind();
    writeBMP(out, rgb, layout);
    benchmark::ClobberMemory();
  }
  if (!out || buffer.written() != static_cast<std::size_t>(layout.fileSize)) {
    state.SkipWithError("the encoder did not write the whole file");
  }
  state.SetBytesProcessed(state.iterations() * layout.fileSize);
}
BENCHMARK(BM_EncodeBMPToMemory)->Unit(benchmark::kMicrosecond);

void BM_SaveBMP(benchmark::State& state) {
  const TempDir dir;
  const std::string path = (dir / "gradient.bmp").string();
  const std::vector<uint8_t> rgb = commandLattice().renderToRGB(kSize, kSize, kBlack);
  for (auto _ : state) {
    if (!BMPWriter::saveBMP(path, rgb, kSize, kSize)) {
      state.SkipWithError("saveBMP failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * (54 + kSize * kSize * 3));
}
BENCHMARK(BM_SaveBMP)->Unit(benchmark::kMicrosecond);

// The floor of saveBMP: the finished file's bytes written over the same file
// in place with one system call. What saveBMP costs beyond it is the encoding,
// the new file that replaces the old one only once it is complete, and the
// syncs that put it on the disk first.
void BM_SaveBMP_Floor(benchmark::State& state) {
  const TempDir dir;
  const std::string path = (dir / "gradient.bmp").string();
  const std::vector<char> bytes(54 + kSize * kSize * 3, 'x');
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool ok =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd < 0 || close(fd) != 0 || !ok) {
      state.SkipWithError("writing the file failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SaveBMP_Floor)->Unit(benchmark::kMicrosecond);

// saveBMPRows at square sizes from 64 to 8192 pixels, its rows copied from a
// finished file image, beside its floor: the same bytes written to a new file
// with one system call, synced as the save syncs them (the data before the
// rename, the directory after) and renamed over the old one. What the save
// costs beyond it is its buffer, the pieces it writes in, its checks and what
// it carries over.
std::vector<uint8_t> fileImage(int size) {
  const gradient::bmp_detail::Layout layout = *gradient::bmp_detail::layoutFor(size, size);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(layout.fileSize));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7);
  }
  return bytes;
}

void BM_SaveBMPRows(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const TempDir dir;
  const std::string path = (dir / "picture.bmp").string();
  const std::vector<uint8_t> bytes = fileImage(size);
  const auto stride = static_cast<std::size_t>(gradient::bmp_detail::layoutFor(size, size)->stride);
  const auto rowBytes = static_cast<std::size_t>(size) * 3;
  const auto fillRow = [&](int row, uint8_t* bgr) {
    std::memcpy(bgr, bytes.data() + 54 + static_cast<std::size_t>(size - 1 - row) * stride,
                rowBytes);
  };
  for (auto _ : state) {
    if (!BMPWriter::saveBMPRows(path, size, size, fillRow)) {
      state.SkipWithError("saveBMPRows failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SaveBMPRows)->Arg(64)->Arg(512)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

// Writes `bytes` to a new file in pieces of `piece` bytes, syncs it, renames
// it over `path` and syncs the directory: a durable save without the writer.
bool durableSave(const std::string& path, const std::string& temporary, int directory,
                 const std::vector<uint8_t>& bytes, std::size_t piece) {
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  for (std::size_t at = 0; ok && at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    ok = write(fd, bytes.data() + at, n) == static_cast<ssize_t>(n);
  }
  ok = ok && fdatasync(fd) == 0;
  ok = fd >= 0 && close(fd) == 0 && ok;
  return ok && rename(temporary.c_str(), path.c_str()) == 0 && fsync(directory) == 0;
}

// Saves a picture of state.range(0) pixels a side durably in each iteration,
// `piece` bytes a write.
void durableSaveInPieces(benchmark::State& state, std::size_t piece) {
  const int size = static_cast<int>(state.range(0));
  const TempDir dir;
  const std::string path = (dir / "picture.bmp").string();
  const std::string temporary = (dir / ".picture.bmp.tmp").string();
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::vector<uint8_t> bytes = fileImage(size);
  for (auto _ : state) {
    if (!durableSave(path, temporary, directory, bytes, piece)) {
      state.SkipWithError("writing the file failed");
      break;
    }
  }
  close(directory);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The durable save of the same bytes, with a single write.
void BM_SaveBMPRows_Floor(benchmark::State& state) {
  durableSaveInPieces(state, std::numeric_limits<std::size_t>::max());
}
BENCHMARK(BM_SaveBMPRows_Floor)
    ->Arg(64)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(8192)
    ->Unit(benchmark::kMicrosecond);

// The write pattern alone: the same durable save in pieces of 64,512 bytes
// (42 rows of a 512-pixel picture, what fits a 64 KiB buffer), which straddle
// 64 KiB boundaries, beside pieces of 64 KiB, which do not.
void BM_DurableSaveUnalignedPieces(benchmark::State& state) {
  durableSaveInPieces(state, 64512);
}
BENCHMARK(BM_DurableSaveUnalignedPieces)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);
void BM_DurableSaveUnalignedPieces_AlignedFloor(benchmark::State& state) {
  durableSaveInPieces(state, 65536);
}
BENCHMARK(BM_DurableSaveUnalignedPieces_AlignedFloor)
    ->Arg(512)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
