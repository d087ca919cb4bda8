/*
 * Checks the order in which a Chain runs its stages. Each test stage appends its own number to the
 * payload, so the bytes that come out spell the path a message took; closing adds the numbers to a
 * shared list in the same way. A chain without stages is checked to hand on messages and events.
 */
#include "rtc/interceptor/chain.hpp"

#include <gtest/gtest.h>

namespace rtc::interceptor {
namespace {

using namespace std::chrono_literals;

// Marks every message it passes with its name in the payload, and can be told to emit.
class Marker final : public PassThrough {
 public:
  Marker(uint8_t name, std::vector<std::string>* closed) : name_(name), closed_(closed) {}
  Result<void> handle_read(TaggedMessage m) override {
    return PassThrough::handle_read(mark(std::move(m)));
  }
  Result<void> handle_write(TaggedMessage m) override {
    return PassThrough::handle_write(mark(std::move(m)));
  }
  Result<void> handle_timeout(Instant now) override {
    if (emit_at_ && now >= *emit_at_) {
      rtp::Packet p;
      // The high bit tells an emitted packet from a mark. It is queued directly, past mark(), so
      // stage 0 yields 0x80 and only stages 1 and 2 add to it.
      p.payload = {static_cast<uint8_t>(name_ | 0x80)};
      write_queue_.push_back({now, {}, p});
      // One-shot: clearing the deadline lets the chain's next one become that of another stage.
      emit_at_.reset();
    }
    return {};
  }
  std::optional<Instant> poll_timeout() override { return emit_at_; }
  Result<void> close() override {
    closed_->push_back(std::string(1, static_cast<char>('0' + name_)));
    // The middle stage fails, so the test can see that stage 2 is still closed and the error still
    // comes out.
    if (name_ == 1) return fail("close failed");
    return {};
  }
  std::optional<Instant> emit_at_;

 private:
  TaggedMessage mark(TaggedMessage m) {
    // Takes RTP only; std::get throws for an RTCP message.
    std::get<rtp::Packet>(m.message).payload.push_back(name_);
    return m;
  }
  uint8_t name_;
  std::vector<std::string>* closed_;
};

TEST(Chain, WritesRunInRegistrationOrderAndReadsInReverse) {
  std::vector<std::string> closed;
  Registry reg;
  std::vector<Marker*> m;
  for (uint8_t i = 0; i < 3; ++i) {
    auto x = std::make_unique<Marker>(i, &closed);
    // Ownership moves to the chain, so these pointers are valid only while it lives.
    m.push_back(x.get());
    reg.add(std::move(x));
  }
  auto chain = reg.build();
  Instant t0{};
  ASSERT_TRUE(chain->handle_write({t0, {}, rtp::Packet{}}));
  auto out = chain->poll_write();
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<rtp::Packet>(out->message).payload, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_FALSE(chain->poll_write());

  ASSERT_TRUE(chain->handle_read({t0, {}, rtp::Packet{}}));
  auto in = chain->poll_read();
  ASSERT_TRUE(in);
  EXPECT_EQ(std::get<rtp::Packet>(in->message).payload, (std::vector<uint8_t>{2, 1, 0}));

  // What the first interceptor makes on a timeout passes every later one, and the earliest
  // deadline of all is the chain's.
  m[0]->emit_at_ = t0 + 5s;
  m[2]->emit_at_ = t0 + 9s;
  EXPECT_EQ(chain->poll_timeout(), t0 + 5s);
  ASSERT_TRUE(chain->handle_timeout(t0 + 5s));
  out = chain->poll_write();
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<rtp::Packet>(out->message).payload, (std::vector<uint8_t>{0x80, 1, 2}));
  EXPECT_EQ(chain->poll_timeout(), t0 + 9s);

  auto r = chain->close();
  EXPECT_FALSE(r);
  EXPECT_EQ(closed, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Chain, EmptyChainPassesThrough) {
  Chain chain({});
  ASSERT_TRUE(chain.handle_write({{}, {}, std::vector<rtcp::Packet>{}}));
  EXPECT_TRUE(chain.poll_write());
  ASSERT_TRUE(chain.handle_event({"x"}));
  EXPECT_EQ(chain.poll_event()->name, "x");
  EXPECT_FALSE(chain.poll_timeout());
}

}  // namespace
}  // namespace rtc::interceptor
