// Server-time stamps from the compositor to encoded packets, driven through
// real outputs: libobs's own x264 plug-in (with B-frames, so packets come
// out reordered), the core's interleaving, and a scripted encoder that drops
// pictures or invents pts; the encoder error callback, and the raw picture
// after an encoder fails.
#include "core_peek.h"
#include "frame_path_support.hpp"

#include <core_harness.h>
#include <gtest/gtest.h>
#include <peers/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kVideoOutput = "frame_path_video_output";
const char *const kAvOutput = "frame_path_av_output";
const char *const kScriptedEncoder = "frame_path_scripted_encoder";
const char *const kPcmEncoder = "frame_path_pcm_encoder";

// ---------------------------------------------------------------- outputs

struct Packet {
	obs_encoder_type type;
	int64_t pts;
	int64_t dts;
	uint64_t server_timestamp;
	// the encoder's pending entries when the packet reached the output
	std::vector<peek_stamp> pending;
};

// What the outputs received; one per test process.
struct Recorder {
	peers::Notifier changes; // guards what follows
	std::vector<Packet> packets;
	int end_of_stream = 0; // null packets: the encoder failed
	obs_encoder_t *watched = nullptr;
	// When set, the end of stream waits until the output's stop thread has
	// taken its callback from this encoder; end_held says it had.
	obs_encoder_t *hold_end_for = nullptr;
	bool end_held = false;

	void reset(obs_encoder_t *encoder)
	{
		auto lock = changes.Lock();
		packets.clear();
		end_of_stream = 0;
		watched = encoder;
		hold_end_for = nullptr;
		end_held = false;
	}

	// The failing encoder's thread hands the end of stream on after it
	// started the output's stop and before it disconnects itself.
	void end_stream()
	{
		obs_encoder_t *hold;
		{
			auto lock = changes.Lock();
			hold = hold_end_for;
		}
		bool held = hold && peers::WaitUntil([&] {
				    return peek_encoder_callbacks(hold) == 0;
			    });
		auto lock = changes.Lock();
		end_of_stream++;
		end_held = held;
		changes.Notify();
	}

	void add(struct encoder_packet *pkt)
	{
		if (!pkt) {
			end_stream();
			return;
		}
		auto lock = changes.Lock();
		Packet p = {pkt->type,
			    pkt->pts,
			    pkt->dts,
			    pkt->server_timestamp,
			    {}};
		// video packets reach a video-only output on the encoding
		// thread right after the core matched them
		if (pkt->type == OBS_ENCODER_VIDEO && watched) {
			peek_stamp buf[256];
			size_t n = peek_encoder_stamps(watched, buf, 256);
			p.pending.assign(buf, buf + std::min(n, (size_t)256));
		}
		packets.push_back(std::move(p));
		changes.Notify();
	}

	std::vector<Packet> of_type(obs_encoder_type type)
	{
		auto lock = changes.Lock();
		std::vector<Packet> out;
		for (const Packet &p : packets)
			if (p.type == type)
				out.push_back(p);
		return out;
	}

	bool wait(const std::function<bool()> &done, int timeout_ms = 20000)
	{
		return changes.WaitUntil(done,
					 std::chrono::milliseconds(timeout_ms));
	}

	size_t count_locked(obs_encoder_type type)
	{
		auto lock = changes.Lock();
		return count(type);
	}

	size_t count(obs_encoder_type type) // under changes.Lock()
	{
		return std::count_if(packets.begin(), packets.end(),
				     [&](const Packet &p) {
					     return p.type == type;
				     });
	}
};

Recorder recorder;

const char *output_name(void *)
{
	return "frame path output";
}
void *output_create(obs_data_t *, obs_output_t *output)
{
	return output;
}
void output_destroy(void *) {}
bool output_start(void *data)
{
	auto *output = static_cast<obs_output_t *>(data);
	if (!obs_output_can_begin_data_capture(output, 0))
		return false;
	if (!obs_output_initialize_encoders(output, 0))
		return false;
	return obs_output_begin_data_capture(output, 0);
}
void output_stop(void *data, uint64_t)
{
	obs_output_end_data_capture(static_cast<obs_output_t *>(data));
}
void output_packet(void *, struct encoder_packet *packet)
{
	recorder.add(packet);
}

