// Water-mask and privacy overlays, read back from raw-video outputs of the
// main mix (1280x720) and of extra mixes (640x360, and 1280x720 in I444),
// and from the main texture that the preview shows.
#include "core_log.hpp"
#include "core_test_environment.hpp"

#include <graphics/vec4.h>
#include <media-io/video-io.h>
#include <obs.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <gtest/gtest.h>
#include <peers/files.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Used both as the programme colour and as the colour expected wherever no overlay covers the
// canvas.
const uint32_t kProgramme = 0x0000ff; // blue, as 0xRRGGBB

// Quadrant colours (0xRRGGBBAA) of the two pictures.
const uint32_t kMaskTL = 0xff0000ff, kMaskTR = 0x00ff00ff, kMaskBL = 0xffffffff,
	       kMaskBR = 0x00000000; // transparent
const uint32_t kPrivTL = 0xffff00ff, kPrivTR = 0xff00ffff, kPrivBL = 0x00ffffff,
	       kPrivBR = 0x808080ff;

// --------------------------------------------------------------------------
// Pictures on disk

void put32(std::string &s, uint32_t v)
{
	// Most significant byte first, the byte order PNG uses for lengths, sizes and CRCs; colours
	// written this way land in R, G, B, A order.
	for (int shift = 24; shift >= 0; shift -= 8)
		s.push_back((char)(v >> shift));
}

// Appends one PNG chunk: data length, then type and data, then the CRC computed over type and data
// together.
void chunk(std::string &png, const char *type, const std::string &data)
{
	put32(png, (uint32_t)data.size());
	std::string body = std::string(type, 4) + data;
	png += body;
	put32(png, (uint32_t)crc32(0, (const Bytef *)body.data(),
				   (uInt)body.size()));
}

// An RGBA PNG of four one-coloured quadrants.
std::string quadrant_png(uint32_t w, uint32_t h, uint32_t tl, uint32_t tr,
			 uint32_t bl, uint32_t br)
{
	std::string raw;
	// Each row starts with its filter byte, then four bytes per pixel; for 200x60, rows 0 to 29
	// and columns 0 to 99 take the top-left colour.
	for (uint32_t y = 0; y < h; y++) {
		raw.push_back(0); // no filter
		for (uint32_t x = 0; x < w; x++) {
			uint32_t c = y < h / 2 ? (x < w / 2 ? tl : tr)
					       : (x < w / 2 ? bl : br);
			put32(raw, c);
		}
	}
	// compressBound gives the worst-case size; compress2 writes the real length back into size,
	// which then trims the buffer.
	uLongf size = compressBound((uLong)raw.size());
	std::string packed(size, '\0');
	compress2((Bytef *)&packed[0], &size, (const Bytef *)raw.data(),
		  (uLong)raw.size(), 6);
	packed.resize(size);

	std::string ihdr;
	put32(ihdr, w);
	put32(ihdr, h);
	ihdr += std::string("\x08\x06\x00\x00\x00", 5); // 8-bit RGBA

	std::string png("\x89PNG\r\n\x1a\n", 8);
	chunk(png, "IHDR", ihdr);
	chunk(png, "IDAT", packed);
	chunk(png, "IEND", "");
	return png;
}

// A file of the test's folder with this content; its path.
std::string put_file(const peers::TempDir &dir, const char *name,
		     const std::string &content)
{
	// A failed write adds a test failure, but the path is still returned.
	std::string path = dir.File(name);
	EXPECT_TRUE(peers::WriteText(path, content)) << path;
	return path;
}

// --------------------------------------------------------------------------
// The programme: one opaque colour over the whole canvas

void *programme_create(obs_data_t *, obs_source_t *source)
{
	// Keeps the source pointer as the source's data; width, height and render all size the picture
	// from the core's base canvas, reading 0 when there is no video info.
	return source;
}
void programme_destroy(void *) {}
const char *programme_name(void *)
{
	return "overlay programme";
}
uint32_t programme_width(void *)
{
	struct obs_video_info ovi;
	return obs_get_video_info(&ovi) ? ovi.base_width : 0;
}
uint32_t programme_height(void *)
{
	struct obs_video_info ovi;
	return obs_get_video_info(&ovi) ? ovi.base_height : 0;
}
void programme_render(void *data, gs_effect_t *)
{
	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	struct vec4 colour;
	// Reorders 0xRRGGBB into the layout built here, alpha on top and red in the low byte, with
	// full alpha: 0x0000ff becomes 0xffff0000.
	vec4_from_rgba(&colour, 0xff000000 | (kProgramme & 0xff) << 16 |
					(kProgramme & 0xff00) |
					(kProgramme >> 16 & 0xff));
	gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"),
			   &colour);
	// Custom draw: the source runs its own Solid pass, drawing one sprite over the whole canvas.
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, programme_width(data),
			       programme_height(data));
}

