// Shared pieces of the window-list tests: what fill_window_list put into a
// list property, and window values and descriptions as strings.
#pragma once

#include <obs-window-list.h>

#include <ostream>
#include <string>
#include <vector>

struct Listed {
	std::string name;
	std::string value;
	bool operator==(const Listed &o) const
	{
		return name == o.name && value == o.value;
	}
};
std::ostream &operator<<(std::ostream &os, const Listed &l);

std::vector<Listed> list_windows(int mode, add_window_cb callback = nullptr);

// get_window_info and get_window_descprtion; "<false>" when they fail.
std::string window_info(winlist_window_t w);
std::string description(winlist_window_t w);

// build_window_strings; `null` when all three parts are null.
struct Parts {
	bool null;
	std::string title, cls, exe;
};
Parts split(const char *value);
