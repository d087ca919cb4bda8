// What reading one hostile message costs: every allocation of this binary is counted, and a
// 16 MiB control or file message of the cheapest possible values must be read (or refused)
// within a small multiple of its size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "tq-proto/control.hpp"
#include "tq-proto/files.hpp"
#include "tq-proto/json.hpp"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size in front of it, so that the count needs no sized delete.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) return nullptr;
  *static_cast<size_t*>(p) = n;
  const size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* q) noexcept {
  if (q == nullptr) return;
  void* p = static_cast<char*>(q) - kHeader;
  g_live.fetch_sub(*static_cast<size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace tq::proto {
namespace {

constexpr size_t kMessageBytes = 16u << 20;
// What the reader may take beyond the text: its budget, half of it again while the token
// list moves, the arena of unescaped strings (at most the text, twice while it grows) and the
// reader's own small state.
constexpr size_t kAllowedPerByte = json::kCostPerByte * 3 / 2 + 3;

// `head`, then `item` joined by `sep` until the text is about kMessageBytes, then `tail`.
std::string repeated(std::string_view head, const std::function<std::string(size_t)>& item,
                     std::string_view tail) {
  std::string s(head);
  s.reserve(kMessageBytes + 64);
  for (size_t i = 0; s.size() + tail.size() < kMessageBytes - 64; ++i) {
    if (i > 0) s += ',';
    s += item(i);
  }
  s += tail;
  return s;
}

struct Outcome {
  bool ok = false;
  std::string error;
  size_t peak = 0;  // bytes held at the worst moment, beyond what was held before
};

template <class Parse>
Outcome measure(const std::string& text, Parse parse) {
  const size_t before = g_live.load();
  g_peak.store(before);
  Outcome o;
  {
    auto r = parse(text);
    o.ok = r.has_value();
    if (!r) o.error = r.error().message;
  }
  o.peak = g_peak.load() - before;
  return o;
}

TEST(ReadCost, HostileSixteenMebibyteMessagesStayWithinTheirBound) {
  struct Case {
    const char* what;
    std::string text;
    bool control;  // else a file-transfer message
    bool refused;  // else read within the bound
  };
  const auto tiny = [](size_t) { return std::string("0"); };
  const auto empty_array = [](size_t) { return std::string("[]"); };
  const auto member = [](size_t i) { return "\"" + std::to_string(i) + "\":0"; };
  const auto long_text = [](size_t) { return std::string("\"abcdefghijklmnopq\""); };
  const auto empty_object = [](size_t) { return std::string("{}"); };
  const Case cases[] = {
      {"call data of single digits",
       repeated(R"({"type":"CallSignal","payload":{"data":[)", tiny, "]}}"), true, true},
      {"call data of empty arrays",
       repeated(R"({"type":"CallSignal","payload":{"data":[)", empty_array, "]}}"), true, true},
      {"call data of distinct members",
       repeated(R"({"type":"CallSignal","payload":{"data":{)", member, "}}}"), true, true},
      {"call data of strings past the inline size",
       repeated(R"({"type":"CallSignal","payload":{"data":[)", long_text, "]}}"), true, false},
      {"empty array elements of a listing that asks for records",
       repeated(R"({"type":"DirectoryContents","payload":{"path":"/","entries":[)", empty_object,
                "]}}"),
       false, true},
  };
  for (const Case& c : cases) {
    ASSERT_GT(c.text.size(), kMessageBytes - 128) << c.what;
    const Outcome o =
        c.control
            ? measure(c.text, [](const std::string& t) { return parse_control_message(t); })
            : measure(c.text, [](const std::string& t) { return parse_file_transfer_message(t); });
    EXPECT_LE(o.peak, kAllowedPerByte * c.text.size())
        << c.what << ": " << o.peak / (1 << 20) << " MiB for a 16 MiB message";
    if (c.refused) {
      EXPECT_EQ(o.error, json::kTooCostly) << c.what;
    } else {
      EXPECT_TRUE(o.ok) << c.what << ": " << o.error;
    }
  }
}

// The bound is no obstacle to large ordinary messages: a listing of many entries and call
// data made of texts read as before.
TEST(ReadCost, LargeOrdinaryMessagesStillRead) {
  FileTransferMessage listing = files::DirectoryContents{"/data", std::nullopt, {}};
  auto& entries = std::get<files::DirectoryContents>(listing).entries;
  for (int i = 0; i < 100000; ++i) {
    entries.push_back(FileEntry{
        "photo-" + std::to_string(i) + ".jpg", "/data/photo-" + std::to_string(i) + ".jpg",
        static_cast<uint64_t>(i) * 4096, i % 7 == 0, 1700000000u + i, false});
  }
  const std::string listing_text = file_transfer_message_to_json(listing);
  const Outcome files_read =
      measure(listing_text, [](const std::string& t) { return parse_file_transfer_message(t); });
  EXPECT_TRUE(files_read.ok) << files_read.error;
  EXPECT_LE(files_read.peak, kAllowedPerByte * listing_text.size());

  JsonValue::Array candidates;
  for (int i = 0; i < 20000; ++i) {
    candidates.emplace_back("candidate:" + std::to_string(i) +
                            " 1 udp 2122260223 192.0.2.1 50000 typ host");
  }
  std::string call_text;
  write_control_message(call_text, control::CallSignal{JsonValue(std::move(candidates))});
  const Outcome call_read =
      measure(call_text, [](const std::string& t) { return parse_control_message(t); });
  EXPECT_TRUE(call_read.ok) << call_read.error;
}

}  // namespace
}  // namespace tq::proto
