// The entry of every test program: GoogleTest's own, except for how a run
// that did nothing ends. ctest counts an entry as skipped by its exit status
// alone (77), never by its output, so a failing test beside a skipped one,
// or a suite whose set-up failed, still fails its entry.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (const int failed = RUN_ALL_TESTS(); failed != 0) return failed;
    const auto& run = *testing::UnitTest::GetInstance();
    const bool all_skipped = run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count();
    return all_skipped ? 77 : 0;
}
