#pragma once

// One million OHLCV bars: a random walk in cents built like the TA-Lib reference inputs (open near the
// previous close, high and low outside both, volume 1e5..1e6).

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vantor::bench {

constexpr int kBarRows = 1000000;

struct Bars {
  std::vector<double> open, high, low, close, volume;
};

inline const Bars& BarData() {
  static const Bars bars = [] {
    Bars b;
    uint64_t s = 20261221;
    auto draw = [&] {
      s = 6364136223846793005ull * s + 1442695040888963407ull;
      return static_cast<int64_t>(s >> 33);
    };
    int64_t c = 10000;
    for (int i = 0; i < kBarRows; ++i) {
      const int64_t prev = c;
      c = std::max<int64_t>(100, prev + draw() % 201 - 100);
      const int64_t o = prev + draw() % 41 - 20;
      const int64_t h = std::max(o, c) + draw() % 51;
      const int64_t l = std::max<int64_t>(1, std::min(o, c) - draw() % 51);
      b.open.push_back(o / 100.0);
      b.high.push_back(h / 100.0);
      b.low.push_back(l / 100.0);
      b.close.push_back(c / 100.0);
      b.volume.push_back(static_cast<double>(100000 + draw() % 900001));
    }
    return b;
  }();
  return bars;
}

}  // namespace vantor::bench
