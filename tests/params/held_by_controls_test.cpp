// The parameter block as the window's editing controls hold it: what HeldByControls computes for
// the command line must be what the window's controls make of a block (SetFormA, then set_var).
#include "params/parameter_block.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <random>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

class HeldByControlsTest : public MainWindowTest {};

TEST_F(HeldByControlsTest, IsWhatTheWindowsControlsMakeOfABlock) {
    build();
    std::vector<ParameterBlock> blocks;
    ParameterBlock b{};
    blocks.push_back(b);
    b.fill(0xFF);
    blocks.push_back(b);
    std::mt19937 random(7);
    for (int n = 0; n < 40; ++n) {
        for (std::uint8_t& byte : b) byte = static_cast<std::uint8_t>(random());
        blocks.push_back(b);
    }
    for (const ParameterBlock& block : blocks) {
        form->ParameterBlock = block;
        form->SetFormA();
        form->set_var();
        EXPECT_EQ(form->ParameterBlock, HeldByControls(block));
    }
}

} // namespace