// ---------------------------------------------------------------- encoders

// What the scripted encoder does with the picture of pts p, by p % 6.
enum class Script { normal, drop, unknown_pts };
Script script_for(int64_t pts)
{
	switch (pts % 6) {
	case 2:
		return Script::drop;
	case 4:
		return Script::unknown_pts;
	default:
		return Script::normal;
	}
}
const int64_t kUnknownPtsOffset = 1000000;

std::atomic<bool> fail_next_encode{false};
uint8_t packet_bytes[16] = {0, 0, 0, 1, 0x65};

const char *encoder_name(void *)
{
	return "frame path encoder";
}
void *encoder_create(obs_data_t *, obs_encoder_t *encoder)
{
	return encoder;
}
void encoder_destroy(void *) {}

bool scripted_encode(void *, struct encoder_frame *frame,
		     struct encoder_packet *packet, bool *received)
{
	if (fail_next_encode.exchange(false))
		return false;

	*received = false;
	Script s = script_for(frame->pts);
	if (s == Script::drop)
		return true;

	packet->data = packet_bytes;
	packet->size = sizeof(packet_bytes);
	packet->type = OBS_ENCODER_VIDEO;
	packet->dts = frame->pts;
	packet->pts = frame->pts;
	if (s == Script::unknown_pts)
		packet->pts += kUnknownPtsOffset;
	packet->keyframe = frame->pts == 0;
	*received = true;
	return true;
}

std::vector<uint8_t> pcm_buffer;

size_t pcm_frame_size(void *)
{
	return 1024;
}
bool pcm_encode(void *, struct encoder_frame *frame,
		struct encoder_packet *packet, bool *received)
{
	pcm_buffer.assign(frame->data[0], frame->data[0] + frame->linesize[0]);
	packet->data = pcm_buffer.data();
	packet->size = pcm_buffer.size();
	packet->type = OBS_ENCODER_AUDIO;
	packet->pts = frame->pts;
	packet->dts = frame->pts;
	*received = true;
	return true;
}

void register_types()
{
	static bool done = false;
	if (done)
		return;
	done = true;

	ASSERT_TRUE(core_harness_load_module(OBS_X264_MODULE, OBS_X264_DATA));

	struct obs_output_info out = {};
	out.id = kVideoOutput;
	out.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	out.get_name = output_name;
	out.create = output_create;
	out.destroy = output_destroy;
	out.start = output_start;
	out.stop = output_stop;
	out.encoded_packet = output_packet;
	obs_register_output(&out);
	out.id = kAvOutput;
	out.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED;
	obs_register_output(&out);

	auto add = [](const char *id, obs_encoder_type type, const char *codec,
		      bool (*encode)(void *, encoder_frame *, encoder_packet *,
				     bool *),
		      size_t (*frame_size)(void *)) {
		struct obs_encoder_info info = {};
		info.id = id;
		info.type = type;
		info.codec = codec;
		info.get_name = encoder_name;
		info.create = encoder_create;
		info.destroy = encoder_destroy;
		info.encode = encode;
		info.get_frame_size = frame_size;
		obs_register_encoder(&info);
	};
	add(kScriptedEncoder, OBS_ENCODER_VIDEO, "h264", scripted_encode,
	    nullptr);
	add(kPcmEncoder, OBS_ENCODER_AUDIO, "pcm", pcm_encode, pcm_frame_size);
}

// ---------------------------------------------------------- raw frames

// Every raw frame of the core's video output in delivery order: an encoder
// connected to the same output takes the same frames in the same order.
struct RawFrames {
	struct Frame {
		uint64_t timestamp;
		uint64_t server_timestamp;
	};
	std::mutex mutex;
	std::vector<Frame> frames;

	static void callback(void *param, struct video_data *frame)
	{
		auto *self = static_cast<RawFrames *>(param);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->frames.push_back(
			{frame->timestamp, frame->server_timestamp});
	}

	// The stamp of the picture an encoder took as `pts` when its first
	// picture was the frame with core time `start_ts`; 0 if unknown.
	uint64_t stamp_for(uint64_t start_ts, int64_t pts)
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (size_t i = 0; i < frames.size(); i++) {
			if (frames[i].timestamp != start_ts)
				continue;
			if (pts < 0 || i + (size_t)pts >= frames.size())
				return 0;
			return frames[i + (size_t)pts].server_timestamp;
		}
		return 0;
	}
};