// --------------------------------------------------------------------------
// A raw-video output on one mix, keeping its newest frame

struct Frame {
	// Width, height, format and range come from the mix's video info at the time the frame is
	// taken; planes 1 and 2 are filled only for I444.
	uint32_t width = 0, height = 0;
	uint64_t timestamp = 0;
	video_format format = VIDEO_FORMAT_NONE;
	bool full_range = false;
	std::vector<uint8_t> planes[3];
	uint32_t linesize[3] = {};

	// 0xRRGGBB of a BGRA frame
	uint32_t rgb(uint32_t x, uint32_t y) const
	{
		// BGRA stores blue, green, red, alpha in memory, so red is p[2]; callers keep x and y
		// inside the frame.
		const uint8_t *p = &planes[0][y * linesize[0] + x * 4];
		return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
	}
	// Y, U, V of an I444 frame as 0xYYUUVV
	uint32_t yuv(uint32_t x, uint32_t y) const
	{
		return (uint32_t)planes[0][y * linesize[0] + x] << 16 |
		       (uint32_t)planes[1][y * linesize[1] + x] << 8 |
		       planes[2][y * linesize[2] + x];
	}
};

class RawOutput {
      public:
	// The output type must exist before the first create; this object's address travels as the
	// integer setting capture, so the create callback can find it.
	explicit RawOutput(video_t *video) : video_(video)
	{
		register_type();
		obs_data_t *settings = obs_data_create();
		obs_data_set_int(settings, "capture",
				 (long long)(intptr_t)this);
		output_ = obs_output_create("overlay_raw_output", "raw",
					    settings, nullptr);
		obs_data_release(settings);
		obs_output_set_media(output_, video, obs_get_audio());
		// the mix's own format, so that no scaler stands between the
		// core's conversion and the test
		const struct video_output_info *voi =
			video_output_get_info(video);
		struct video_scale_info same = {};
		same.format = voi->format;
		same.width = voi->width;
		same.height = voi->height;
		same.range = voi->range;
		same.colorspace = voi->colorspace;
		// Asks for the mix's own format, size, range and colour space, so the frames read back are
		// the core's own conversion.
		obs_output_set_video_conversion(output_, &same);
		// When the start fails, started_ stays false and the destructor skips the stop.
		started_ = obs_output_start(output_);
	}
	~RawOutput()
	{
		if (started_)
			obs_output_stop(output_);
		obs_output_release(output_);
	}

	bool started() const { return started_; }

	// The first frame (within 20 s) whose pixel (x, y) shows `rgb`: frames
	// already queued, and repeats of a late frame, show older states.
	Frame until(uint32_t x, uint32_t y, uint32_t rgb, const char *what);
	// The first frame (within 20 s) for which `ok` holds.
	Frame until(const std::function<bool(const Frame &)> &ok,
		    const char *what);

      private:
	static void register_type()
	{
		// Registers the type on the first construction only; the id then stays registered for the
		// process.
		static bool done = false;
		if (done)
			return;
		done = true;
		struct obs_output_info info = {};
		info.id = "overlay_raw_output";
		info.flags = OBS_OUTPUT_VIDEO;
		info.get_name = [](void *) { return "overlay raw output"; };
		// Recovers the RawOutput from the capture setting and returns it as the output's data, so
		// every other callback casts data back to the same object.
		info.create = [](obs_data_t *settings, obs_output_t *output) {
			auto *self = (RawOutput *)(intptr_t)obs_data_get_int(
				settings, "capture");
			self->output_ = output;
			return (void *)self;
		};
		info.destroy = [](void *) {};
		info.start = [](void *data) {
			auto *self = (RawOutput *)data;
			if (!obs_output_can_begin_data_capture(self->output_,
							       0))
				return false;
			return obs_output_begin_data_capture(self->output_, 0);
		};
		info.stop = [](void *data, uint64_t) {
			obs_output_end_data_capture(
				((RawOutput *)data)->output_);
		};
		// Hands each raw frame to take, which copies it under the lock that until waits on.
		info.raw_video = [](void *data, struct video_data *frame) {
			((RawOutput *)data)->take(frame);
		};
		obs_register_output(&info);
	}

