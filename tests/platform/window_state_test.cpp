// The window-state file's bytes and its reader's verdicts: the file an
// earlier run wrote is read at every start, so its text is held byte for
// byte, and a refused record names what is wrong with it.
#include "platform/framework/window_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quon_lumora::platform::window_state {
namespace {

TEST(WindowStateText, OneCompactObjectPerLabelWithTheTenKeysInOrder) {
    WindowStates states;
    // The values are positional: width, height, x, y, prev_x, prev_y, then maximized, visible,
    // decorated and fullscreen. Neighbouring values differ wherever possible, so most swaps of two
    // keys would change the text.
    states["main"] = {800, 600, -5, 7, 1, -2, true, false, true, false};
    // The ends of the ranges: the largest unsigned 32-bit width, and the largest and smallest
    // signed 32-bit positions. The smallest is written as a subtraction because 2147483648 does
    // not fit an int literal.
    states["aux"] = {4294967295u, 1, 2147483647, -2147483647 - 1, 0, 0, false, true, false, true};
    const std::string text = serialize_window_states(states);
    // Labels come out sorted, aux before main, although main was inserted first.
    EXPECT_EQ(text, R"({"aux":{"width":4294967295,"height":1,"x":2147483647,"y":-2147483648,"prev_x":0,"prev_y":0,)"
                    R"("maximized":false,"visible":true,"decorated":false,"fullscreen":true},)"
                    R"("main":{"width":800,"height":600,"x":-5,"y":7,"prev_x":1,"prev_y":-2,)"
                    R"("maximized":true,"visible":false,"decorated":true,"fullscreen":false}})");
    EXPECT_EQ(parse_window_states(text), states);
    EXPECT_EQ(serialize_window_states({}), "{}");
}

// Both forms are read, but the writer above produces only the object form. Position alone gives an
// array's values their meaning, so the order of the ten must not change.
TEST(WindowStateText, ARecordIsAnObjectOrTheTenValuesInOrder) {
    auto read = parse_window_states(R"({"main":[800,600,-5,7,1,-2,true,false,true,false]})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("main"), (PersistedWindowState{800, 600, -5, 7, 1, -2, true, false, true, false}));
}

TEST(WindowStateText, ARefusalNamesTheWindowAndWhatIsWrong) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The numbers sit one step past a limit where they can: 2147483648 is one above the largest x,
    // and -2147483649 one below the smallest y. A negative height is an integer, so it is called
    // out of range. Where width and fullscreen are both wrong, the earlier one is named. In the
    // last case both records are empty arrays, yet the repeated key is reported and not the
    // missing values.
    const Case cases[] = {
        // Every key is looked for before any value is read.
        {R"({"main":{"width":"wide","x":1}})", "window `main`: missing field `height`"},
        {R"({"main":{"width":1,"height":2,"x":3,"y":4,"prev_x":5,"prev_y":6,"maximized":false,"visible":false,)"
         R"("decorated":true}})",
         "window `main`: missing field `fullscreen`"},
        {R"({"w":["a",600,1,2,3,4,true,false,true,"no"]})", "window `w`: `width` is not an integer"},
        {R"({"w":[1,-600,1,2,3,4,true,false,true,false]})", "window `w`: `height` is out of range"},
        {R"({"w":[1,2,2147483648,2,3,4,true,false,true,false]})", "window `w`: `x` is out of range"},
        {R"({"w":[1,2,3,-2147483649,3,4,true,false,true,false]})", "window `w`: `y` is out of range"},
        {R"({"w":[1,2,3,4,5.5,4,true,false,true,false]})", "window `w`: `prev_x` is not an integer"},
        {R"({"w":[1,2,3,4,5,6,1,false,true,false]})", "window `w`: `maximized` is not a boolean"},
        {R"({"w":[1,2,3,4,5,6,true,false,true,null]})", "window `w`: `fullscreen` is not a boolean"},
        {R"({"w":[1,2,3,4,5,6,true,false,true]})", "window `w`: a record array must hold ten values"},
        {R"({"w":7})", "window `w`: a record must be an object or an array"},
        {"[]", "the window state is not an object"},
        {R"({"w":[],"w":[]})", "duplicate key `w`"},
    };
    for (const auto& c : cases) {
        auto read = parse_window_states(c.text);
        // Stops the test here if the text was accepted, because there is then no error to compare.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quon_lumora::platform::window_state
