// The error text is kept per thread: concurrent failing packs each read
// their own text back.
#include "kdx_test_util.hpp"

#include <atomic>
#include <thread>

using namespace kdxtest;

TEST(KdxThreads, ErrorTextPerThread) {
    Metalib lib;
    const KDXMeta* widths = lib["Widths"];
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            // each thread fails on its own refer value
            Bytes h(KDXT_Widths_SIZE);
            put<int32_t>(h, KDXT_Widths_n4, 10 + t);
            std::string want =
                "; invalid refer value: expect refer_value<" + std::to_string(10 + t) + ">";
            for (int i = 0; i < 300; i++) {
                Bytes net(64);
                KDXData n{(char*)net.data(), 64};
                KDXData hd{(char*)h.data(), (uint32_t)h.size()};
                if (kdx_net_pack(widths, &n, &hd, 0) != KDX_ERR_REFER ||
                    std::string(kdx_get_error_text()).rfind(want, 0) != 0)
                    wrong++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, wrong.load());
}
