// The report code's log texts begin with "【DR】", stored in GBK like the
// SDK's other Chinese texts.
#pragma once

#define ZV_DR_PREFIX \
    "\xA1\xBE"       \
    "DR"             \
    "\xA1\xBF"
#define ZV_DR_TEXT(text) ZV_DR_PREFIX text