	// Copies linesize times height bytes per plane, one plane for BGRA and three for I444, then
	// bumps frames_ and wakes any waiter in until.
	void take(const struct video_data *frame)
	{
		const struct video_output_info *voi =
			video_output_get_info(video_);
		std::lock_guard<std::mutex> lock(mutex_);
		last_.width = voi->width;
		last_.height = voi->height;
		last_.format = voi->format;
		last_.timestamp = frame->timestamp;
		last_.full_range = voi->range == VIDEO_RANGE_FULL;
		int planes = voi->format == VIDEO_FORMAT_I444 ? 3 : 1;
		for (int i = 0; i < planes; i++) {
			last_.linesize[i] = frame->linesize[i];
			last_.planes[i].assign(
				frame->data[i],
				frame->data[i] + (size_t)frame->linesize[i] *
							 voi->height);
		}
		frames_++;
		cond_.notify_all();
	}

	video_t *video_;
	obs_output_t *output_ = nullptr;
	bool started_ = false;
	std::mutex mutex_;
	std::condition_variable cond_;
	uint64_t frames_ = 0;
	Frame last_;
};

// A further mix of the same canvas at another output size or format.
class ExtraMix {
      public:
	// A view showing the programme on channel 0, whose added mix copies the current video info
	// with a new output size and format; BT.709 full range matches what yuv_of computes for full
	// range.
	ExtraMix(obs_source_t *programme, uint32_t width, uint32_t height,
		 video_format format)
	{
		view_ = obs_view_create();
		obs_view_set_source(view_, 0, programme);
		struct obs_video_info ovi;
		obs_get_video_info(&ovi);
		ovi.output_width = width;
		ovi.output_height = height;
		ovi.output_format = format;
		ovi.colorspace = VIDEO_CS_709;
		ovi.range = VIDEO_RANGE_FULL;
		video_ = obs_view_add2(view_, &ovi);
	}
	~ExtraMix()
	{
		// The mix is removed first, then the source is detached and the view destroyed.
		obs_view_remove(view_);
		obs_view_set_source(view_, 0, nullptr);
		obs_view_destroy(view_);
	}
	video_t *video() const { return video_; }

      private:
	obs_view_t *view_;
	video_t *video_ = nullptr;
};

// --------------------------------------------------------------------------
// Colour checks

::testing::AssertionResult near(uint32_t got, uint32_t want, int tolerance,
				const char *what, uint32_t x, uint32_t y)
{
	for (int shift = 0; shift < 24; shift += 8) {
		int a = (int)(got >> shift & 0xff);
		int b = (int)(want >> shift & 0xff);
		if (std::abs(a - b) > tolerance) {
			char text[160];
			snprintf(text, sizeof(text),
				 "%s at (%u, %u): got %06x, want %06x", what, x,
				 y, got, want);
			return ::testing::AssertionFailure() << text;
		}
	}
	return ::testing::AssertionSuccess();
}

uint32_t rgb_of(uint32_t rgba)
{
	// Drops the alpha byte: kMaskTL 0xff0000ff gives 0xff0000.
	return rgba >> 8;
}

// BT.709 Y, U, V of an RGB colour as 0xYYUUVV, in full or limited range.
uint32_t yuv_of(uint32_t rgb, bool full)
{
	// Full range for kProgramme 0x0000ff: Y = 255 × 0.0722 → 18, U = 128 + 255 × 0.5 clamped to
	// 255, V = 128 − 11.7 → 116, so 0x12ff74.
	double r = (rgb >> 16 & 0xff) / 255.0, g = (rgb >> 8 & 0xff) / 255.0,
	       b = (rgb & 0xff) / 255.0;
	double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
	double pb = (b - y) / 1.8556, pr = (r - y) / 1.5748;
	auto clamp = [](double v) {
		return (uint32_t)std::lround(
			std::fmin(255.0, std::fmax(0.0, v)));
	};
	if (full)
		return clamp(255 * y) << 16 | clamp(128 + 255 * pb) << 8 |
		       clamp(128 + 255 * pr);
	return clamp(16 + 219 * y) << 16 | clamp(128 + 224 * pb) << 8 |
	       clamp(128 + 224 * pr);
}

bool shows(const Frame &f, uint32_t x, uint32_t y, uint32_t rgb)
{
	// A point outside the frame, including any point of an empty frame, never matches.
	if (x >= f.width || y >= f.height)
		return false;
	if (f.format == VIDEO_FORMAT_I444)
		return near(f.yuv(x, y), yuv_of(rgb, f.full_range), 3, "", x,
			    y);
	return near(f.rgb(x, y), rgb, 2, "", x, y);
}

// The failure text names the point and colour; the temporary string lives until the inner call
// returns.
Frame RawOutput::until(uint32_t x, uint32_t y, uint32_t rgb, const char *what)
{
	std::ostringstream shown;
	shown << "(" << x << ", " << y << ") never showed " << std::hex << rgb;
	return until([&](const Frame &f) { return shows(f, x, y, rgb); },
		     (std::string(what) + ": " + shown.str()).c_str());
}

