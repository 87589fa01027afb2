#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include "test_app.h"

using namespace kibrax::gui;
using namespace kibrax::gui::testing;

TEST(Dispatcher, Builds) { EXPECT_EQ(command_table().size(), 72u); }
