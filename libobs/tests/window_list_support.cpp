/*
 * Wraps the window-list functions so tests can compare plain strings. list_windows fills a
 * throwaway list property with fill_window_list and copies out each item's name and string value.
 * window_info and description turn a dstr result into a string, and split runs
 * build_window_strings and copies its three parts. Each wrapper frees what the core handed back
 * before returning, so the leak check at the end of the test program can see nothing left over.
 */
#include "window_list_support.hpp"

#include <util/bmem.h>

#include <gtest/gtest.h>

std::ostream &operator<<(std::ostream &os, const Listed &l)
{
	return os << "{" << l.name << " = " << l.value << "}";
}

std::vector<Listed> list_windows(int mode, add_window_cb callback)
{
	obs_properties_t *props = obs_properties_create();
	obs_property_t *list = obs_properties_add_list(props, "window",
						       "Window",
						       OBS_COMBO_TYPE_LIST,
						       OBS_COMBO_FORMAT_STRING);
	fill_window_list(list, mode, callback);

	std::vector<Listed> out;
	for (size_t i = 0; i < obs_property_list_item_count(list); i++)
		out.push_back({obs_property_list_item_name(list, i),
			       obs_property_list_item_string(list, i)});
	obs_properties_destroy(props);
	return out;
}

static std::string dstr_result(bool ok, struct dstr *out)
{
	// A failed call reads "<false>", and a success whose dstr never got an array reads as an empty
	// string; out is freed in both cases.
	std::string s = ok ? (out->array ? out->array : "") : "<false>";
	dstr_free(out);
	return s;
}

std::string window_info(winlist_window_t w)
{
	struct dstr out = {};
	bool ok = get_window_info(&out, w);
	return dstr_result(ok, &out);
}

std::string description(winlist_window_t w)
{
	struct dstr out = {};
	bool ok = get_window_descprtion(&out, w);
	return dstr_result(ok, &out);
}

Parts split(const char *value)
{
	char *cls = nullptr, *title = nullptr, *exe = nullptr;
	build_window_strings(value, &cls, &title, &exe);
	Parts p{};
	p.null = !cls && !title && !exe;
	if (!p.null) {
		// A mix of null and non-null parts fails the current test, but the parts are still
		// returned with nulls read as empty.
		EXPECT_TRUE(cls && title && exe) << "partly null for " << value;
		p.title = title ? title : "";
		p.cls = cls ? cls : "";
		p.exe = exe ? exe : "";
	}
	bfree(cls);
	bfree(title);
	bfree(exe);
	return p;
}