// Waits up to 20 s in all. A frame already received is accepted if it passes; otherwise each wait
// needs a newer frame: with frames_ at 5 failing, seen becomes 5 and the loop waits for a sixth.
// On timeout it adds a failure and returns the newest frame anyway, which is empty if none came.
Frame RawOutput::until(const std::function<bool(const Frame &)> &ok,
		       const char *what)
{
	auto deadline =
		std::chrono::steady_clock::now() + std::chrono::seconds(20);
	std::unique_lock<std::mutex> lock(mutex_);
	uint64_t seen = 0;
	while (!(frames_ > seen && ok(last_))) {
		seen = frames_;
		if (!cond_.wait_until(lock, deadline,
				      [&] { return frames_ > seen; })) {
			ADD_FAILURE() << what;
			break;
		}
	}
	return last_;
}

// Where a picture of tw x th lands: top-left corner and scale.
struct Placement {
	double x, y, sx, sy;
};

struct Point {
	uint32_t x, y, rgb;
};

// The four quadrant centres and four points just outside a picture of tw x
// th placed at `p`, with the colour each must show; `around` is what shows
// through its transparent quadrant and around it.
std::vector<Point> picture_points(const Frame &f, const Placement &p,
				  uint32_t tw, uint32_t th,
				  const uint32_t quad[4], uint32_t around)
{
	// Trace for the default mask on 1280x720, placed at (1040, 620) with scale 1 and size 200x60:
	// quadrant centres (1090, 635), (1190, 635), (1090, 665), (1190, 665); outside points (1037,
	// 635), (1242, 665), (1090, 617), (1190, 682).
	const double w = tw * p.sx, h = th * p.sy;
	struct At {
		double x, y;
		uint32_t rgba;
	};
	const At points[] = {
		{p.x + w / 4, p.y + h / 4, quad[0]},
		{p.x + 3 * w / 4, p.y + h / 4, quad[1]},
		{p.x + w / 4, p.y + 3 * h / 4, quad[2]},
		{p.x + 3 * w / 4, p.y + 3 * h / 4, quad[3]},
		{p.x - 3, p.y + h / 4, 0},
		{p.x + w + 2, p.y + 3 * h / 4, 0},
		{p.x + w / 4, p.y - 3, 0},
		{p.x + 3 * w / 4, p.y + h + 2, 0},
	};
	std::vector<Point> out;
	for (const At &pt : points) {
		// Points off the frame are dropped: privacy 640x360 placed at (0, 0) with scale 2 covers
		// 1280x720, so only its four quadrant centres remain.
		if (pt.x < 0 || pt.y < 0 || pt.x >= f.width || pt.y >= f.height)
			continue;
		// A non-zero alpha byte means that colour must show; a zero one, as in a clear quadrant,
		// the outside points or kNoQuads, means around must show.
		out.push_back({(uint32_t)pt.x, (uint32_t)pt.y,
			       (pt.rgba & 0xff) ? rgb_of(pt.rgba) : around});
	}
	return out;
}

// Checks a picture's points (picture_points).
void expect_picture(const Frame &f, const Placement &p, uint32_t tw,
		    uint32_t th, const uint32_t quad[4], uint32_t around,
		    const char *what)
{
	for (const Point &pt : picture_points(f, p, tw, th, quad, around)) {
		if (f.format == VIDEO_FORMAT_I444)
			EXPECT_TRUE(near(f.yuv(pt.x, pt.y),
					 yuv_of(pt.rgb, f.full_range), 3, what,
					 pt.x, pt.y));
		else
			EXPECT_TRUE(near(f.rgb(pt.x, pt.y), pt.rgb, 2, what,
					 pt.x, pt.y));
	}
}

// Whether a frame shows the whole picture (picture_points).
bool shows_picture(const Frame &f, const Placement &p, uint32_t tw, uint32_t th,
		   const uint32_t quad[4], uint32_t around)
{
	for (const Point &pt : picture_points(f, p, tw, th, quad, around)) {
		if (!shows(f, pt.x, pt.y, pt.rgb))
			return false;
	}
	return true;
}

