// The capture's side of speech-to-text: the transport selection (which meeting the capture
// transcribes, waiting up to 45 s for the bind of a pending start) and each channel's attach task
// (buffering the channel's audio until the transport is published, then running the session).
#pragma once
#include <functional>
#include <memory>

#include "audio/stt_feed.hpp"
#include "runtime/clock.hpp"
#include "stt/session.hpp"

namespace virel::stt {

// The only transport ever published: the backend's relay socket.
class RelayTransport final : public audio::SttTransport {};

inline constexpr auto kBindWait = std::chrono::seconds(45);

// Resolves the meeting id (at once, or by the bind wait), publishes the relay transport, joins the
// pipeline tasks and resolves the capture's transcript acknowledgement. Blocks; runs as a task.
void select_stt_transport(audio::SttTransportStart start, runtime::Clock& clock);

// Waits for the transport while buffering the channel's audio, then runs the channel's session.
// `services` is completed by the caller except for what the attach inputs give.
Status attach_stt_transport(audio::SttChannelAttach attach, SessionServices services,
                            std::shared_ptr<runtime::Waker> waker, std::shared_ptr<std::atomic<bool>> cancel);

// Builds the session services of a channel (journal, events, reconnecting notice, time base).
using ServicesFactory = std::function<SessionServices(const audio::SttChannelAttach&)>;
SessionServices program_session_services(const audio::SttChannelAttach& attach);

// The program's speech-to-text service (the capture calls it for every capture and channel).
std::shared_ptr<audio::SttService> relay_stt_service(ServicesFactory factory = program_session_services,
                                                     std::shared_ptr<runtime::Clock> clock = runtime::real_clock());

}  // namespace virel::stt
