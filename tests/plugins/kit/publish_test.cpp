// The kit's publication: a thread that finds the plug-in's table in a block
// (with an acquire load, as the library's dispatch does) finds its extension
// too. Run under the thread sanitizer, a plain store of either would show.
#include "publish.h"
#include "slot_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace qelva::kit;

// Races a reader thread against publish to check the order in which a block's two pointers become
// visible, then checks the argument rules of the table that backendOps builds. The reader polls
// the block's table pointer, and once it sees the plug-in's table, the extension must lead back to
// this owner. The bus behind the table does nothing and succeeds, so a refusal in the later tests
// comes from the kit and not from the bus.
struct Owner {
    ExtensionRecord<Owner> extension{PLUGIN_MAGIC, this};
};

// Declares no OVERLAPPED constant, unlike a bus with overlapped support, so backendOps fills those
// slots with functions that refuse.
struct NullBus {
    static QelvaResult close(HandleBlock *) { return QELVA_SUCCESS; }
    template <typename Record>
    static QelvaResult receive(HandleBlock *, Record *, int32_t *, bool) {
        return QELVA_SUCCESS;
    }
    template <typename Record> static QelvaResult send(HandleBlock *, const Record *, int32_t *) {
        return QELVA_SUCCESS;
    }
    static QelvaResult status(HandleBlock *, StatusRecord *) { return QELVA_SUCCESS; }
    static QelvaResult command(HandleBlock *, uint32_t, void *) { return QELVA_SUCCESS; }
};

constexpr BackendOps NULL_OPS = backendOps<NullBus>();
const BackendOps DEVICE_OPS{}; // what the block carries before the plug-in takes it

TEST(KitPublish, TheTableIsSeenOnlyWithItsExtension) {
    constexpr int ROUNDS = 2000;
    // A single round may miss the moment between the two stores, so the race is run many times,
    // each with a fresh block and owner.
    for (int round = 0; round < ROUNDS; ++round) {
        HandleBlock block{};
        block.ops = &DEVICE_OPS;
        Owner owner;
        // Holds the reader back until the block is about to be published, so that its polling
        // overlaps the stores.
        std::atomic<bool> go{false};
        std::thread reader([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            // Bounded, so a reader that never sees the table ends without a check instead of
            // hanging the join.
            for (int look = 0; look < 100000; ++look) {
                // The acquire load is what lets the plain read of pluginExtension below see the
                // value stored before the table.
                const BackendOps *ops = __atomic_load_n(&block.ops, __ATOMIC_ACQUIRE);
                if (ops == &NULL_OPS) {
                    EXPECT_EQ(block.pluginExtension, &owner.extension);
                    EXPECT_EQ(&ownerOf<Owner>(&block), &owner);
                    return;
                }
            }
        });
        go.store(true, std::memory_order_release);
        publish(&block, &owner.extension, &NULL_OPS);
        // The reader refers to block and owner, so it must end before they go out of scope.
        reader.join();
    }
}

TEST(KitSlotTable, EveryOperationChecksItsCountAndBuffer) {
    HandleBlock block{};
    FrameRecordX records[1]{};
    int32_t negative = -1, some = 1, none = 0;
    EXPECT_EQ(NULL_OPS.take(&block, nullptr, &some), QELVA_INVALID_PARAMETER);
    EXPECT_EQ(NULL_OPS.takeX(&block, records, &negative), QELVA_INVALID_PARAMETER);
    EXPECT_EQ(NULL_OPS.sendT(&block, nullptr, &negative), QELVA_INVALID_PARAMETER);
    // A null buffer is accepted when the count is zero, as nothing is read from it.
    EXPECT_EQ(NULL_OPS.send(&block, nullptr, &none), QELVA_SUCCESS);
    EXPECT_EQ(NULL_OPS.ioctl(&block, QELVA_CMD_SET_BAUDRATE, nullptr), QELVA_INVALID_PARAMETER);
    // Without overlapped support the overlapped forms are refused.
    auto *overlapped = reinterpret_cast<QelvaOverlapped *>(records);
    EXPECT_EQ(NULL_OPS.readX(&block, records, &some, overlapped), QELVA_NOT_SUPPORTED);
    EXPECT_EQ(NULL_OPS.write(&block, nullptr, &some, overlapped), QELVA_NOT_SUPPORTED);
    // Starts at 5 to show that a refused call still sets the count to zero.
    int32_t count = 5;
    EXPECT_EQ(NULL_OPS.getOverlappedResultT(&block, overlapped, &count, 0), QELVA_NOT_SUPPORTED);
    EXPECT_EQ(count, 0);
    for (const void *slot :
         {(const void *)NULL_OPS.close, (const void *)NULL_OPS.getOverlappedResultX,
          (const void *)NULL_OPS.writeX, (const void *)NULL_OPS.status})
        EXPECT_NE(slot, nullptr);
}

TEST(KitSlotTable, EntryChecks) {
    HandleBlock block{};
    // The net may go up to 255, and the second and third arguments may reach the limit given last
    // but not pass it. Each line below breaks one rule: net 256, either size one too high, or no
    // place to store the handle.
    EXPECT_TRUE(validOpen(255, 10, 65536, &block, 65536));
    EXPECT_FALSE(validOpen(256, 10, 10, &block, 65536));
    EXPECT_FALSE(validOpen(0, 65537, 10, &block, 65536));
    EXPECT_FALSE(validOpen(0, 10, 65537, &block, 65536));
    EXPECT_FALSE(validOpen(0, 10, 10, nullptr, 65536));
}

} // namespace