// ---------------------------------------------------------- fixture

class EncoderStamps : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(register_types());
		// far from the monotonic clock, so that stamps are the server's
		obs_set_server_time_ms(kServerBase);
		obs_add_raw_video_callback(nullptr, RawFrames::callback, &raw);
	}

	void TearDown() override
	{
		if (output) {
			obs_output_stop(output);
			wait_encoder_idle();
			obs_output_release(output);
		}
		for (obs_encoder_t *e : encoders)
			obs_encoder_release(e);
		obs_remove_raw_video_callback(RawFrames::callback, &raw);
		recorder.reset(nullptr);
	}

	obs_encoder_t *video_encoder(const char *id, obs_data_t *settings)
	{
		obs_encoder_t *e = obs_video_encoder_create(id, "stamped",
							    settings, nullptr);
		EXPECT_NE(e, nullptr);
		obs_encoder_set_video(e, obs_get_video());
		encoders.push_back(e);
		return e;
	}

	obs_data_t *x264_settings()
	{
		obs_data_t *s = obs_data_create();
		obs_data_set_int(s, "bf", 2);
		obs_data_set_string(s, "rate_control", "CRF");
		obs_data_set_int(s, "crf", 30);
		// fixed B-frames and a short lookahead keep the delay small
		obs_data_set_string(s, "x264opts",
				    "b-adapt=0 rc-lookahead=4 threads=2");
		return s;
	}

	void start(const char *output_id, obs_encoder_t *video,
		   obs_encoder_t *audio = nullptr)
	{
		if (!output)
			output = obs_output_create(output_id, "stamps", nullptr,
						   nullptr);
		ASSERT_NE(output, nullptr);
		obs_output_set_video_encoder(output, video);
		if (audio)
			obs_output_set_audio_encoder(output, audio, 0);
		watched = video;
		recorder.reset(audio ? nullptr : video);
		ASSERT_TRUE(obs_output_start(output));
	}

	void wait_encoder_idle()
	{
		peers::WaitUntil(
			[&] {
				return !watched || !obs_encoder_active(watched);
			},
			std::chrono::seconds(5));
	}

	bool wait_video(size_t count)
	{
		return recorder.wait([&] {
			return recorder.count(OBS_ENCODER_VIDEO) >= count;
		});
	}

	// Every video packet must carry its own picture's stamp; `pts_offset`
	// undoes an interleaving output's shift.
	void expect_own_stamps(const std::vector<Packet> &packets,
			       int64_t pts_offset = 0)
	{
		uint64_t start_ts = peek_encoder_start_ts(watched);
		ASSERT_NE(start_ts, 0u);
		for (const Packet &p : packets) {
			uint64_t expected =
				raw.stamp_for(start_ts, p.pts + pts_offset);
			ASSERT_NE(expected, 0u) << "pts " << p.pts;
			EXPECT_EQ(p.server_timestamp, expected)
				<< "pts " << p.pts;
		}
	}

	static bool reordered(const std::vector<Packet> &packets)
	{
		for (size_t i = 1; i < packets.size(); i++)
			if (packets[i].pts < packets[i - 1].pts)
				return true;
		return false;
	}

	static constexpr uint64_t kServerBase = 7000000000000ull;

	RawFrames raw;
	obs_output_t *output = nullptr;
	obs_encoder_t *watched = nullptr;
	std::vector<obs_encoder_t *> encoders;
};

} // namespace

