#pragma once
// Test helper: the access units of an Annex-B file written with access unit delimiters
// (x264's aud=1), each still in Annex-B form with its delimiter.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/h264/annexb.hpp"

namespace rtc::h264::test {

inline std::vector<std::vector<uint8_t>> read_access_units(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<uint8_t>> units;
  for (auto nal : split_annexb(bytes)) {
    if (nal_type(nal[0]) == kNalAud || units.empty()) units.emplace_back();
    auto& au = units.back();
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), nal.begin(), nal.end());
  }
  return units;
}

inline std::string fixture_path() {
  const char* dir = std::getenv("TQ_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/rtc/h264/tests/fixtures/testsrc_320x240_30f.h264";
}

}  // namespace rtc::h264::test
