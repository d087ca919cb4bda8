// Transceivers, senders and receivers of a connection built on the real core and the scripted
// driver.

#include <gtest/gtest.h>

#include <set>

#include "rtc/peer/tests/video_settings.hpp"
#include "webrtc/peer_connection/tests/layer_fixture.hpp"
#include "webrtc/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {
namespace {

using namespace testing;
using D = rtc::RTCRtpTransceiverDirection;
using rtc::media::RtpCodecKind;

// Makes a video track. An `ssrc` of 0 stands for none and leaves the track without a coding;
// another value adds one coding with that SSRC.
std::shared_ptr<TrackLocalStaticRtp> video_track(std::string id, uint32_t ssrc = 0) {
  rtc::TrackDescription d{std::move(id), "video-stream-0", RtpCodecKind::kVideo, "video"};
  if (ssrc != 0) {
    rtc::TrackCoding c;
    c.ssrc = ssrc;
    // The first video codec of the same settings the fixture's connection is built with, so the
    // coding is one the connection knows.
    c.codec =
        rtc::testing::video_settings().media_engine.codecs(RtpCodecKind::kVideo)[0].capability;
    d.codings.push_back(c);
  }
  return TrackLocalStaticRtp::make(std::move(d));
}

template <class T>
std::string error_of(const rtc::Result<T>& r) {
  // Turns a result into text, so a single comparison covers success and failure and prints the
  // message when it does not match.
  return r ? std::string("success") : r.error().message;
}

// Builds a connection through the public builder on a test loop and closes it afterwards. `layer`
// is declared first and so outlives the script and the connection, and the destructor can still
// run the close on it.
class Transceivers : public ::testing::Test {
 protected:
  Transceivers() {
    auto b = layer.builder(script);
    b.with_stack_settings(rtc::testing::video_settings());
    auto built = layer.run(b.build());
    // ASSERT macros cannot be used in a constructor, so a failed build is only reported here.
    EXPECT_TRUE(built) << error_of(built);
    pc = *built;
  }
  // The result is dropped because a test may already have closed the connection itself.
  ~Transceivers() override { (void)layer.run(pc->close()); }

  template <class T>
  T run(Task<T> task) {
    return layer.run(std::move(task));
  }
  // Finds a handle by its id and gives null when there is none; `direction` below dereferences it,
  // so that helper needs an index that exists.
  std::shared_ptr<RtpTransceiver> transceiver(uint64_t index) {
    for (auto& t : run(pc->get_transceivers()))
      if (t->id() == index) return t;
    return nullptr;
  }
  D direction(uint64_t index) { return *run(transceiver(index)->direction()); }
  // Counts the RTCP queue entries. It does not wait for the map's lock, which must be free at that
  // moment.
  size_t rtcp_queues() { return pc->inner()->local_track_rtcp->try_lock().value()->size(); }
  template <class F>
  auto core(F f) {
    return with_core(*pc, f);
  }
  // Steps the loop until the driver has taken `n` commands.
  bool driver_took(size_t n) {
    // Gives up after 2000 steps and returns false, so a command that does not come fails the test
    // instead of hanging it.
    for (int i = 0; i < 2000 && script->commands().size() < n; ++i) layer.step();
    return script->commands().size() >= n;
  }

