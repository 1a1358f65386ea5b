#pragma once

// Marks what glimr_sdk exports; everything else in the library is hidden.
#define GLIMR_API __attribute__((visibility("default")))
