// Output statistics, the SEI supplier, service host addresses and the codec
// query, on output, service and encoder types registered with the running
// core the way a front end's plug-in registers them.
#include "log_capture.hpp"
#include "queries_peek.h"

#include <obs.h>

#include <gtest/gtest.h>
#include <peers/wait.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <thread>

namespace {

// Keeps the core's handle so that start and stop can reach the output from the data pointer the
// core passes back.
struct StatsOutput {
	obs_output_t *output;
};

const char *output_name(void *)
{
	return "statistics output";
}
void *output_create(obs_data_t *, obs_output_t *output)
{
	return new StatsOutput{output};
}
void output_destroy(void *data)
{
	delete static_cast<StatsOutput *>(data);
}
// Refuses the start unless capture may begin and the encoders initialise; only then does it begin
// capture.
bool output_start(void *data)
{
	obs_output_t *output = static_cast<StatsOutput *>(data)->output;
	if (!obs_output_can_begin_data_capture(output, 0) ||
	    !obs_output_initialize_encoders(output, 0))
		return false;
	return obs_output_begin_data_capture(output, 0);
}
void output_stop(void *data, uint64_t)
{
	obs_output_end_data_capture(static_cast<StatsOutput *>(data)->output);
}
void output_packet(void *, struct encoder_packet *) {}

// Fixed, distinct values, so each getter's result shows which slot it read.
int cache_frames(void *)
{
	return 7;
}
int encode_frames(void *)
{
	return 11;
}
uint64_t video_bytes(void *)
{
	return 1000;
}
uint64_t audio_bytes(void *)
{
	return 2000;
}
uint64_t total_bytes(void *)
{
	return 3000;
}

// Builds an encoded video output description. with_slots decides whether the four statistics slots
// are filled; the total-bytes slot is filled either way.
obs_output_info stats_output_info(const char *id, bool with_slots)
{
	obs_output_info info = {};
	info.id = id;
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.get_name = output_name;
	info.create = output_create;
	info.destroy = output_destroy;
	info.start = output_start;
	info.stop = output_stop;
	info.encoded_packet = output_packet;
	info.get_total_bytes = total_bytes;
	// Codec names this output takes, separated by semicolons.
	info.encoded_video_codecs = "hevc;h264";
	if (with_slots) {
		info.get_total_cache_frames = cache_frames;
		info.get_total_encode_frames = encode_frames;
		info.get_total_encode_video_bytes = video_bytes;
		info.get_total_encode_audio_bytes = audio_bytes;
	}
	return info;
}

// A video encoder that hands out a tiny packet for every picture.
const char *encoder_name(void *)
{
	return "scripted encoder";
}
void *encoder_create(obs_data_t *, obs_encoder_t *)
{
	return new int(0);
}
void encoder_destroy(void *data)
{
	delete static_cast<int *>(data);
}
// Every call hands out the same static payload as a keyframe whose pts and dts copy the frame's,
// and reports that a packet was received.
bool encoder_encode(void *, struct encoder_frame *frame,
		    struct encoder_packet *packet, bool *received)
{
	static uint8_t payload[] = {0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x10};
	packet->data = payload;
	packet->size = sizeof(payload);
	packet->pts = packet->dts = frame->pts;
	packet->keyframe = true;
	packet->type = OBS_ENCODER_VIDEO;
	*received = true;
	return true;
}

void register_encoder(const char *id, const char *codec)
{
	obs_encoder_info info = {};
	info.id = id;
	info.type = OBS_ENCODER_VIDEO;
	info.codec = codec;
	info.get_name = encoder_name;
	info.create = encoder_create;
	info.destroy = encoder_destroy;
	info.encode = encoder_encode;
	obs_register_encoder(&info);
}

// Walks the registered output ids by index until the enumeration returns false, comparing each one
// with id.
bool output_type_registered(const std::string &id)
{
	const char *type;
	for (size_t i = 0; obs_enum_output_types(i, &type); i++)
		if (id == type)
			return true;
	return false;
}

class OutputStats : public ::testing::Test {
      protected:
	// Runs once before the suite's tests: three output types that differ only in which statistics
	// slots the core sees, and the HEVC encoder the delay test uses.
	static void SetUpTestSuite()
	{
		obs_output_info full = stats_output_info("stats_full", true);
		obs_register_output(&full);
		obs_output_info none =
			stats_output_info("stats_without_slots", false);
		obs_register_output(&none);
		// a description that ends before the new slots (an older
		// plug-in's): the core zero-fills the rest
		obs_output_info older =
			stats_output_info("stats_older_description", true);
		// The size given ends where the first statistics slot begins, so the four slots filled by
		// with_slots lie past the described size and must read as absent.
		obs_register_output_s(&older, offsetof(obs_output_info,
						       get_total_cache_frames));
		register_encoder("scripted_hevc", "HEVC");
	}
};

TEST_F(OutputStats, GettersReadTheSlotsOrZero)
{
	struct Case {
		const char *id;
		int cache, encode;
		uint64_t video, audio;
	};
	// Only the full description reports its slot values (7, 11, 1000, 2000); an empty slot and a
	// truncated description both read 0.
	const Case cases[] = {
		{"stats_full", 7, 11, 1000, 2000},
		{"stats_without_slots", 0, 0, 0, 0},
		{"stats_older_description", 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.id);
		obs_output_t *out =
			obs_output_create(c.id, c.id, nullptr, nullptr);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(obs_output_get_total_cache_frames(out), c.cache);
		EXPECT_EQ(obs_output_get_total_encode_frames(out), c.encode);
		EXPECT_EQ(obs_output_get_total_encode_video_bytes(out),
			  c.video);
		EXPECT_EQ(obs_output_get_total_encode_audio_bytes(out),
			  c.audio);
		obs_output_release(out);
	}
}

TEST_F(OutputStats, NullOutputReadsZeroAndSaysSo)
{
	// The capture lives only for this test; each getter given null must return 0 and log a debug
	// line naming itself.
	LogCapture log;
	EXPECT_EQ(obs_output_get_total_cache_frames(nullptr), 0);
	EXPECT_EQ(obs_output_get_total_encode_frames(nullptr), 0);
	EXPECT_EQ(obs_output_get_total_encode_video_bytes(nullptr), 0u);
	EXPECT_EQ(obs_output_get_total_encode_audio_bytes(nullptr), 0u);
	for (const char *fn : {"obs_output_get_total_cache_frames",
			       "obs_output_get_total_encode_frames",
			       "obs_output_get_total_encode_video_bytes",
			       "obs_output_get_total_encode_audio_bytes"})
		EXPECT_TRUE(
			log.has(LOG_DEBUG,
				std::string(fn) + ": Null 'output' parameter"))
			<< fn;
}

// Expected error text, e.g. for an output description claiming sizeof(out) + 8 bytes with
// sizeof(out) as the supported size.
std::string too_large(const char *type, size_t size, size_t supported)
{
	return std::string("Tried to register ") + type + " with size " +
	       std::to_string(size) +
	       " which is more than libobs currently supports (" +
	       std::to_string(supported) + ")";
}

TEST_F(OutputStats, DescriptionsLargerThanTheCoreKnowsAreRefused)
{
	LogCapture log;
	obs_output_info out = stats_output_info("stats_too_large", true);
	// Claims 8 bytes more than the core's struct: the core must log the error and skip this type,
	// while types registered earlier stay.
	obs_register_output_s(&out, sizeof(out) + 8);
	EXPECT_TRUE(
		log.has(LOG_ERROR, too_large("obs_output_info", sizeof(out) + 8,
					     sizeof(out))));
	EXPECT_FALSE(output_type_registered("stats_too_large"));
	EXPECT_TRUE(output_type_registered("stats_full"));

	obs_service_info svc = {};
	svc.id = "service_too_large";
	svc.get_name = output_name;
	svc.create = [](obs_data_t *, obs_service_t *) -> void * {
		return nullptr;
	};
	svc.destroy = [](void *) {};
	obs_register_service_s(&svc, sizeof(svc) + 4);
	EXPECT_TRUE(
		log.has(LOG_ERROR, too_large("obs_service_info",
					     sizeof(svc) + 4, sizeof(svc))));
}

// While a delayed output waits for its delay to pass, the byte counts
// belong to no running stream yet.
TEST_F(OutputStats, ByteCountsReadZeroUntilADelayedOutputCaptures)
{
	obs_encoder_t *enc = obs_video_encoder_create(
		"scripted_hevc", "delay encoder", nullptr, nullptr);
	ASSERT_NE(enc, nullptr);
	obs_encoder_set_video(enc, obs_get_video());
	obs_output_t *out =
		obs_output_create("stats_full", "delayed", nullptr, nullptr);
	obs_output_set_video_encoder(out, enc);
	// Two-second delay with no flags: start returns while the output still waits, and capture
	// begins only once the delay has passed.
	obs_output_set_delay(out, 2, 0);

	// Bumped by the start and stop signal handlers and read by the waits below.
	std::atomic<int> started{0}, stopped{0};
	signal_handler_t *sh = obs_output_get_signal_handler(out);
	auto count = [](void *p, calldata_t *) {
		++*static_cast<std::atomic<int> *>(p);
	};
	signal_handler_connect(sh, "start", count, &started);
	signal_handler_connect(sh, "stop", count, &stopped);

	// The zero checks only mean something if they ran before the 2 s delay ran out; the ASSERT_LT
	// below fails the test otherwise.
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_TRUE(obs_output_start(out));
	ASSERT_TRUE(peek_output_delay_waiting(out));
	EXPECT_EQ(obs_output_get_total_encode_video_bytes(out), 0u);
	EXPECT_EQ(obs_output_get_total_encode_audio_bytes(out), 0u);
	EXPECT_EQ(obs_output_get_total_bytes(out), 0u)
		<< "upstream's count, same rule";
	// frame counts are not held back
	EXPECT_EQ(obs_output_get_total_cache_frames(out), 7);
	EXPECT_EQ(obs_output_get_total_encode_frames(out), 11);
	ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2))
		<< "the checks above must run inside the delay";

	// Polls for up to 10 s; if the delayed start never comes, the assert after it fails.
	peers::WaitUntil([&] { return started != 0; },
			 std::chrono::seconds(10));
	ASSERT_EQ(started, 1) << "the delayed start never came";
	EXPECT_FALSE(peek_output_delay_waiting(out));
	// Once capture has begun, the byte getters pass the slot values through.
	EXPECT_EQ(obs_output_get_total_encode_video_bytes(out), 1000u);
	EXPECT_EQ(obs_output_get_total_encode_audio_bytes(out), 2000u);

	// Waits up to 5 s for the stop signal before the output and encoder are released.
	obs_output_force_stop(out);
	peers::WaitUntil([&] { return stopped != 0; }, std::chrono::seconds(5));
	EXPECT_GE(stopped, 1);
	obs_output_release(out);
	obs_encoder_release(enc);
}

