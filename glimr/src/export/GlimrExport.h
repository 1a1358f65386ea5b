#pragma once

// Marks what glimr_sdk exports; everything else in the library is hidden.
#define GLIMR_API __attribute__((visibility("default")))
// Keeps one member of an exported class inside the library: for the SDK's
// own callers and its tests, not for hosts.
#define GLIMR_LOCAL __attribute__((visibility("hidden")))