void expect_everywhere(const Frame &f, uint32_t rgb, const char *what)
{
	// Samples a grid starting at (1, 1); on 1280x720 the steps are 80 rows and 98 columns, 9 rows
	// by 14 columns. The first mismatch ends the check.
	for (uint32_t y = 1; y < f.height; y += f.height / 9) {
		for (uint32_t x = 1; x < f.width; x += f.width / 13) {
			uint32_t got = f.format == VIDEO_FORMAT_I444
					       ? f.yuv(x, y)
					       : f.rgb(x, y);
			uint32_t want = f.format == VIDEO_FORMAT_I444
						? yuv_of(rgb, f.full_range)
						: rgb;
			ASSERT_TRUE(near(got, want, 3, what, x, y));
		}
	}
}

// Where the water mask of 200x60 lands on a W x H output.
Placement water_mask_at(uint32_t w, uint32_t h, double fx, double fy)
{
	// Scale is 1 from 720 rows up and shrinks below: 360 rows gives 0.5. A position of (0, 0)
	// means the default spot, 240 × f from the right and 100 × f from the bottom, e.g. (520, 310)
	// on 640x360; other positions are fractions of the output size, e.g. 0.5, 0 on 1280 wide puts
	// it at (640, 0).
	double f = std::fmin(1.0, h / 720.0);
	if (fx != 0 || fy != 0)
		return {std::trunc(w * fx), std::trunc(h * fy), f, f};
	return {std::trunc(w - 240 * f), std::trunc(h - 100 * f), f, f};
}

const uint32_t kMaskQuads[4] = {kMaskTL, kMaskTR, kMaskBL, kMaskBR};
const uint32_t kPrivQuads[4] = {kPrivTL, kPrivTR, kPrivBL, kPrivBR};
const uint32_t kNoQuads[4] = {0, 0, 0, 0}; // all clear

// The main texture (what the preview shows), read back as BGRA.
Frame main_texture()
{
	// A failed render or map leaves width 0, which expect_everywhere and shows treat as no pixels.
	Frame f;
	struct obs_video_info ovi;
	obs_get_video_info(&ovi);
	obs_enter_graphics();
	gs_texrender_t *tr = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	if (gs_texrender_begin(tr, ovi.base_width, ovi.base_height)) {
		struct vec4 clear;
		vec4_zero(&clear);
		// Clears to transparent black over the canvas size, with a canvas-sized projection so the
		// main texture fills the render target.
		gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
		gs_ortho(0.0f, (float)ovi.base_width, 0.0f,
			 (float)ovi.base_height, -100.0f, 100.0f);
		obs_render_main_texture();
		gs_texrender_end(tr);

		gs_stagesurf_t *stage = gs_stagesurface_create(
			ovi.base_width, ovi.base_height, GS_BGRA);
		gs_stage_texture(stage, gs_texrender_get_texture(tr));
		uint8_t *data;
		uint32_t linesize;
		if (gs_stagesurface_map(stage, &data, &linesize)) {
			f.width = ovi.base_width;
			f.height = ovi.base_height;
			f.format = VIDEO_FORMAT_BGRA;
			f.linesize[0] = linesize;
			f.planes[0].assign(data,
					   data + (size_t)linesize * f.height);
			gs_stagesurface_unmap(stage);
		}
		gs_stagesurface_destroy(stage);
	}
	gs_texrender_destroy(tr);
	obs_leave_graphics();
	return f;
}

// --------------------------------------------------------------------------

class Overlay : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// The source type is registered on the first SetUp only; each test then gets a fresh
		// programme source and fresh mask and privacy files in its own folder.
		static bool registered = false;
		if (!registered) {
			registered = true;
			struct obs_source_info info = {};
			info.id = "overlay_programme";
			info.type = OBS_SOURCE_TYPE_INPUT;
			info.output_flags = OBS_SOURCE_VIDEO |
					    OBS_SOURCE_CUSTOM_DRAW;
			info.get_name = programme_name;
			info.create = programme_create;
			info.destroy = programme_destroy;
			info.get_width = programme_width;
			info.get_height = programme_height;
			info.video_render = programme_render;
			obs_register_source(&info);
		}
		programme_ = core_harness_show_source("overlay_programme",
						      "programme", nullptr);
		ASSERT_NE(programme_, nullptr);
		mask_ = put_file(dir_, "mask.png",
				 quadrant_png(200, 60, kMaskTL, kMaskTR,
					      kMaskBL, kMaskBR));
		privacy_ = put_file(dir_, "privacy.png",
				    quadrant_png(640, 360, kPrivTL, kPrivTR,
						 kPrivBL, kPrivBR));
		CoreLog::install();
	}
	void TearDown() override
	{
		// Detaches channel 0 before releasing this test's reference to the programme.
		obs_set_output_source(0, nullptr);
		obs_source_release(programme_);
	}

	obs_source_t *programme_ = nullptr;
	peers::TempDir dir_;
	std::string mask_, privacy_;
};