  Layer layer;
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  std::shared_ptr<PeerConnection> pc;
};

TEST_F(Transceivers, AddTrackBindsTheTrackAndOffersItsCoding) {
  // 0x1234 is 4660 in decimal, the number the offer's ssrc line must show below.
  auto track = video_track("video-track-0", 0x1234);
  auto sender = run(pc->add_track(track));
  ASSERT_TRUE(sender) << error_of(sender);
  EXPECT_EQ((*sender)->id().value(), 0u);
  EXPECT_EQ((*sender)->track(), track);
  EXPECT_TRUE(track->is_bound());
  EXPECT_EQ(rtcp_queues(), 1u);

  auto t0 = transceiver(0);
  EXPECT_EQ(direction(0), D::kSendrecv);
  auto in_slot = run(t0->sender());
  ASSERT_TRUE(in_slot && *in_slot);
  EXPECT_EQ(**in_slot, *sender) << "the slot holds the handle add_track returned";
  EXPECT_EQ(run(pc->get_senders()), std::vector{*sender});

  // The first offer carries the track's SSRC with the H.264 codec of its coding.
  auto offer = run(pc->create_offer(std::nullopt));
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->sdp.find("a=rtpmap:102 H264/90000"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=ssrc:4660 msid:video-stream-0 video-track-0"), std::string::npos);

  // Writes reach the driver as the sender's commands.
  rtc::rtp::Packet packet;
  // The command text below counts 1188 bytes, which is the payload alone without the RTP header.
  packet.payload.assign(1188, 1);
  ASSERT_TRUE(run(track->write_rtp(std::move(packet))));
  // The write succeeds before the driver is known to have the packet, so the loop is stepped until
  // the command arrives.
  ASSERT_TRUE(driver_took(1));
  EXPECT_EQ(debug_string(script->commands()[0]), "SenderRtp(RTCRtpSenderId(0), 1188 bytes)");
}

TEST_F(Transceivers, RemovedSendersLeaveTheirTransceiverForTheNextTrack) {
  auto first = video_track("a");
  auto s0 = *run(pc->add_track(first));
  auto s1 = *run(pc->add_track(video_track("b")));
  EXPECT_EQ(s1->id().value(), 1u);

  // Removing a sender takes away only the sending half of the direction: sendrecv becomes
  // recvonly.
  ASSERT_TRUE(run(pc->remove_track(s0)));
  EXPECT_EQ(direction(0), D::kRecvonly);
  EXPECT_FALSE(first->is_bound());
  EXPECT_FALSE(*run(transceiver(0)->sender())) << "remove_track empties the slot";
  // Two tracks were added and one removed, so one queue is left.
  EXPECT_EQ(rtcp_queues(), 1u);
  // The old handle is still held here, but the core no longer has a sender at its index.
  EXPECT_EQ(error_of(run(s0->get_parameters())), "RTPSender not existed");

  auto third = video_track("c");
  auto s2 = *run(pc->add_track(third));
  // Transceiver 0 has lost its sender, so the new track goes there and the direction gets its
  // sending half back. The count stays at 2.
  EXPECT_EQ(s2->id().value(), 0u) << "transceiver 0 is reused";
  EXPECT_EQ(direction(0), D::kSendrecv);
  EXPECT_TRUE(third->is_bound());
  EXPECT_EQ(run(pc->get_transceivers()).size(), 2u);

  // remove_track: sendonly becomes inactive, recvonly stays.
  rtc::RTCRtpTransceiverInit sendonly{D::kSendonly, {}, {}};
  auto t2 = *run(pc->add_transceiver_from_track(video_track("d"), sendonly));
  // The first dereference takes the value out of the result, the second the sender out of the
  // optional.
  auto s3 = **run(t2->sender());
  ASSERT_TRUE(run(pc->remove_track(s3)));
  EXPECT_EQ(direction(2), D::kInactive);
  auto t3 = *run(pc->add_transceiver_from_kind(RtpCodecKind::kVideo, std::nullopt));
  // Transceiver 3 only receives and has no sender of its own, so one is made by hand. Removing it
  // succeeds and changes nothing, while index 9 is beyond the four transceivers 0 to 3 and is
  // refused.
  ASSERT_TRUE(run(pc->remove_track(std::make_shared<RtpSender>(pc->inner(), third, 3))));
  EXPECT_EQ(direction(3), D::kRecvonly);
  EXPECT_EQ(error_of(run(pc->remove_track(std::make_shared<RtpSender>(pc->inner(), third, 9)))),
            "RTPSender not existed");
}

TEST_F(Transceivers, DirectionsStopAndChecksOnTheSameHandles) {
  auto track = video_track("v");
  auto sender = *run(pc->add_track(track));
  auto t = transceiver(0);
  EXPECT_EQ(run(pc->get_transceivers())[0], t) << "one handle object per index";

  // The same direction changes nothing; another one logs the change.
  LogCapture log("rtc::peer");
  // The direction change is logged at trace level, so the level is lowered for these checks and
  // set back to warn after them.
  tq::base::logger("rtc::peer")->set_level(spdlog::level::trace);
  ASSERT_TRUE(run(t->set_direction(D::kSendrecv)));
  EXPECT_EQ(log.text(), "");
  ASSERT_TRUE(run(t->set_direction(D::kRecvonly)));
  EXPECT_EQ(log.text(), "trace Changing direction of transceiver from sendrecv to recvonly\n");
  tq::base::logger("rtc::peer")->set_level(spdlog::level::warn);
  // The direction was changed directly and not through remove_track, so the slot keeps its sender
  // while the core refuses to use it.
  EXPECT_EQ(error_of(run(sender->get_parameters())), "RTPSender not existed");
  EXPECT_EQ(error_of(run(sender->get_stats(layer.loop.clock.now()))), "RTPSender not existed");
  EXPECT_TRUE(*run(t->sender())) << "the slot keeps the sender";
  ASSERT_TRUE(run(t->set_direction(D::kSendrecv)));
  // The same handle works again, because whether it is usable is decided by the core on each call
  // and not stored in the handle.
  EXPECT_TRUE(run(sender->get_parameters()));

  ASSERT_TRUE(run(t->stop()));
  // The second stop must succeed as well.
  ASSERT_TRUE(run(t->stop()));
  EXPECT_EQ(*run(t->direction()), D::kInactive);
  // Nothing was negotiated here, so this value comes from the stop itself.
  EXPECT_EQ(*run(t->current_direction()), D::kInactive);
  EXPECT_EQ(error_of(run(sender->get_parameters())), "RTPSender not existed");
  // A receiver with no track is enough, since the check looks only at the index and the
  // transceiver's direction.
  auto receiver = std::make_shared<RtpReceiver>(pc->inner(), nullptr, 0);
  EXPECT_EQ(error_of(run(receiver->get_parameters())), "RTPReceiver not existed");
  // A stopped transceiver keeps its sender: a sending direction makes it usable again.
  ASSERT_TRUE(run(t->set_direction(D::kSendonly)));
  EXPECT_TRUE(run(sender->get_parameters()));
  EXPECT_EQ(run(pc->add_track(video_track("w"))).value()->id().value(), 1u)
      << "a stopped transceiver is never reused";

  // A handle whose index the stack does not have fails every check and keeps its id.
  RtpTransceiver stale(pc->inner(), 7);
  EXPECT_EQ(stale.id(), 7u);
  EXPECT_EQ(error_of(run(stale.mid())), "RTPTransceiver not existed");
  EXPECT_EQ(error_of(run(stale.sender())), "RTPTransceiver not existed");
  EXPECT_EQ(error_of(run(stale.set_direction(D::kSendrecv))), "RTPTransceiver not existed");
}

TEST_F(Transceivers, SenderParametersStreamsTracksAndCapabilities) {
  auto sender = *run(pc->add_track(video_track("v")));
  auto params = run(sender->get_parameters());
  ASSERT_TRUE(params);
  ASSERT_EQ(params->encodings.size(), 1u);
  EXPECT_TRUE(run(sender->set_parameters(*params)));
  auto more = *params;
  // The sender has one encoding, so this asks for two; a change in their number is refused.
  more.encodings.emplace_back();
  auto half = *params;
  // A factor of 0.5 would enlarge the picture and lies below the limit of 1.0, while 4.0 is
  // allowed.
  half.encodings[0].scale_resolution_down_by = 0.5;
  auto quarter = *params;
  quarter.encodings[0].scale_resolution_down_by = 4.0;
  struct Case {
    rtc::RTCRtpSendParameters params;
    std::string result;
  } cases[] = {
      {more, "Invalid modification error"},
      {half, "scaleResolutionDownBy must be >= 1.0"},
      {quarter, "success"},
  };
  // The order matters: the two refusals come first and the accepted 4.0 last, and that is the
  // value the next read must find.
  for (const auto& c : cases) EXPECT_EQ(error_of(run(sender->set_parameters(c.params))), c.result);
  EXPECT_EQ(run(sender->get_parameters())->encodings[0].scale_resolution_down_by, 4.0)
      << "a refused change leaves the last accepted one";

  auto stream_ids = [&] {
    // Read from the core directly, because the sender handle has no method that returns its stream
    // ids.
    return core(
        [](rtc::RTCPeerConnection& c) { return c.get_transceivers()[0].sender.stream_ids; });
  };
  ASSERT_TRUE(run(sender->set_streams({"x", "y"})));
  EXPECT_EQ(stream_ids(), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(run(sender->set_streams({})));
  // With an empty list the id falls back to the one video_track gives its tracks.
  EXPECT_EQ(stream_ids(), std::vector<std::string>{"video-stream-0"});

  auto original = sender->track();
  auto audio = TrackLocalStaticRtp::make({"a", "s", RtpCodecKind::kAudio});
  EXPECT_EQ(error_of(run(sender->replace_track(audio))),
            "new track must be of the same kind as previous");
  auto other = video_track("other");
  // video_track was called without an SSRC, so the track has no coding until this adds a default
  // one.
  run(other->add_coding({}));
  ASSERT_TRUE(run(sender->replace_track(other)));
  // Only the core's sender has changed: the handle still names the first track, and the new one
  // has not been bound.
  EXPECT_EQ(sender->track(), original);
  EXPECT_FALSE(other->is_bound());

  // The call succeeds but holds nothing. Audio, further down, differs: it yields capabilities
  // whose codec list is empty.
  EXPECT_FALSE(*run(sender->get_capabilities(RtpCodecKind::kUnspecified)));
  auto video = *run(sender->get_capabilities(RtpCodecKind::kVideo));
  ASSERT_TRUE(video);
  ASSERT_EQ(video->codecs.size(), 1u);
  EXPECT_EQ(video->codecs[0].mime_type, "video/H264");
  EXPECT_EQ(video->header_extensions.size(), 1u);
  EXPECT_TRUE((*run(sender->get_capabilities(RtpCodecKind::kAudio)))->codecs.empty());

  EXPECT_FALSE(*run(sender->transport())) << "no mid before the first negotiation";
  auto t = transceiver(0);
  // H.264 is the one video codec in the capabilities above, so a preference for VP9 is refused.
  rtc::media::RTCRtpCodecParameters vp9{
      {"video/VP9", 90000, 0, "", {}}, rtc::rtp::PayloadType(98), ""};
  EXPECT_EQ(error_of(run(t->set_codec_preferences({vp9}))),
            "unsupported codec type by this transceiver");
}

TEST_F(Transceivers, AddTransceiverOperationsAndTheirRefusals) {
  // Without an init, a transceiver made from a kind only receives, and its sender slot stays
  // empty. One made from a track defaults to sendrecv, as the end of this test shows.
  auto recv = run(pc->add_transceiver_from_kind(RtpCodecKind::kVideo, std::nullopt));
  ASSERT_TRUE(recv);
  EXPECT_EQ(*run((*recv)->direction()), D::kRecvonly);
  EXPECT_FALSE(*run((*recv)->sender()));

  rtc::RTCRtpEncodingParameters one{};
  // `from_track` selects which of the two calls gets the init, so one loop covers the refusals of
  // both.
  struct Case {
    std::optional<rtc::RTCRtpTransceiverInit> init;
    bool from_track;
    std::string error;
  } refused[] = {
      {rtc::RTCRtpTransceiverInit{D::kSendrecv, {}, {}}, false, "invalid direction"},
      {rtc::RTCRtpTransceiverInit{D::kInactive, {one}, {}}, false,
       "add_transceiver_from_kind currently only supports recvonly"},
      {rtc::RTCRtpTransceiverInit{D::kRecvonly, {}, {}}, true, "invalid direction"},
      {rtc::RTCRtpTransceiverInit{D::kSendrecv, {{"a", {}, {}, {}}, {"", {}, {}, {}}}, {}}, true,
       "Sender cannot add encoding as rid is empty"},
  };
  for (const auto& c : refused) {
    auto got = c.from_track ? run(pc->add_transceiver_from_track(video_track("t"), c.init))
                            : run(pc->add_transceiver_from_kind(RtpCodecKind::kVideo, c.init));
    EXPECT_EQ(error_of(got), c.error);
  }
  // The one transceiver is the recvonly one added at the start.
  EXPECT_EQ(run(pc->get_transceivers()).size(), 1u) << "a refusal adds nothing";

  // A sending transceiver of a kind gets a local track of its own, named at random.
  auto sendonly = run(pc->add_transceiver_from_kind(
      RtpCodecKind::kVideo, rtc::RTCRtpTransceiverInit{D::kSendonly, {one}, {}}));
  ASSERT_TRUE(sendonly);
  EXPECT_EQ(*run((*sendonly)->direction()), D::kSendonly);
  auto made = **run((*sendonly)->sender());
  // A set drops duplicates, so a size of 3 proves that stream id, track id and label all differ.
  std::set<std::string> names{run(made->track()->stream_id()), run(made->track()->id()),
                              run(made->track()->label())};
  EXPECT_EQ(names.size(), 3u);
  for (const auto& n : names) {
    EXPECT_EQ(n.size(), 16u);
    EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char ch) { return std::isalpha(ch); })) << n;
  }
  // The cast is needed to reach is_bound on the concrete type, which is what the connection
  // creates for such a sender.
  auto& bound = static_cast<TrackLocalStaticRtp&>(*made->track());
  EXPECT_TRUE(bound.is_bound());

