#pragma once
// The OS seam of H.264 encoding: encoder transforms that take NV12 frames and give access
// units. On Linux the software transform is x264; the asynchronous (hardware) kind is
// exercised through a synthetic transform.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tq-base/result.hpp"

namespace tq::platform::sys {

// One access unit an encode step gave.
struct EncoderOutput {
  std::vector<std::uint8_t> data;  // Annex-B
  bool idr = false;                // contains an IDR picture
  bool clean_point = false;        // the transform flagged it as a random access point
  bool at_size_limit = false;      // the frame ran into the output size limit
};

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t buffer_request_bytes = 0;  // 0: none
};

// An encoder the capture thread owns.
class H264Encoder {
 public:
  virtual ~H264Encoder() = default;
  virtual bool hardware() const = 0;
  virtual const std::string& name() const = 0;
  virtual const EncoderConfig& config() const = 0;
  // The vendor rule's flags (a rate-control buffer floor; bitrate fixed while streaming).
  virtual bool buffer_floor() const { return false; }
  virtual bool bitrate_fixed_while_streaming() const { return false; }
  // The settings report logged with every new encoder.
  virtual std::string settings_report() const = 0;
  // Encodes one NV12 frame of the configured size.
  virtual Result<std::vector<EncoderOutput>> encode(std::span<const std::uint8_t> nv12,
                                                    std::chrono::nanoseconds timestamp,
                                                    std::chrono::nanoseconds duration,
                                                    bool keyframe) = 0;
  // Pending output without new input (asynchronous transforms); software gives none.
  virtual Result<std::vector<EncoderOutput>> poll() { return std::vector<EncoderOutput>{}; }
  // Changes the bitrate without a rebuild; the error text when it cannot.
  virtual Result<void> set_bitrate_in_place(std::uint32_t bits_per_second) = 0;
  // The rate-control buffer the encoder reports, in bytes; none when it does not say.
  virtual std::optional<std::uint32_t> buffer_read_back() const { return std::nullopt; }
};

// The transforms this machine offers.
class EncoderTransforms {
 public:
  virtual ~EncoderTransforms() = default;
  // Asynchronous (hardware) transforms, in preference order; the error when none can be
  // listed.
  struct Candidate {
    std::string name;
    std::optional<std::string> vendor;
  };
  virtual Result<std::vector<Candidate>> hardware_candidates() = 0;
  virtual Result<std::unique_ptr<H264Encoder>> create_hardware(const Candidate& candidate,
                                                               const EncoderConfig& config) = 0;
  virtual Result<std::unique_ptr<H264Encoder>> create_software(const EncoderConfig& config) = 0;
};

}  // namespace tq::platform::sys
