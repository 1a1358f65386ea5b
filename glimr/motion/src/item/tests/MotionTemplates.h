// Motion templates for tests: folders made by the template generator
// (tools/make_motion_template.py) under a private folder, and the colours
// it gives each frame.
#pragma once

#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/process.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace motion_test {

// Frame i's colour, R, G, B, A, as the generator fills it.
inline std::array<uint8_t, 4> frameColour(int index) {
    return {uint8_t((53 * index + 17) % 256), uint8_t((97 * index + 101) % 256),
            uint8_t((29 * index + 211) % 256), 255};
}

// Runs the generator with --out `dir` and `args`; false (with its error
// output in the failure message) when it fails.
inline ::testing::AssertionResult makeTemplate(const std::string& dir,
                                               const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", MOTION_TEMPLATE_GENERATOR, "--out", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    peers::ProcessOptions options;
    const std::string errors = dir + ".err";
    options.err = peers::Sink::File(errors);
    const int status = peers::Run(argv, std::chrono::seconds(120), options);
    if (status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "template generator exited " << status << ": " << peers::ReadText(errors);
}

}  // namespace motion_test