  // From a track: sendrecv, and never a reused transceiver.
  auto from_track = run(pc->add_transceiver_from_track(video_track("u"), std::nullopt));
  ASSERT_TRUE(from_track);
  // Transceiver 0 has no sender and add_track could take it, yet the track gets a new index after
  // 0 and 1.
  EXPECT_EQ((*from_track)->id(), 2u);
  EXPECT_EQ(*run((*from_track)->direction()), D::kSendrecv);
}

TEST_F(Transceivers, AClosedConnectionRefusesChangesAndStillAnswersHandles) {
  auto sender = *run(pc->add_track(video_track("v")));
  auto t = transceiver(0);
  // From here on calls that would change the connection are refused, while lookups still answer.
  ASSERT_TRUE(run(pc->close()));
  EXPECT_EQ(error_of(run(pc->add_track(video_track("w")))), "connection closed");
  EXPECT_EQ(error_of(run(pc->remove_track(sender))), "connection closed");
  EXPECT_EQ(error_of(run(pc->add_transceiver_from_track(video_track("x"), std::nullopt))),
            "connection closed");
  EXPECT_EQ(error_of(run(pc->add_transceiver_from_kind(RtpCodecKind::kVideo, std::nullopt))),
            "connection closed");
  // The handles are the very objects given out before the close, not new ones.
  EXPECT_EQ(run(pc->get_transceivers()), std::vector{t});
  EXPECT_EQ(run(pc->get_senders()), std::vector{sender});
  // Empty because no remote track has arrived, not because of the close.
  EXPECT_TRUE(run(pc->get_receivers()).empty());
  // Closing does not stop the transceiver: its direction is as it was.
  EXPECT_EQ(*run(t->direction()), D::kSendrecv);
}

