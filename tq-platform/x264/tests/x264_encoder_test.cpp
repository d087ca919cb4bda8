// x264 as the session runs it (a one-frame rate-control buffer), decoded by ffmpeg.

#include "tq-platform/x264/x264_encoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>

#include "tests/support/subprocess.hpp"

namespace tq::platform::x264 {
namespace {

using namespace std::chrono_literals;

// `command` is built into the shell, so the lookup has to run through sh.
bool have_ffmpeg() { return test::run_and_capture({"sh", "-c", "command -v ffmpeg"}).has_value(); }

// Four flat quadrants of luma, each with a chroma of its own, in NV12.
constexpr std::array<std::uint8_t, 4> kLuma{60, 200, 30, 235};
// These are the first bytes of each chroma pair; the second is 255 minus the first, so 90 is
// paired with 165.
constexpr std::array<std::uint8_t, 4> kChroma{90, 160, 200, 128};

// Quadrants are numbered 0 and 1 along the top, 2 and 3 along the bottom. The sizes must be even,
// or the halved chroma plane would not match the buffer.
std::vector<std::uint8_t> quadrants(std::uint32_t w, std::uint32_t h) {
  // One luma byte a pixel plus half as many chroma bytes: 3,110,400 for 1920x1080.
  std::vector<std::uint8_t> f(std::size_t{w} * h * 3 / 2);
  // fw and fh are the size of the plane being filled, so one rule serves both luma and the
  // half-size chroma.
  auto quadrant = [&](std::uint32_t x, std::uint32_t y, std::uint32_t fw, std::uint32_t fh) {
    return (y >= fh / 2 ? 2 : 0) + (x >= fw / 2 ? 1 : 0);
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) f[std::size_t{y} * w + x] = kLuma[quadrant(x, y, w, h)];
  std::uint8_t* uv = f.data() + std::size_t{w} * h;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      const std::uint8_t c = kChroma[quadrant(x, y, w / 2, h / 2)];
      // A chroma row is also w bytes long, as it holds w / 2 pairs.
      uv[std::size_t{y} * w + 2 * x] = c;
      uv[std::size_t{y} * w + 2 * x + 1] = static_cast<std::uint8_t>(255 - c);
    }
  return f;
}

struct KeyframeCase {
  std::uint32_t width, height, fps, kbps;
};

class X264Keyframes : public ::testing::TestWithParam<KeyframeCase> {};

// Keyframes back to back (a viewer's request right after the first picture) are the ones the
// one-frame buffer starves most; each must still show the picture, not mid-grey.
TEST_P(X264Keyframes, KeyframesInARowKeepTheirFlatColours) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const auto c = GetParam();
  auto enc = create_x264_encoder({c.width, c.height, c.fps, c.kbps, 0});
  ASSERT_TRUE(enc) << enc.error().display();
  const auto frame = quadrants(c.width, c.height);
  test::TempDir dir;
  const std::string stream = dir.path() + "/keyframes.h264";
  const std::string decoded = dir.path() + "/keyframes.yuv";
  constexpr int kFrames = 3;
  {
    // The enclosing block closes the file, which flushes it before ffmpeg reads it.
    std::ofstream out(stream, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      auto got = (*enc)->encode(frame, i * 33ms, 33ms, true);
      ASSERT_TRUE(got) << got.error().display();
      // An encoder that held frames back would return an empty list here.
      ASSERT_EQ(got->size(), 1u);
      EXPECT_TRUE(got->front().idr);
      out.write(reinterpret_cast<const char*>(got->front().data.data()),
                static_cast<std::streamsize>(got->front().data.size()));
    }
  }
  // Planar output puts each picture's whole luma plane first, which the checks below index
  // directly.
  ASSERT_TRUE(test::run_and_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                     stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", decoded}));
  std::ifstream in(decoded, std::ios::binary);
  const std::vector<std::uint8_t> yuv((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
  const std::size_t plane = std::size_t{c.width} * c.height;
  // A lost or extra picture changes the size: three at 1920x1080 make 9,331,200 bytes. It must
  // hold before the loop reads at fixed offsets.
  ASSERT_EQ(yuv.size(), plane * 3 / 2 * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const std::uint8_t* y = yuv.data() + plane * 3 / 2 * static_cast<std::size_t>(i);
    for (int q = 0; q < 4; ++q) {
      // Samples the middle of each quadrant, far from the edges where neighbours blend: at
      // 1920x1080, columns 480 and 1440, rows 270 and 810. Only luma is compared.
      const std::uint32_t x = c.width / 4 + (q % 2) * c.width / 2;
      const std::uint32_t row = c.height / 4 + (q / 2) * c.height / 2;
      const int got = y[std::size_t{row} * c.width + x];
      // A coarse quantiser is off by up to about 20; a lost mean gives 128, 70 to 100 off.
      EXPECT_NEAR(got, kLuma[static_cast<std::size_t>(q)], 28)
          << "keyframe " << i << ", quadrant " << q;
    }
  }
}

// One frame's share of the bitrate is about 33 kbit in the first case and 75 kbit in the other
// two.
INSTANTIATE_TEST_SUITE_P(SessionRates, X264Keyframes,
                         ::testing::Values(KeyframeCase{1920, 1080, 30, 1000},
                                           KeyframeCase{1920, 1080, 60, 4500},
                                           KeyframeCase{1280, 720, 60, 4500}),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores, and must
                           // differ; the first becomes 1920x1080_30fps_1000kbps.
                           const auto& c = p.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                                  std::to_string(c.fps) + "fps_" + std::to_string(c.kbps) + "kbps";
                         });

}  // namespace
}  // namespace tq::platform::x264
