// A program that carries the library's objects and loads the virtual bus
// plug-in holds one copy of the library: the plug-in's calls reach the
// program's, and the shared library is never loaded beside it.
#include "virtual_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using namespace qelva::test;

bool mapped(const std::string &fileName) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/" + fileName) != std::string::npos)
            return true;
    return false;
}

class StaticHost : public VirtualBus {};

TEST_F(StaticHost, PluginReachesThisCopyOfTheLibrary) {
    QelvaHandle sender = open(9);
    QelvaHandle receiver = openReceiver(9);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    FrameRecord out = frame(0x123, 7);
    int32_t count = 1;
    ASSERT_EQ(canSend(sender, &out, &count), QELVA_SUCCESS);
    FrameRecord in{};
    count = 1;
    ASSERT_EQ(canRead(receiver, &in, &count, nullptr), QELVA_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(counterOf(in), 7u);

    EXPECT_TRUE(mapped("libqelva_virtual.so"));
    EXPECT_FALSE(mapped("libqelva.so.5")) << "a second copy of the library was loaded";
}

} // namespace
