// Processor usage of the whole machine, and frame and buffer dumps (the BMP
// file read back by an independent reader); no running core needed.
#include <peers/files.h>
#include <peers/process.h>

#include <obs-frame-dump.h>
#include <obs.h>
#include <util/platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Bytes = peers::Bytes;

namespace {

// ---------------------------------------------------------------------------
// processor usage

double process_cpu_seconds()
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
	       ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

struct Sample {
	double usage;     // what the core reports
	double own_share; // this process's part of all processors, in percent
};

// Runs `threads` busy threads for `ms` and samples the usage over that time.
Sample measure(os_sys_cpu_usage_info_t *info, int threads, int ms)
{
	std::atomic<bool> stop{false};
	std::vector<std::thread> busy;
	os_sys_cpu_usage_info_query(info); // start of the interval
	double cpu0 = process_cpu_seconds();
	auto t0 = std::chrono::steady_clock::now();
	for (int i = 0; i < threads; i++)
		busy.emplace_back([&] {
			volatile uint64_t x = 0;
			while (!stop)
				x = x + 1;
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
	double usage = os_sys_cpu_usage_info_query(info);
	double wall = std::chrono::duration<double>(
			      std::chrono::steady_clock::now() - t0)
			      .count();
	double cpu = process_cpu_seconds() - cpu0;
	stop = true;
	for (auto &t : busy)
		t.join();
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return {usage, cpu / (wall * n) * 100.0};
}

// The processors this process may run on (a CPU set from taskset or a
// container can be smaller than the machine).
int usable_processors()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return 0;
	return CPU_COUNT(&set);
}

TEST(SysCpuUsage, ReportsTheShareOfAllProcessorsInUse)
{
	const long n = sysconf(_SC_NPROCESSORS_ONLN);
	ASSERT_GT(n, 0);
	const int usable = usable_processors();
	ASSERT_GT(usable, 0);
	ASSERT_LE(usable, n);
	const double share = 100.0 / n;
	os_sys_cpu_usage_info_t *info = os_sys_cpu_usage_info_start();
	ASSERT_NE(info, nullptr);

	// Whatever else runs, the machine is at least as busy as this process;
	// kernel ticks (10 ms) blur that by a few points.
	Sample one = measure(info, 1, 1000);
	EXPECT_GE(one.usage, one.own_share - 3) << "one busy thread";
	EXPECT_LE(one.usage, 100.0);

	// Every processor this process may use busy (more threads would only
	// queue on the same ones): the machine is at least as busy as the share
	// they got, which is usable/n of it on a machine of its own. Not that
	// share itself: on a virtual machine the host takes time from busy
	// processors (steal), which the usage leaves out of its total, and a
	// loaded one gives these threads less.
	Sample all = measure(info, usable, 1000);
	EXPECT_GE(all.usage, all.own_share - 3)
		<< usable << " of " << n << " processors busy";
	EXPECT_LE(all.usage, 100.0);

	// One busy thread on an otherwise quiet machine reads about 100/N.
	// Other work on the machine comes and goes: the quiet level is taken
	// before and after, and a few tries are allowed.
	bool near = false;
	std::ostringstream tries;
	for (int attempt = 0; attempt < 3 && !near; attempt++) {
		double before = measure(info, 0, 500).usage;
		Sample busy = measure(info, 1, 1000);
		double after = measure(info, 0, 500).usage;
		double quiet = std::max(before, after);
		tries << "[quiet " << before << "/" << after << ", busy "
		      << busy.usage << "] ";
		near = busy.usage >= share * 0.7 &&
		       busy.usage <= quiet + share + 15;
	}
	EXPECT_TRUE(near) << "expected about " << share
			  << "% over the quiet level: " << tries.str();

	os_sys_cpu_usage_info_destroy(info);
}

TEST(SysCpuUsage, NoTimeAndNoRecord)
{
	os_sys_cpu_usage_info_t *info = os_sys_cpu_usage_info_start();
	ASSERT_NE(info, nullptr);
	for (int i = 0; i < 100; i++) {
		double v = os_sys_cpu_usage_info_query(info);
		ASSERT_FALSE(std::isnan(v));
		ASSERT_GE(v, 0.0);
		ASSERT_LE(v, 100.0);
	}
	os_sys_cpu_usage_info_destroy(info);
	EXPECT_EQ(os_sys_cpu_usage_info_query(nullptr), 0.0);
	os_sys_cpu_usage_info_destroy(nullptr);
}

// ---------------------------------------------------------------------------
// frame dumps

// A picture of distinct colours: pixel (x, y) is (40x+1, 30y+2, 7x+11y+3).
std::vector<uint8_t> picture(int w, int h)
{
	std::vector<uint8_t> rgba((size_t)w * h * 4);
	uint8_t *px = rgba.data();
	for (int y = 0; y < h; y++) {
		for (int x = 0; x < w; x++, px += 4) {
			px[0] = (uint8_t)(40 * x + 1);
			px[1] = (uint8_t)(30 * y + 2);
			px[2] = (uint8_t)(7 * x + 11 * y + 3);
			px[3] = (uint8_t)(200 + x);
		}
	}
	return rgba;
}

TEST(FrameDump, BmpOpensInAnIndependentReaderWithTheRightColours)
{
	struct Case {
		int w, h;
		size_t file_size;
	};
	// rows are padded to four bytes: a 2x2 picture takes 54 + 2 x 8
	for (Case c : {Case{2, 2, 70}, Case{1, 1, 58}, Case{3, 2, 78},
		       Case{4, 3, 90}, Case{5, 3, 102}}) {
		SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
		peers::TempDir dir;
		std::string path = dir.File("pic.bmp"),
			    out = dir.File("pixels.txt");
		std::vector<uint8_t> rgba = picture(c.w, c.h);
		MySaveBmp(path.c_str(), rgba.data(), c.w, c.h);
		Bytes file = peers::ReadFile(path);
		ASSERT_EQ(file.size(), c.file_size);
		peers::ProcessOptions output_to;
		output_to.out = peers::Sink::File(out);

		ASSERT_EQ(
			peers::Run(
				{"/usr/bin/python3", "-c",
				 "import sys\n"
				 "from PIL import Image\n"
				 "im = Image.open(sys.argv[1])\n"
				 "im.load()\n"
				 "print(im.format, im.mode, im.size[0], im.size[1])\n"
				 "print(' '.join('%d,%d,%d' % p for p in im.getdata()))\n",
				 path},
				std::chrono::seconds(60), output_to),
			0);
		std::ostringstream expected;
		expected << "BMP RGB " << c.w << " " << c.h << "\n";
		for (int i = 0; i < c.w * c.h; i++)
			expected << (i ? " " : "") << (int)rgba[i * 4] << ","
				 << (int)rgba[i * 4 + 1] << ","
				 << (int)rgba[i * 4 + 2];
		expected << "\n";
		EXPECT_EQ(peers::ReadText(out), expected.str());
	}
}

TEST(FrameDump, BmpHeaderFields)
{
	peers::TempDir dir;
	std::string path = dir.File("pic.bmp");
	std::vector<uint8_t> rgba = picture(3, 2);
	MySaveBmp(path.c_str(), rgba.data(), 3, 2);
	Bytes f = peers::ReadFile(path);
	ASSERT_EQ(f.size(), 78u);
	auto le32 = [&](size_t o) {
		return (uint32_t)(f[o] | f[o + 1] << 8 | f[o + 2] << 16 |
				  f[o + 3] << 24);
	};
	auto le16 = [&](size_t o) { return (uint32_t)(f[o] | f[o + 1] << 8); };
	EXPECT_EQ(f[0], 'B');
	EXPECT_EQ(f[1], 'M');
	EXPECT_EQ(le32(2), 78u);
	EXPECT_EQ(le32(6), 0u);
	EXPECT_EQ(le32(10), 54u);
	EXPECT_EQ(le32(14), 40u);
	EXPECT_EQ(le32(18), 3u);
	EXPECT_EQ(le32(22), 2u) << "positive height: bottom row first";
	EXPECT_EQ(le16(26), 1u);
	EXPECT_EQ(le16(28), 24u);
	EXPECT_EQ(le32(30), 0u);
	EXPECT_EQ(le32(38), 5000u);
	EXPECT_EQ(le32(42), 5000u);
	// the bottom row first, blue-green-red, padded with zeros
	const Bytes bottom_row = {rgba[14], rgba[13], rgba[12], rgba[18],
				  rgba[17], rgba[16], rgba[22], rgba[21],
				  rgba[20], 0,        0,        0};
	EXPECT_EQ(Bytes(f.begin() + 54, f.begin() + 66), bottom_row);
}

TEST(FrameDump, UnusableArgumentsWriteNothing)
{
	peers::TempDir dir;
	std::vector<uint8_t> rgba = picture(2, 2);
	std::string path = dir.File("none.bmp");
	MySaveBmp(path.c_str(), rgba.data(), 0, 2);
	MySaveBmp(path.c_str(), rgba.data(), 2, -1);
	MySaveBmp(path.c_str(), nullptr, 2, 2);
	MySaveBmp(nullptr, rgba.data(), 2, 2);
	MySaveBmp(path.c_str(), rgba.data(), 100000,
		  100000); // beyond a BMP's 32-bit size
	EXPECT_NE(access(path.c_str(), F_OK), 0);
	MySaveBmp(dir.File("no/such/folder/x.bmp").c_str(), rgba.data(), 2, 2);
	SaveData(dir.File("no/such/folder/x.bin").c_str(), "x", 1);
	SaveData(path.c_str(), "x", -1);
	EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(FrameDump, Nv12RgbaAndRawBuffers)
{
	peers::TempDir dir;
	// NV12 with rows wider than the picture: whole rows are written
	std::vector<uint8_t> luma(4 * 16), chroma(2 * 16);
	for (size_t i = 0; i < luma.size(); i++)
		luma[i] = (uint8_t)i;
	for (size_t i = 0; i < chroma.size(); i++)
		chroma[i] = (uint8_t)(0x80 + i);
	struct video_data frame = {};
	frame.data[0] = luma.data();
	frame.data[1] = chroma.data();
	frame.linesize[0] = 16;
	frame.linesize[1] = 16;
	MySaveNv12(dir.File("f.nv12").c_str(), &frame, 10, 4);
	Bytes expected(luma.size() + chroma.size());
	std::copy(luma.begin(), luma.end(), expected.begin());
	std::copy(chroma.begin(), chroma.end(), expected.begin() + luma.size());
	EXPECT_EQ(peers::ReadFile(dir.File("f.nv12")), expected);

	std::vector<uint8_t> rgba = picture(3, 2);
	uint8_t *planes[1] = {rgba.data()};
	MySaveRGBA(dir.File("f.rgba").c_str(), planes, 3, 2);
	EXPECT_EQ(peers::ReadFile(dir.File("f.rgba")),
		  Bytes(rgba.begin(), rgba.end()));

	// bytes a text mode would change
	const Bytes raw = {0x0d, 0x0a, 0x1a, 0x00, 0x0a, 0xff, 0x0d};
	std::string bin = dir.File("raw.bin");
	SaveData(bin.c_str(), raw.data(), (int)raw.size());
	EXPECT_EQ(peers::ReadFile(bin), raw);

	Bytes back(raw.size(), 0xee);
	ReadData(bin.c_str(), back.data(), (int)back.size());
	EXPECT_EQ(back, raw);

	Bytes longer(10, 0xee); // reads what there is, leaves the rest
	ReadData(bin.c_str(), longer.data(), (int)longer.size());
	Bytes expected_longer = raw;
	expected_longer.insert(expected_longer.end(), {0xee, 0xee, 0xee});
	EXPECT_EQ(longer, expected_longer);

	Bytes shorter(3, 0xee);
	ReadData(bin.c_str(), shorter.data(), 3);
	EXPECT_EQ(shorter, Bytes(raw.begin(), raw.begin() + 3));

	ReadData(dir.File("missing").c_str(), back.data(), (int)back.size());
	EXPECT_EQ(back, raw) << "untouched when the file is missing";
	EXPECT_EQ(peers::ReadFile(bin), raw)
		<< "reading does not change the file";
}

TEST(FrameDump, RgbaToRgbDropsAlpha)
{
	std::vector<uint8_t> rgba = picture(3, 1);
	std::vector<uint8_t> rgb(9 + 3, 0x55);
	rgba_to_rgb(rgba.data(), rgb.data(), 3);
	EXPECT_EQ(rgb, (std::vector<uint8_t>{rgba[0], rgba[1], rgba[2], rgba[4],
					     rgba[5], rgba[6], rgba[8], rgba[9],
					     rgba[10], 0x55, 0x55, 0x55}));
	rgba_to_rgb(rgba.data(), rgb.data(), 0);
	rgba_to_rgb(rgba.data(), rgb.data(), -4);
	EXPECT_EQ(rgb[0], rgba[0]);
}

} // namespace
