/*
 * Exercises the keyed-callback records kept on a source and the user-report hook. Fixture tests
 * register records with obs_source_add_callback, fire them with obs_source_signal and inspect the
 * shared calls vector, where callbacks tag their entries 1, 2 or 3 so the test can tell which
 * record ran. The report tests install a hook with obs_set_report_func, drive obs_user_report, and
 * reset the hook to null before returning.
 */
#include <core_test_environment.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Registering at static-initialization time makes gtest run the core environment's setup before
// any test and its teardown after all of them.
static auto *const env =
	::testing::AddGlobalTestEnvironment(new CoreTestEnvironment);

namespace {

// One dispatched call: which callback ran plus the three pointers it received, compared by
// address.
struct Call {
	int which;
	void *param;
	obs_source_t *source;
	void *data;
};

// File-scope and unlocked, so only single-threaded signal paths append to it.
std::vector<Call> calls;

void record(int which, void *param, obs_source_t *source, void *data)
{
	calls.push_back({which, param, source, data});
}
void first_cb(void *p, obs_source_t *s, void *d)
{
	record(1, p, s, d);
}
void second_cb(void *p, obs_source_t *s, void *d)
{
	record(2, p, s, d);
}
void third_cb(void *p, obs_source_t *s, void *d)
{
	record(3, p, s, d);
}

class KeyedCallbacks : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// Without this, entries from the previous test would still be in the shared vector.
		calls.clear();
		source = obs_source_create("harness_color_source", "keyed",
					   nullptr, nullptr);
		ASSERT_NE(source, nullptr);
	}
	void TearDown() override { obs_source_release(source); }

	obs_source_t *source = nullptr;
	// Only their addresses matter; they give each record a distinct param pointer to check.
	int param1 = 0, param2 = 0, param3 = 0, data = 0;
};

TEST_F(KeyedCallbacks, SignalCallsRecordOfKeyWithParamSourceAndData)
{
	obs_source_keyed_callback cb = {7, first_cb, &param1};
	obs_source_add_callback(source, &cb);

	// Key 7 matches, so first_cb gets &param1, the source itself and &data.
	obs_source_signal(source, 7, &data);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].which, 1);
	EXPECT_EQ(calls[0].param, &param1);
	EXPECT_EQ(calls[0].source, source);
	EXPECT_EQ(calls[0].data, &data);

	obs_source_signal(source, 8, &data);
	EXPECT_EQ(calls.size(), 1u) << "no record with key 8";
}

TEST_F(KeyedCallbacks, SecondRecordWithExistingKeyIsIgnored)
{
	obs_source_keyed_callback first = {5, first_cb, &param1};
	// Same key 5: the first registration must stay and this one must not replace it.
	obs_source_keyed_callback second = {5, second_cb, &param2};
	obs_source_add_callback(source, &first);
	obs_source_add_callback(source, &second);

	obs_source_signal(source, 5, nullptr);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].which, 1);
	EXPECT_EQ(calls[0].param, &param1);
}

TEST_F(KeyedCallbacks, RecordIsCopiedAtAdd)
{
	obs_source_keyed_callback cb = {1, first_cb, &param1};
	obs_source_add_callback(source, &cb);
	cb.callback = second_cb; // the caller's record may change or go away
	cb.param = &param2;

	// Dispatch still reaches first_cb with &param1, so the source kept its own copy.
	obs_source_signal(source, 1, nullptr);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].which, 1);
	EXPECT_EQ(calls[0].param, &param1);
}

TEST_F(KeyedCallbacks, RemoveTakesOnlyThatKey)
{
	obs_source_keyed_callback a = {1, first_cb, &param1};
	obs_source_keyed_callback b = {2, second_cb, &param2};
	obs_source_keyed_callback c = {3, third_cb, &param3};
	obs_source_add_callback(source, &a);
	obs_source_add_callback(source, &b);
	obs_source_add_callback(source, &c);

	obs_source_remove_callback(source, 42); // absent: changes nothing
	obs_source_remove_callback(source, 2);

	// Signals keys 1, 2 and 3 in order, so only tags 1 and 3 should be recorded.
	for (int key = 1; key <= 3; key++)
		obs_source_signal(source, key, nullptr);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].which, 1);
	EXPECT_EQ(calls[1].which, 3);

	// The key is free again after removal.
	obs_source_add_callback(source, &b);
	obs_source_signal(source, 2, nullptr);
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(calls[2].which, 2);
}

