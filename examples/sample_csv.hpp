#pragma once
// The examples' reader of a CSV of bars: a header line, then
// time,open,high,low,close,volume per line (time in milliseconds since the
// epoch). Prints "cannot open {path}" and gives nothing when the file is missing.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "market/candle.hpp"

namespace kavora::examples {

struct SampleBar {
  std::int64_t time = 0;
  market::Candle candle;
};

inline std::optional<std::vector<SampleBar>> read_sample_csv(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    return std::nullopt;
  }
  std::vector<SampleBar> bars;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    double v[6];
    for (double& x : v) {
      std::getline(ss, cell, ',');
      x = std::stod(cell);
    }
    bars.push_back({static_cast<std::int64_t>(v[0]), {v[1], v[2], v[3], v[4], v[5]}});
  }
  return bars;
}

}  // namespace kavora::examples