// Centre of the top-left quadrant of a picture placed at p.
uint32_t tl_x(const Placement &p, uint32_t tw)
{
	// Example: the default 1280x720 placement gives (1040 + 50, 620 + 15) = (1090, 635).
	return (uint32_t)(p.x + tw * p.sx / 4);
}
uint32_t tl_y(const Placement &p, uint32_t th)
{
	return (uint32_t)(p.y + th * p.sy / 4);
}

TEST_F(Overlay, WaterMaskLandsAtItsPlaceAndScaleForEachOutputSize)
{
	ExtraMix small(programme_, 640, 360, VIDEO_FORMAT_BGRA);
	RawOutput main_out(obs_get_video()), small_out(small.video());
	ASSERT_TRUE(main_out.started());
	ASSERT_TRUE(small_out.started());
	// Waits until the programme shows before any overlay is loaded.
	expect_everywhere(main_out.until(5, 5, kProgramme, "start"), kProgramme,
			  "before");

	// the defaults, written out once
	Placement p720 = water_mask_at(1280, 720, 0, 0);
	Placement p360 = water_mask_at(640, 360, 0, 0);
	EXPECT_EQ(p720.x, 1040);
	EXPECT_EQ(p720.y, 620);
	EXPECT_EQ(p720.sx, 1.0);
	EXPECT_EQ(p360.x, 520);
	EXPECT_EQ(p360.y, 310);
	EXPECT_EQ(p360.sx, 0.5);

	ASSERT_TRUE(obs_reset_water_mask(mask_.c_str(), 0.0f, 0.0f));
	struct Pos {
		float x, y;
	};
	for (Pos pos : {Pos{0.0f, 0.0f}, Pos{0.5f, 0.0f}, Pos{0.25f, 0.5f}}) {
		SCOPED_TRACE(testing::Message()
			     << "position " << pos.x << ", " << pos.y);
		// Position (0, 0) means the default bottom-right spot, so three different placements are
		// checked on both outputs.
		ASSERT_TRUE(obs_update_water_mask_texture_pos(pos.x, pos.y));
		struct Out {
			RawOutput *out;
			uint32_t w, h;
		};
		for (Out o :
		     {Out{&main_out, 1280, 720}, Out{&small_out, 640, 360}}) {
			SCOPED_TRACE(testing::Message() << o.w << "x" << o.h);
			Placement p = water_mask_at(o.w, o.h, pos.x, pos.y);
			Frame f = o.out->until(tl_x(p, 200), tl_y(p, 60),
					       rgb_of(kMaskTL), "water mask");
			ASSERT_EQ(f.width, o.w);
			expect_picture(f, p, 200, 60, kMaskQuads, kProgramme,
				       "water mask");
		}
	}
	// One position log line per update and one ready line for the single load.
	EXPECT_EQ(CoreLog::matching("obs_update_extra_texture_pos").size(), 3u);
	EXPECT_EQ(CoreLog::matching("mask file ready").size(), 1u);
}

TEST_F(Overlay, PrivacyShowsOnlyWhenSwitchedOnAndLiesUnderTheWaterMask)
{
	ExtraMix small(programme_, 640, 360, VIDEO_FORMAT_BGRA);
	RawOutput main_out(obs_get_video()), small_out(small.video());
	const Placement mask = water_mask_at(1280, 720, 0, 0);
	// Privacy 640x360 at scale 2 covers the 1280x720 canvas; on the 640x360 mix it shows at scale
	// 1.
	const Placement full = {0, 0, 2.0, 2.0};

	// loaded, not shown: a frame that already has the water mask loaded
	// after it still shows the programme
	ASSERT_TRUE(obs_reset_privacy(privacy_.c_str(), 0.0f, 0.0f));
	ASSERT_TRUE(obs_reset_water_mask(mask_.c_str(), 0.0f, 0.0f));
	Frame f = main_out.until(tl_x(mask, 200), tl_y(mask, 60),
				 rgb_of(kMaskTL), "water mask");
	// kNoQuads makes every point expect the programme.
	expect_picture(f, full, 640, 360, kNoQuads, kProgramme,
		       "privacy loaded only");

	ASSERT_TRUE(obs_privacy_ready(true));
	f = main_out.until(tl_x(full, 640), tl_y(full, 360), rgb_of(kPrivTL),
			   "privacy on");
	expect_picture(f, full, 640, 360, kPrivQuads, kProgramme,
		       "privacy on 1280x720");
	// the water mask lies on top; its clear quadrant shows the privacy
	// picture
	expect_picture(f, mask, 200, 60, kMaskQuads, rgb_of(kPrivBR),
		       "water mask over privacy");
	// (160, 90) is the top-left quadrant centre of the privacy picture at scale 1 on 640x360.
	f = small_out.until(160, 90, rgb_of(kPrivTL), "privacy on 640x360");
	expect_picture(f, {0, 0, 1.0, 1.0}, 640, 360, kPrivQuads, kProgramme,
		       "privacy on 640x360");

	// switched off: kept, and back without loading again
	ASSERT_TRUE(obs_privacy_ready(false));
	f = main_out.until(tl_x(full, 640), tl_y(full, 360), kProgramme,
			   "privacy off");
	expect_picture(f, mask, 200, 60, kMaskQuads, kProgramme, "privacy off");
	ASSERT_TRUE(obs_privacy_ready(true));
	f = main_out.until(tl_x(full, 640), tl_y(full, 360), rgb_of(kPrivTL),
			   "privacy on again");
	expect_picture(f, full, 640, 360, kPrivQuads, kProgramme,
		       "privacy on again");
	// Two loads, one per reset call; switching privacy back on adds none.
	EXPECT_EQ(CoreLog::matching("loading water mask texture '.*'").size(),
		  2u);
}