// ---------------------------------------------------------------------------
// the SEI supplier

struct SeiCall {
	// Each field records one thing from the latest call; size_on_entry starts at -1 so a call that
	// found 0 can be told apart from no call.
	int calls = 0;
	void *param = nullptr;
	int a[4] = {};
	int size_on_entry = -1;
	int size_to_report = 0;
};

// Stores what it was given, then writes the scripted size back through out_size.
void sei_supplier(void *param, int a1, int a2, int a3, int a4, int *out_size)
{
	SeiCall *s = static_cast<SeiCall *>(param);
	s->calls++;
	s->param = param;
	s->a[0] = a1;
	s->a[1] = a2;
	s->a[2] = a3;
	s->a[3] = a4;
	s->size_on_entry = *out_size;
	*out_size = s->size_to_report;
}

TEST_F(OutputStats, SeiDataFollowsWhatTheSupplierReports)
{
	obs_output_t *out =
		obs_output_create("stats_full", "sei", nullptr, nullptr);
	// Without a supplier the call fails and leaves size as it was.
	int size = 1234;
	EXPECT_FALSE(obs_output_get_sei_data(out, 1, 2, 3, 4, &size))
		<< "no supplier";
	EXPECT_EQ(size, 1234) << "left alone without a supplier";

	struct Case {
		int reported;
		bool result;
	};
	// The result is true only for a positive reported size (10 and 1) and false for 0 and -5,
	// while size takes the reported value in every case.
	for (Case c :
	     {Case{10, true}, Case{1, true}, Case{0, false}, Case{-5, false}}) {
		SeiCall s;
		s.size_to_report = c.reported;
		obs_output_set_sei_callback(out, sei_supplier, &s);
		size = 99;
		// A negative value and INT_MAX among the arguments show that each passes through
		// unchanged.
		EXPECT_EQ(obs_output_get_sei_data(out, 5, -6, 7, 0x7fffffff,
						  &size),
			  c.result)
			<< c.reported;
		EXPECT_EQ(size, c.reported);
		EXPECT_EQ(s.calls, 1);
		EXPECT_EQ(s.param, &s);
		EXPECT_EQ(s.size_on_entry, 0)
			<< "the size starts at 0 for the supplier";
		EXPECT_EQ(s.a[0], 5);
		EXPECT_EQ(s.a[1], -6);
		EXPECT_EQ(s.a[2], 7);
		EXPECT_EQ(s.a[3], 0x7fffffff);
	}

	// Clearing the supplier brings back the no-supplier behaviour: false, size untouched.
	obs_output_set_sei_callback(out, nullptr, nullptr);
	size = 42;
	EXPECT_FALSE(obs_output_get_sei_data(out, 0, 0, 0, 0, &size));
	EXPECT_EQ(size, 42);

	// Both calls take a null output: the set does nothing and the get returns false.
	obs_output_set_sei_callback(nullptr, sei_supplier, nullptr); // ignored
	EXPECT_FALSE(obs_output_get_sei_data(nullptr, 0, 0, 0, 0, &size));
	obs_output_release(out);
}