TEST_F(KeyedCallbacks, SignalAfterClearCallsNothing)
{
	obs_source_keyed_callback a = {1, first_cb, &param1};
	obs_source_keyed_callback b = {2, second_cb, &param2};
	obs_source_add_callback(source, &a);
	obs_source_add_callback(source, &b);

	obs_source_clear_callback(source);
	obs_source_signal(source, 1, nullptr);
	obs_source_signal(source, 2, nullptr);
	EXPECT_TRUE(calls.empty());
}

TEST_F(KeyedCallbacks, NullArgumentsAreIgnored)
{
	obs_source_keyed_callback a = {1, first_cb, &param1};
	obs_source_add_callback(nullptr, &a);
	obs_source_add_callback(source, nullptr);
	obs_source_remove_callback(nullptr, 1);
	obs_source_clear_callback(nullptr);
	obs_source_signal(nullptr, 1, nullptr);
	// The add with a null record registered nothing, so even a real source dispatches nothing.
	obs_source_signal(source, 1, nullptr);
	EXPECT_TRUE(calls.empty());
}

TEST_F(KeyedCallbacks, RecordsLeftOnSourceAreFreedWithIt)
{
	obs_source_t *other = obs_source_create(
		"harness_color_source", "with-records", nullptr, nullptr);
	ASSERT_NE(other, nullptr);
	// Ten records, keys 0 through 9, are deliberately left on the source.
	for (int key = 0; key < 10; key++) {
		obs_source_keyed_callback cb = {key, first_cb, &param1};
		obs_source_add_callback(other, &cb);
	}
	obs_source_release(other);
	// The environment's leak check at shutdown fails if the records stay.
	obs_wait_for_destroy_queue();
	// Destruction must free the records without invoking any of them.
	EXPECT_TRUE(calls.empty());
}

// data_null keeps the null-versus-empty difference that the string alone would lose.
struct Report {
	std::string event;
	bool data_null;
	std::string data;
	int kind, value, value2, value3;
};
std::vector<Report> reports;
// Atomic because the hook runs on several threads at once in the concurrency test.
std::atomic<int> report_count{0};

void keep_report(const char *event, const char *data, int kind, int value,
		 int value2, int value3)
{
	// Null pointers become empty strings, since std::string cannot be built from null.
	reports.push_back({event ? event : "", data == nullptr,
			   data ? data : "", kind, value, value2, value3});
}

void count_report(const char *, const char *, int kind, int, int, int)
{
	// Every call passes kind 1, so the sum equals the number of calls.
	report_count.fetch_add(kind, std::memory_order_relaxed);
}

TEST(ReportHook, ArgumentsReachTheHookUnchanged)
{
	reports.clear();
	obs_user_report("before", "x", 1, 2, 3, 4); // no hook yet
	EXPECT_TRUE(reports.empty());

	obs_set_report_func(keep_report);
	// INT_MAX and INT_MIN check that the ints arrive without truncation or sign change.
	obs_user_report("face", "{\"n\":1}", 3, -1, 2147483647,
			-2147483647 - 1);
	obs_user_report("delay", nullptr, 0, 0, 0, 0);

	ASSERT_EQ(reports.size(), 2u);
	EXPECT_EQ(reports[0].event, "face");
	EXPECT_FALSE(reports[0].data_null);
	EXPECT_EQ(reports[0].data, "{\"n\":1}");
	EXPECT_EQ(reports[0].kind, 3);
	EXPECT_EQ(reports[0].value, -1);
	EXPECT_EQ(reports[0].value2, 2147483647);
	EXPECT_EQ(reports[0].value3, -2147483647 - 1);
	EXPECT_EQ(reports[1].event, "delay");
	EXPECT_TRUE(reports[1].data_null);

	obs_set_report_func(nullptr);
	obs_user_report("after", "x", 1, 2, 3, 4);
	EXPECT_EQ(reports.size(), 2u);
}

TEST(ReportHook, CalledFromManyThreadsAtOnce)
{
	report_count = 0;
	obs_set_report_func(count_report);

	// 8 threads times 2000 calls gives an expected total of 16000.
	constexpr int threads = 8, per_thread = 2000;
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([] {
			for (int i = 0; i < per_thread; i++)
				obs_user_report("tick", nullptr, 1, 0, 0, 0);
		});
	for (auto &t : pool)
		t.join();
	obs_set_report_func(nullptr);

	EXPECT_EQ(report_count.load(), threads * per_thread);
}

} // namespace