TEST_F(Overlay, MainTextureStaysCleanAndYuvOutputsAreConvertedOnce)
{
	// an I444 mix of the canvas size: without overlays the core hands the
	// main texture itself to the conversion
	ExtraMix yuv(programme_, 1280, 720, VIDEO_FORMAT_I444);
	RawOutput yuv_out(yuv.video());
	ASSERT_TRUE(yuv_out.started());
	expect_everywhere(yuv_out.until(5, 5, kProgramme, "start"), kProgramme,
			  "I444 before");

	const Placement mask = water_mask_at(1280, 720, 0, 0);
	const Placement full = {0, 0, 2.0, 2.0};
	ASSERT_TRUE(obs_reset_privacy(privacy_.c_str(), 0.0f, 0.0f));
	ASSERT_TRUE(obs_privacy_ready(true));
	ASSERT_TRUE(obs_reset_water_mask(mask_.c_str(), 0.0f, 0.0f));
	Frame f = yuv_out.until(tl_x(mask, 200), tl_y(mask, 60),
				rgb_of(kMaskTL), "I444 water mask");
	expect_picture(f, full, 640, 360, kPrivQuads, kProgramme,
		       "I444 privacy");
	expect_picture(f, mask, 200, 60, kMaskQuads, rgb_of(kPrivBR),
		       "I444 water mask");

	// the preview's texture has neither
	Frame preview = main_texture();
	ASSERT_EQ(preview.width, 1280u);
	expect_everywhere(preview, kProgramme, "main texture");
	expect_picture(preview, mask, 200, 60, kNoQuads, kProgramme,
		       "main texture at the water mask");

	// both off: the plain path again
	ASSERT_TRUE(obs_privacy_ready(false));
	// A failed load takes the water mask away, as the bad-files test shows, so the frame must show
	// only the programme again.
	EXPECT_FALSE(obs_reset_water_mask("/nonexistent/mask.png", 0, 0));
	f = yuv_out.until(tl_x(mask, 200), tl_y(mask, 60), kProgramme,
			  "I444 after");
	expect_everywhere(f, kProgramme, "I444 after");
}