TEST_F(EncoderStamps, X264PacketsCarryTheirPicturesStampAcrossRestart)
{
	obs_data_t *settings = x264_settings();
	obs_encoder_t *x264 = video_encoder("obs_x264", settings);
	obs_data_release(settings);
	ASSERT_NO_FATAL_FAILURE(start(kVideoOutput, x264));

	ASSERT_TRUE(wait_video(40));
	std::vector<Packet> run1 = recorder.of_type(OBS_ENCODER_VIDEO);
	ASSERT_TRUE(reordered(run1)) << "x264 should reorder with B-frames";
	expect_own_stamps(run1);
	for (const Packet &p : run1)
		for (const peek_stamp &e : p.pending)
			ASSERT_GE(e.pts, p.dts)
				<< "entry left below the dts of packet "
				<< p.pts;

	// pictures still inside x264 at stop keep their entries ...
	obs_output_stop(output);
	wait_encoder_idle();
	ASSERT_FALSE(obs_encoder_active(x264));
	peek_stamp left[256];
	size_t num_left = peek_encoder_stamps(x264, left, 256);
	ASSERT_GT(num_left, 0u) << "x264 holds pictures back";
	int64_t max_left = 0;
	for (size_t i = 0; i < num_left; i++)
		max_left = std::max(max_left, left[i].pts);

	// ... until the next start, whose pictures count from pts 0 again: a
	// stale entry would hand its old stamp to the new picture of that pts
	ASSERT_NO_FATAL_FAILURE(start(kVideoOutput, x264));
	peek_stamp now[256];
	size_t num_now = peek_encoder_stamps(x264, now, 256);
	for (size_t i = 0; i < num_now; i++)
		for (size_t j = 0; j < num_left; j++)
			EXPECT_FALSE(now[i].pts == left[j].pts &&
				     now[i].server_timestamp ==
					     left[j].server_timestamp)
				<< "entry of pts " << left[j].pts
				<< " survived";

	ASSERT_TRUE(recorder.wait([&] {
		for (const Packet &p : recorder.packets)
			if (p.pts > max_left + 2)
				return true;
		return false;
	}));
	std::vector<Packet> run2 = recorder.of_type(OBS_ENCODER_VIDEO);
	expect_own_stamps(run2);
}

TEST_F(EncoderStamps, InterleavedVideoKeepsStampsAndAudioCarriesZero)
{
	obs_data_t *settings = x264_settings();
	obs_encoder_t *x264 = video_encoder("obs_x264", settings);
	obs_data_release(settings);
	obs_encoder_t *pcm = obs_audio_encoder_create(kPcmEncoder, "pcm",
						      nullptr, 0, nullptr);
	ASSERT_NE(pcm, nullptr);
	obs_encoder_set_audio(pcm, obs_get_audio());
	encoders.push_back(pcm);
	ASSERT_NO_FATAL_FAILURE(start(kAvOutput, x264, pcm));

	ASSERT_TRUE(recorder.wait([&] {
		return recorder.count(OBS_ENCODER_VIDEO) >= 30 &&
		       recorder.count(OBS_ENCODER_AUDIO) >= 30;
	}));
	std::vector<Packet> audio = recorder.of_type(OBS_ENCODER_AUDIO);
	for (const Packet &p : audio)
		EXPECT_EQ(p.server_timestamp, 0u) << "audio pts " << p.pts;

	std::vector<Packet> video = recorder.of_type(OBS_ENCODER_VIDEO);
	EXPECT_TRUE(reordered(video));
	expect_own_stamps(video, peek_output_video_offset(output));
}

TEST_F(EncoderStamps, DroppedAndUnknownPicturesNeitherStampNorLinger)
{
	obs_encoder_t *enc = video_encoder(kScriptedEncoder, nullptr);
	ASSERT_NO_FATAL_FAILURE(start(kVideoOutput, enc));
	ASSERT_TRUE(wait_video(30));

	uint64_t start_ts = peek_encoder_start_ts(enc);
	for (const Packet &p : recorder.of_type(OBS_ENCODER_VIDEO)) {
		SCOPED_TRACE("packet pts " + std::to_string(p.pts) + " dts " +
			     std::to_string(p.dts));
		// a packet with a pts that was never recorded: no stamp, and
		// its own picture's entry stays (until a later dts passes it)
		if (p.pts >= kUnknownPtsOffset) {
			EXPECT_EQ(p.server_timestamp, 0u);
			ASSERT_EQ(p.pending.size(), 1u);
			EXPECT_EQ(p.pending[0].pts, p.dts);
			continue;
		}
		EXPECT_NE(script_for(p.pts), Script::drop);
		EXPECT_EQ(p.server_timestamp, raw.stamp_for(start_ts, p.pts));
		// the dropped picture before it and the unknown one are gone
		EXPECT_TRUE(p.pending.empty());
	}
}