// add_track's stack step and its attachment of the track are two steps: a sender that loses
// its sending direction in between cannot be bound, and the call says so.
TEST_F(Transceivers, AddTrackFailsWhenItsSenderCannotBeBound) {
  auto track = video_track("v");
  // Holding this lock stops add_track in the middle: its core step needs only the connection lock,
  // but attaching the track needs the handle map.
  auto handles = pc->inner()->transceiver_handles->try_lock();
  ASSERT_TRUE(handles);
  auto adding = layer.start(pc->add_track(track));
  layer.step();
  // Proves that the call is really waiting, otherwise the change below would come too late to
  // matter.
  ASSERT_NE(adding.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(
      core([](rtc::RTCPeerConnection& c) { return c.set_direction(0, D::kRecvonly, Instant{}); }));
  // Lets add_track go on. set_sender then finds no sender when it reads the parameters and returns
  // false.
  handles.reset();
  ASSERT_TRUE(layer.step_until_ready(adding));
  EXPECT_EQ(error_of(adding.get()), "RTPSender not existed");
  EXPECT_FALSE(track->is_bound());
  // No queue was made, because the parameters are read before the queue is created.
  EXPECT_EQ(rtcp_queues(), 0u);
  EXPECT_FALSE(*run(transceiver(0)->sender()));
}

}  // namespace
}  // namespace webrtc