TEST_F(Overlay, BadFilesLeaveNoPictureAndSayWhy)
{
	RawOutput out(obs_get_video());
	const Placement mask = water_mask_at(1280, 720, 0, 0);
	ASSERT_TRUE(obs_water_mask_ready());
	ASSERT_TRUE(obs_reset_water_mask(mask_.c_str(), 0.0f, 0.0f));
	expect_picture(out.until(tl_x(mask, 200), tl_y(mask, 60),
				 rgb_of(kMaskTL), "loaded"),
		       mask, 200, 60, kMaskQuads, kProgramme, "loaded");

	std::string text = put_file(dir_, "notes.png", "not a picture at all");
	// Made from a file that exists, so the folder is there but the path with the suffix is not.
	std::string missing = put_file(dir_, "gone.png", "") + ".missing";
	struct Case {
		const char *path;
		std::string line;
	};
	// Null and empty paths give the same line; a missing file and a file that is not a picture
	// both name the path.
	const Case cases[] = {
		{nullptr, "failed to init water mask texture path null"},
		{"", "failed to init water mask texture path null"},
		{missing.c_str(),
		 "failed to load water mask texture '" + missing + "'"},
		{text.c_str(),
		 "failed to load water mask texture '" + text + "'"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		// Cleared before each call so each call must log its line exactly once.
		CoreLog::clear();
		EXPECT_FALSE(obs_reset_water_mask(c.path, 0.0f, 0.0f));
		EXPECT_EQ(CoreLog::matching(c.line).size(), 1u);
		CoreLog::clear();
		EXPECT_FALSE(obs_reset_privacy(c.path, 0.0f, 0.0f));
		EXPECT_EQ(CoreLog::matching(c.line).size(), 1u);
	}

	// the failed loads took the water mask away; the switch stays on, so
	// the next good load shows at once
	expect_everywhere(out.until(tl_x(mask, 200), tl_y(mask, 60), kProgramme,
				    "after failed loads"),
			  kProgramme, "after failed loads");
	// The switch is still on, so this load shows at once at the new spot, (640, 0).
	ASSERT_TRUE(obs_reset_water_mask(mask_.c_str(), 0.5f, 0.0f));
	const Placement top = water_mask_at(1280, 720, 0.5, 0);
	expect_picture(out.until(tl_x(top, 200), tl_y(top, 60), rgb_of(kMaskTL),
				 "loaded again"),
		       top, 200, 60, kMaskQuads, kProgramme, "loaded again");
}

TEST_F(Overlay, ConcurrentCallsLeaveOneWholePicture)
{
	RawOutput out(obs_get_video());
	std::string other = put_file(dir_, "other.png",
				     quadrant_png(100, 30, kPrivTL, kPrivTR,
						  kPrivBL, kPrivBR));
	std::vector<std::thread> threads;
	// Four threads of six rounds each; (i + t) % 2 alternates between the two pictures, so loads
	// of different sizes overlap with privacy switches and position updates.
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 6; i++) {
				const std::string &path = (i + t) % 2 ? mask_
								      : other;
				EXPECT_TRUE(obs_reset_water_mask(path.c_str(),
								 0.0f, 0.0f));
				EXPECT_TRUE(obs_reset_privacy(path.c_str(),
							      0.0f, 0.0f));
				EXPECT_TRUE(obs_privacy_ready(i % 2));
				EXPECT_TRUE(obs_update_water_mask_texture_pos(
					0.0f, 0.0f));
			}
		});
	}
	for (auto &t : threads)
		t.join();

	// whichever load came last, its picture is whole and in place (the
	// leak count at shutdown shows the others were freed)
	ASSERT_TRUE(obs_privacy_ready(false));
	ASSERT_TRUE(obs_reset_water_mask(mask_.c_str(), 0.0f, 0.0f));
	// (frames rendered during the race may still be queued: wait for the
	// whole picture rather than for its first pixel)
	const Placement mask = water_mask_at(1280, 720, 0, 0);
	expect_picture(out.until(
			       [&](const Frame &f) {
				       return shows_picture(f, mask, 200, 60,
							    kMaskQuads,
							    kProgramme);
			       },
			       "after the race: the whole mask never showed"),
		       mask, 200, 60, kMaskQuads, kProgramme, "after the race");
}

TEST_F(Overlay, WithoutACoreEveryCallFails)
{
	ASSERT_TRUE(obs_reset_water_mask(mask_.c_str(), 0.0f, 0.0f));
	ASSERT_TRUE(obs_reset_privacy(privacy_.c_str(), 0.0f, 0.0f));
	obs_set_output_source(0, nullptr);
	obs_source_release(programme_);
	programme_ = nullptr;

	// shutdown frees both records with their pictures
	ASSERT_EQ(core_harness_stop(), 0);

	CoreLog::clear();
	// Three water mask calls and two privacy calls, each logging one line that the counts below
	// expect.
	EXPECT_FALSE(obs_reset_water_mask(mask_.c_str(), 0.0f, 0.0f));
	EXPECT_FALSE(obs_update_water_mask_texture_pos(0.5f, 0.5f));
	EXPECT_FALSE(obs_water_mask_ready());
	EXPECT_FALSE(obs_reset_privacy(privacy_.c_str(), 0.0f, 0.0f));
	EXPECT_FALSE(obs_privacy_ready(true));
	EXPECT_EQ(CoreLog::matching("failed to init water mask texture obs "
				    "null")
			  .size(),
		  3u);
	EXPECT_EQ(CoreLog::matching("failed to init privacy texture obs null")
			  .size(),
		  2u);

	// Starts the core again with the config main gives the environment, so later tests have a
	// core.
	core_harness_config cfg = {1280, 720, 0, false};
	ASSERT_TRUE(core_harness_start(&cfg));
}

} // namespace

// The global environment is given the same 1280x720 config that the shutdown test restarts the
// core with.
int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new CoreTestEnvironment(
		core_harness_config{1280, 720, 0, false}));
	return RUN_ALL_TESTS();
}
