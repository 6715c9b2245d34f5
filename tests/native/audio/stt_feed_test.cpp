// The speech-to-text hand-off and its stand-in service.
#include <gtest/gtest.h>

#include "audio/stt_feed.hpp"

using namespace virel;
using namespace virel::audio;
using namespace std::chrono_literals;

// The bits do not overlap, so one mask can hold both channels: 1 | 2 = 3.
TEST(SttFeed, ChannelBitsAndNames) {
  EXPECT_EQ(channel_bit(Speaker::M), 1);
  EXPECT_EQ(channel_bit(Speaker::K), 2);
  EXPECT_EQ(speaker_text(Speaker::M), "M");
  EXPECT_EQ(speaker_text(Speaker::K), "K");
}

// Nothing reads from rx, so each accepted item keeps its slot. The send after the last free slot
// is refused at once with full.
TEST(SttFeed, QueueRefusesBeyondCapacity) {
  auto [tx, rx] = new_stt_audio_queue();
  for (std::size_t i = 0; i < kSttAudioQueueCapacity; ++i)
    ASSERT_EQ(tx.try_send(SttMuteBoundary{}), runtime::SendResult::sent);
  EXPECT_EQ(tx.try_send(SttMuteBoundary{}), runtime::SendResult::full);
}

TEST(SttFeed, MeetingIdCellIsSetOnce) {
  MeetingIdCell cell;
  EXPECT_TRUE(cell.set("a"));
  EXPECT_FALSE(cell.set("b"));
  EXPECT_EQ(cell.get(), "a");
}

TEST(SttFeed, DroppingThePublisherClosesTheWatch) {
  auto watch = std::make_shared<TransportWatch>();
  {
    TransportPublisher publisher(watch);
    auto copy = publisher;
    // The copy still counts as a publisher, so this reset leaves the watch open. It closes when
    // the block ends and destroys the copy.
    publisher.reset();
    EXPECT_FALSE(watch->publisher_gone());
  }
  EXPECT_TRUE(watch->publisher_gone());
}

TEST(SttFeed, StandInDiscardsAudioAcksWatermarksAndEndsCleanly) {
  auto service = unavailable_stt_service();
  auto [tx, rx] = new_stt_audio_queue();
  SttChannelAttach attach;
  attach.audio = std::move(rx);
  auto task = service->attach_channel(std::move(attach));
  auto [ack_tx, ack_rx] = runtime::oneshot_channel<runtime::Unit>();
  ASSERT_EQ(tx.try_send(SttAudioChunk{std::vector<std::uint8_t>(1600), {}, 0, kSpeechNo}), runtime::SendResult::sent);
  ASSERT_EQ(tx.try_send(SttWatermark{std::move(ack_tx)}), runtime::SendResult::sent);
  auto& clock = *runtime::real_clock();
  EXPECT_EQ(ack_rx.wait_until(clock, clock.now_steady() + 5s), runtime::OneShotState::value);
  { auto gone = std::move(tx); }
  // The block above destroyed the sender, which ends the stream. This wait has no time limit: a
  // task that kept running would hang the test here.
  auto end = task.done.wait();
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value());
  EXPECT_TRUE(end->value().has_value());
}

TEST(SttFeed, StandInTransportReportsNotAcknowledgedAfterBothPipelines) {
  auto service = unavailable_stt_service();
  auto [m_tx, m_rx] = runtime::oneshot_channel<PipelineOutcome>();
  auto [k_tx, k_rx] = runtime::oneshot_channel<PipelineOutcome>();
  SttTransportStart start;
  start.mic_pipeline = std::move(m_rx);
  start.loopback_pipeline = std::move(k_rx);
  auto watch = std::make_shared<TransportWatch>();
  start.transport = TransportPublisher(watch);
  // The future has to be taken before start is moved into the service.
  auto ack = start.transcript_ack.get_future();
  service->start_transport(std::move(start));
  // Neither pipeline has reported yet, so the ack must still be pending.
  EXPECT_EQ(ack.wait_for(50ms), std::future_status::timeout);
  m_tx.send(PipelineOutcome(true));
  k_tx.send(PipelineOutcome(true));
  ASSERT_EQ(ack.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ack.get().has_value());
  // Checked right after the ack without waiting, so the service must release the publisher it was
  // given before it answers.
  EXPECT_TRUE(watch->publisher_gone());
}