TEST_F(EncoderStamps, ErrorCallbackFiresOnceWhenSetAfterInitialization)
{
	struct Call {
		void *param;
		std::string name;
		int code;
	};
	static std::mutex calls_mutex;
	static std::vector<Call> calls;
	auto on_error = [](void *param, const char *name, int code) {
		std::lock_guard<std::mutex> lock(calls_mutex);
		calls.push_back({param, name ? name : "", code});
	};

	struct Case {
		bool set_before_start; // starting initializes, which clears it
		size_t calls;
	};
	for (const Case c : {Case{true, 0}, Case{false, 1}}) {
		SCOPED_TRACE(c.set_before_start ? "set before start"
						: "set after start");
		calls.clear();
		int tag = 0;
		obs_encoder_t *enc = video_encoder(kScriptedEncoder, nullptr);
		if (c.set_before_start)
			obs_encoder_set_err_callback(enc, on_error, &tag);
		ASSERT_NO_FATAL_FAILURE(start(kVideoOutput, enc));
		EXPECT_EQ(peek_encoder_has_err_callback(enc), false);
		if (!c.set_before_start)
			obs_encoder_set_err_callback(enc, on_error, &tag);
		ASSERT_TRUE(wait_video(3));

		fail_next_encode = true;
		ASSERT_TRUE(recorder.wait(
			[] { return recorder.end_of_stream > 0; }));
		wait_encoder_idle();
		// a few more frames: a stopped encoder must not report again
		ASSERT_TRUE(core_harness_wait_frames(5, 5000));

		std::lock_guard<std::mutex> lock(calls_mutex);
		ASSERT_EQ(calls.size(), c.calls);
		if (c.calls) {
			EXPECT_EQ(calls[0].param, &tag);
			EXPECT_EQ(calls[0].name, "stamped");
			EXPECT_EQ(calls[0].code, -1);
		}
		obs_output_stop(output);
		obs_output_release(output);
		output = nullptr;
	}
}

// A failing encoder is disconnected from the picture twice at once: by
// itself, and by its output's stop thread. Holding the end of stream until
// the stop thread has taken the encoder's callback makes that thread go
// first every time. The raw-video callbacks (the harness's, the fixture's)
// must still get frames after each failure: with two of them, a count of
// raw-video users lowered twice per failure reaches zero at the second.
TEST_F(EncoderStamps, RawFramesGoOnAfterFailuresWhoseOutputStoppedFirst)
{
	for (int failure = 1; failure <= 2; failure++) {
		SCOPED_TRACE("failure " + std::to_string(failure));
		obs_encoder_t *enc = video_encoder(kScriptedEncoder, nullptr);
		ASSERT_NO_FATAL_FAILURE(start(kVideoOutput, enc));
		{
			auto lock = recorder.changes.Lock();
			recorder.hold_end_for = enc;
		}
		ASSERT_TRUE(wait_video(3));

		fail_next_encode = true;
		ASSERT_TRUE(recorder.wait(
			[] { return recorder.end_of_stream > 0; }));
		{
			auto lock = recorder.changes.Lock();
			ASSERT_TRUE(recorder.end_held)
				<< "the output's stop thread kept the "
				   "encoder's callback";
		}
		wait_encoder_idle();
		ASSERT_FALSE(obs_encoder_active(enc));
		ASSERT_TRUE(core_harness_wait_frames(5, 5000));

		obs_output_stop(output);
		obs_output_release(output);
		output = nullptr;
	}
}

TEST_F(EncoderStamps, ReleasingAnActiveEncoderClearsItsErrorCallback)
{
	int tag = 0;
	obs_encoder_t *enc = video_encoder(kScriptedEncoder, nullptr);
	ASSERT_NO_FATAL_FAILURE(start(kVideoOutput, enc));
	obs_encoder_set_err_callback(
		enc, [](void *, const char *, int) {}, &tag);
	ASSERT_TRUE(peek_encoder_has_err_callback(enc));

	// the output still uses it: destruction waits for the output's stop,
	// but the callback is gone at once
	encoders.clear();
	obs_encoder_release(enc);
	EXPECT_FALSE(peek_encoder_has_err_callback(enc));
	ASSERT_TRUE(wait_video(recorder.count_locked(OBS_ENCODER_VIDEO) + 2));

	// stopping the output destroys the encoder
	watched = nullptr;
	recorder.reset(nullptr);
	obs_output_stop(output);
}
