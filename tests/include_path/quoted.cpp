// SPDX-License-Identifier: MIT
// Code written before <gradient/...> still builds, through 3.x.
#include "atomic_file.h"
#include "bmp_encoder.h"
#include "bmp_writer.h"
#include "grid2.h"
#include "timing_decorator.h"

int main() {
  gradient::ScopedTimer timer("quoted");
  return gradient::bmp_detail::layoutFor(1, 1) ? 0 : 1;
}