// obs_output_set_sei_callback is a barrier: once it returns, the replaced
// supplier is not running and never runs again.
TEST_F(OutputStats, ReplacedSeiSupplierIsNeverCalledAfterwards)
{
	obs_output_t *out =
		obs_output_create("stats_full", "sei race", nullptr, nullptr);
	struct Supplier {
		std::atomic<bool> retired{false};
		std::atomic<int> late_calls{0};
	};
	Supplier first, second;
	// Counts calls that begin after their supplier was marked retired; the 50 µs sleep keeps each
	// call running long enough for the swap to fall in the middle of one.
	auto supply = [](void *p, int, int, int, int, int *size) {
		Supplier *s = static_cast<Supplier *>(p);
		if (s->retired)
			s->late_calls++;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
		*size = 4;
	};

	obs_output_set_sei_callback(out, supply, &first);
	std::atomic<bool> stop{false};
	// Calls get_sei_data in a tight loop until stopped, so calls overlap the swap below.
	std::thread reader([&] {
		int size;
		while (!stop)
			obs_output_get_sei_data(out, 0, 0, 0, 0, &size);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// Swap first, then retire: any call on first that starts after set_sei_callback returns counts
	// as late, and the test expects none.
	obs_output_set_sei_callback(out, supply, &second);
	first.retired = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	stop = true;
	reader.join();
	EXPECT_EQ(first.late_calls, 0);
	obs_output_release(out);
}

// ---------------------------------------------------------------------------
// services

uint32_t host_ip(void *)
{
	// Distinct non-zero values, so a zero result can only mean the slot was empty or the service
	// null.
	return 0x7f000001;
}
uint32_t current_host_ip(void *)
{
	return 0x0a000002;
}

TEST(ServiceHostAddress, GettersReadTheSlotsOrZero)
{
	obs_service_info info = {};
	info.id = "hostip_service";
	info.get_name = output_name;
	info.create = [](obs_data_t *, obs_service_t *) -> void * {
		return new int(1);
	};
	info.destroy = [](void *d) { delete static_cast<int *>(d); };
	info.get_hostip = host_ip;
	info.get_current_hostip = current_host_ip;
	obs_register_service(&info);
	// Same callbacks under a new id, with both host slots empty, so its getters must fall back to
	// 0.
	info.id = "plain_service";
	info.get_hostip = nullptr;
	info.get_current_hostip = nullptr;
	obs_register_service(&info);

	obs_service_t *with =
		obs_service_create("hostip_service", "a", nullptr, nullptr);
	obs_service_t *without =
		obs_service_create("plain_service", "b", nullptr, nullptr);
	ASSERT_NE(with, nullptr);
	ASSERT_NE(without, nullptr);
	EXPECT_EQ(obs_service_get_hostip(with), 0x7f000001u);
	EXPECT_EQ(obs_service_get_current_hostip(with), 0x0a000002u);
	EXPECT_EQ(obs_service_get_hostip(without), 0u);
	EXPECT_EQ(obs_service_get_current_hostip(without), 0u);

	// Capture starts only here, so only the null calls' debug lines are looked for.
	LogCapture log;
	EXPECT_EQ(obs_service_get_hostip(nullptr), 0u);
	EXPECT_EQ(obs_service_get_current_hostip(nullptr), 0u);
	EXPECT_TRUE(log.has(
		LOG_DEBUG, "obs_service_get_hostip: Null 'service' parameter"));
	EXPECT_TRUE(log.has(
		LOG_DEBUG,
		"obs_service_get_current_hostip: Null 'service' parameter"));
	obs_service_release(with);
	obs_service_release(without);
}

// ---------------------------------------------------------------------------

TEST(EncoderCodec, H265WhateverTheCase)
{
	struct Case {
		const char *codec;
		bool h265;
	};
	// Any letter case of hevc or h265 counts; hevc_nvenc, hev, other codecs and the empty string
	// do not.
	const Case cases[] = {{"HEVC", true},        {"hevc", true},
			      {"HeVc", true},        {"h265", true},
			      {"H265", true},        {"h264", false},
			      {"hevc_nvenc", false}, {"av1", false},
			      {"", false},           {"hev", false}};
	for (const Case &c : cases) {
		// the core keeps the id pointer of a registered type
		static std::list<std::string> ids;
		// A std::list keeps each string at a fixed address as more are added, and being static it
		// keeps them after the test; each codec gets its own id, e.g. codec_HeVc, or codec_ for
		// the empty codec.
		const std::string &id =
			ids.emplace_back(std::string("codec_") + c.codec);
		register_encoder(id.c_str(), c.codec);
		obs_encoder_t *enc = obs_video_encoder_create(
			id.c_str(), id.c_str(), nullptr, nullptr);
		ASSERT_NE(enc, nullptr) << c.codec;
		EXPECT_EQ(obs_get_is_h265(enc), c.h265) << c.codec;
		obs_encoder_release(enc);
	}
	// A null encoder reads as not H265.
	EXPECT_FALSE(obs_get_is_h265(nullptr));
}

TEST(CoreVideo, IsTheRunningCoresVideoState)
{
	EXPECT_TRUE(peek_core_video_is_current());
	// Repeated calls return the same value.
	EXPECT_EQ(obs_core_get_video(), obs_core_get_video());
}

} // namespace
