/*
 * Pins down the memory rules of the buffer classes: when a block is kept or replaced, where the
 * terminating 0 goes, and which sizes and windows are refused. Many tests hand a buffer a pointer
 * into its own bytes, since assign and append have to work while their source lies in the storage
 * they change. Block addresses are compared to tell a moved window from a copy. The last tests
 * check the per-class object counters against baselines taken at their start.
 */
#include "Network/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace toolkit;

namespace {

// Runs f and returns the exception text when it throws E, "" otherwise.
template <typename E> std::string thrownText(const std::function<void()> &f) {
    // Only E is caught. An exception of another type leaves this function and fails the test, so a
    // matching text also proves the type.
    try {
        f();
    } catch (const E &ex) {
        return ex.what();
    }
    return "";
}

BufferRaw::Ptr rawOfCapacity(size_t capacity) {
    auto buf = BufferRaw::create();
    buf->setCapacity(capacity);
    return buf;
}

} // namespace

TEST(BufferRaw, CreateIsEmpty) {
    auto buf = BufferRaw::create();
    EXPECT_EQ(buf->size(), 0u);
    EXPECT_EQ(buf->getCapacity(), 0u);
    EXPECT_EQ(buf->data(), nullptr);
    EXPECT_EQ(buf->toString(), "");
}

// kept says whether the same block must still be in use after the request.
struct CapacityCase {
    size_t initial;
    size_t request;
    bool kept;
};

TEST(BufferRaw, CapacityRule) {
    // A block is replaced when the request exceeds it, or when it has at least 2048 bytes and the
    // request is at most half of it. So 2048 is kept for 1025 but replaced for 1024, while 2047 is
    // kept even for 1.
    const CapacityCase cases[] = {
        {1000, 10, true},    {1000, 0, true},       {1000, 1000, true},     {1000, 1001, false},
        {2047, 1, true},     {2048, 1, false},      {2048, 1024, false},    {2048, 1025, true},
        {4096, 2048, false}, {4096, 2049, true},    {4096, 4096, true},     {4096, 4097, false},
        {9, 10, false},      {100000, 50001, true}, {100000, 50000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.initial) + ", request " + std::to_string(c.request));
        auto buf = rawOfCapacity(c.initial);
        ASSERT_EQ(buf->getCapacity(), c.initial);
        // At most 5 and never above the request, so no case has to cut the contents and the size
        // must come through unchanged.
        buf->setSize(c.request < 5 ? c.request : 5);
        size_t size = buf->size();
        char *block = buf->data();
        buf->setCapacity(c.request);
        if (c.kept) {
            EXPECT_EQ(buf->data(), block);
            EXPECT_EQ(buf->getCapacity(), c.initial);
        } else {
            // Only the capacity is checked here: an allocator may hand out the old address again,
            // so a changed pointer would prove nothing.
            EXPECT_EQ(buf->getCapacity(), c.request);
        }
        EXPECT_EQ(buf->size(), size);
        // The spare byte past the capacity is there and writable.
        buf->data()[buf->getCapacity()] = 'x';
    }
}

// 1000 is less than half of 4096, so the block is replaced by a smaller one and the size of 3000
// has to be cut to 1000.
TEST(BufferRaw, NewBlockNeverLeavesSizeBeyondCapacity) {
    auto buf = rawOfCapacity(4096);
    buf->setSize(3000);
    buf->setCapacity(1000);
    EXPECT_EQ(buf->getCapacity(), 1000u);
    EXPECT_EQ(buf->size(), 1000u);
    EXPECT_EQ(buf->toString().size(), 1000u);
}

TEST(BufferRaw, SetSizeWithinCapacity) {
    auto buf = rawOfCapacity(64);
    buf->setSize(64);
    EXPECT_EQ(buf->size(), 64u);
    // The refused call must leave the old size in place, which the next line checks.
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { buf->setSize(65); }), "Buffer::setSize out of range");
    EXPECT_EQ(buf->size(), 64u);

    auto empty = BufferRaw::create();
    // Size 0 is valid even with no block allocated; 1 is already out of range.
    empty->setSize(0);
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { empty->setSize(1); }), "Buffer::setSize out of range");
    EXPECT_EQ(empty->size(), 0u);
}

TEST(BufferRaw, AssignTerminates) {
    auto buf = BufferRaw::create();
    // Length 0 means that the source is a C string and is measured up to its 0. The capacity
    // becomes 4: three bytes and the terminator.
    buf->assign("abc", 0);
    EXPECT_EQ(buf->size(), 3u);
    EXPECT_EQ(buf->getCapacity(), 4u);
    EXPECT_EQ(buf->data()[3], '\0');
    EXPECT_EQ(buf->toString(), "abc");

    // Binary bytes with an explicit length, into the kept block.
    buf->assign("x\0y", 3);
    EXPECT_EQ(buf->toString(), std::string("x\0y", 3));
    EXPECT_EQ(buf->getCapacity(), 4u);
    EXPECT_EQ(buf->data()[3], '\0');
}

TEST(BufferRaw, AssignFromItsOwnBytes) {
    std::string pattern;
    for (int i = 0; i < 4000; ++i) {
        pattern.push_back(char('a' + i % 26));
    }
    // The request is too small for the 4096-byte block, so a new block is made
    // while the source still lives in the old one.
    auto buf = BufferRaw::create();
    buf->setCapacity(4096);
    memcpy(buf->data(), pattern.data(), pattern.size());
    buf->setSize(pattern.size());
    // Needs 100 + 1 = 101 bytes, less than half of 4096. The old block must stay alive until the
    // bytes have been copied out of it.
    buf->assign(buf->data() + 10, 100);
    EXPECT_EQ(buf->getCapacity(), 101u);
    EXPECT_EQ(buf->toString(), pattern.substr(10, 100));

    // Overlapping move inside a kept block.
    buf->assign(buf->data() + 1, 50);
    EXPECT_EQ(buf->getCapacity(), 101u);
    EXPECT_EQ(buf->toString(), pattern.substr(11, 50));
    EXPECT_EQ(buf->data()[50], '\0');
}

TEST(BufferLikeString, FromString) {
    BufferLikeString buf(std::string("hello world"));
    EXPECT_EQ(buf.size(), 11u);
    EXPECT_EQ(buf.toString(), "hello world");
    EXPECT_EQ(buf.data()[11], '\0');
    EXPECT_FALSE(buf.empty());
    EXPECT_TRUE(BufferLikeString().empty());
}

TEST(BufferLikeString, AssignWindowOnItsOwnBytes) {
    BufferLikeString buf(std::string("hello world"));
    char *base = buf.data();

    // Length 0 again measures up to the 0, so this selects all 11 bytes and not an empty window.
    buf.assign(base, 0);
    EXPECT_EQ(buf.toString(), "hello world");

    // A range inside the buffer's own string only moves the window: data() points 6 bytes further
    // into the same memory, with no copy.
    buf.assign(base + 6, 5);
    EXPECT_EQ(buf.data(), base + 6);
    EXPECT_EQ(buf.toString(), "world");

    // Dropping a back keeps a 0 after the visible bytes.
    buf.assign(base + 6, 3);
    EXPECT_EQ(buf.data(), base + 6);
    EXPECT_EQ(buf.toString(), "wor");
    EXPECT_EQ(buf.data()[buf.size()], '\0');
}

TEST(BufferLikeString, AssignPastTheEndThrowsAndKeepsTheBuffer) {
    BufferLikeString buf(std::string("hello world"));
    char *base = buf.data();
    // Shows "hello" only, but the bytes behind it still belong to the string, so the limit for the
    // cases below is 11 and not 5.
    buf.assign(base, 5);
    // Ranges that start inside the string (also in its dropped back) and end past it.
    struct Case {
        // {6, 6} would end at 12, one past the string. For {10, SIZE_MAX} the sum wraps round to
        // 9, so a check that just adds start and length would let it through.
        size_t start, len;
    } cases[] = {{0, 12}, {6, 6}, {10, 2}, {10, SIZE_MAX}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.len));
        EXPECT_EQ(thrownText<std::out_of_range>([&] { buf.assign(base + c.start, c.len); }),
                  "BufferLikeString::assign out_of_range");
        EXPECT_EQ(buf.data(), base);
        EXPECT_EQ(buf.size(), 5u);
        EXPECT_EQ(buf.toString(), "hello");
    }
}

TEST(BufferLikeString, AssignOtherBytesCopies) {
    BufferLikeString buf(std::string("hello world"));
    buf.assign(buf.data() + 2, 3);
    std::string other("other bytes");
    // The source is outside the buffer, so its bytes are copied and the old window of 3 bytes at
    // offset 2 no longer applies.
    buf.assign(other.data(), 5);
    EXPECT_NE(buf.data(), other.data());
    EXPECT_EQ(buf.toString(), "other");
    EXPECT_EQ(buf.data()[5], '\0');
    // The window is gone: appending continues right after the copied bytes.
    buf.append("!", 1);
    EXPECT_EQ(buf.toString(), "other!");
}

TEST(BufferLikeString, AppendInsertsBeforeTheDroppedBack) {
    BufferLikeString buf(std::string("abcdef"));
    buf.assign(buf.data(), 4);
    EXPECT_EQ(buf.toString(), "abcd");
    // The visible text ends at index 4, so the X has to follow the 'd' and not the hidden "ef".
    buf.append("X", 1);
    EXPECT_EQ(buf.toString(), "abcdX");
    EXPECT_EQ(buf.data()[buf.size()], '\0');
    buf.append("", 0);
    EXPECT_EQ(buf.toString(), "abcdX");
}

TEST(BufferLikeString, AppendCompactsOnlyAHeadOverHalfTheCapacity) {
    // Room left at the end, so that the appends below never reallocate.
    std::string str;
    // reserve may give more than it is asked for, so the real capacity is read back and every
    // offset is derived from it. The string is long enough to live on the heap, so moving it into
    // the buffer keeps the block and its capacity.
    str.reserve(300);
    size_t capacity = str.capacity();
    str.resize(capacity - 10);
    for (size_t i = 0; i < str.size(); ++i) {
        str[i] = char('A' + i % 26);
    }
    std::string expect = str;

    BufferLikeString buf(std::move(str));
    char *base = buf.data();
    size_t half = capacity / 2;

    // A head of exactly half the capacity stays in place.
    buf.assign(base + half, expect.size() - half);
    buf.append("12", 2);
    EXPECT_EQ(buf.data(), base + half);
    EXPECT_EQ(buf.toString(), expect.substr(half) + "12");

    // One more consumed byte and the next append compacts to the front.
    buf.assign(base + half + 1, buf.size() - 1);
    buf.append("3", 1);
    EXPECT_EQ(buf.data(), base);
    EXPECT_EQ(buf.toString(), expect.substr(half + 1) + "123");
    EXPECT_EQ(buf.data()[buf.size()], '\0');
}

TEST(BufferLikeString, AppendOfItsOwnBytes) {
    std::string str(150, '-');
    for (size_t i = 0; i < str.size(); ++i) {
        str[i] = char('a' + i % 26);
    }
    str.reserve(200);
    std::string expect = str;
    BufferLikeString buf(std::move(str));
    char *base = buf.data();
    buf.assign(base + 120, 30);
    // The source lies in the storage that append changes. The result has to be the 30 visible
    // bytes followed by the first 10 of them, whatever the append moves or reallocates on the way.
    buf.append(buf.data(), 10);
    EXPECT_EQ(buf.toString(), expect.substr(120, 30) + expect.substr(120, 10));
}

TEST(BufferLikeString, Clear) {
    BufferLikeString buf(std::string("hello world"));
    buf.assign(buf.data() + 2, 3);
    // Clearing also resets the window, so the append below starts with an empty text and brings
    // back nothing of "hello world".
    buf.clear();
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.data()[0], '\0');
    buf.append("ab", 2);
    EXPECT_EQ(buf.toString(), "ab");
}

// Length 0 means up to the end of the string: {6, 0} gives "world". Offset 11 is the end itself
// and still valid, with an empty window.
TEST(BufferOffset, Window) {
    struct Case {
        size_t offset, len;
        const char *expect;
    } cases[] = {{6, 0, "world"}, {0, 0, "hello world"}, {0, 5, "hello"},
                 {4, 3, "o w"},   {11, 0, ""},           {10, 1, "d"}};
    for (const auto &c : cases) {
        BufferOffset<std::string> buf(std::string("hello world"), c.offset, c.len);
        EXPECT_EQ(buf.toString(), c.expect) << c.offset << "," << c.len;
        EXPECT_EQ(buf.size(), strlen(c.expect));
        EXPECT_EQ(buf.getCapacity(), buf.size());
    }
}

// The limit is offset + len <= 11. {12, 0} starts past the end, and the sums of the two SIZE_MAX
// cases wrap round to 0, so they need a check that does not overflow.
TEST(BufferOffset, WindowOutsideTheStringIsRefused) {
    struct Case {
        size_t offset, len;
    } cases[] = {{12, 0}, {6, 6}, {0, 12}, {1, SIZE_MAX}, {SIZE_MAX, 1}};
    for (const auto &c : cases) {
        auto text = thrownText<std::out_of_range>(
            [&] { BufferOffset<std::string> buf(std::string("hello world"), c.offset, c.len); });
        // Searched for and not compared whole, so the message may carry further details.
        EXPECT_NE(text.find("BufferOffset window out of range"), std::string::npos)
            << c.offset << "," << c.len;
    }
}

TEST(ObjectStatistic, CountsEveryLevel) {
    auto &buffers = ObjectStatistic<Buffer>::getCounter();
    auto &raws = ObjectStatistic<BufferRaw>::getCounter();
    auto &strings = ObjectStatistic<BufferLikeString>::getCounter();
    // Other buffers may be alive in the process, so only differences from these starting values
    // are checked.
    size_t b0 = buffers, r0 = raws, s0 = strings;
    {
        auto raw = BufferRaw::create();
        EXPECT_EQ(buffers - b0, 1u);
        EXPECT_EQ(raws - r0, 1u);
        EXPECT_EQ(strings - s0, 0u);
        BufferLikeString str;
        BufferOffset<std::string> offset(std::string("x"));
        // raw, str and offset each count as a Buffer, while the counters of the derived classes
        // see only their own kind.
        EXPECT_EQ(buffers - b0, 3u);
        EXPECT_EQ(raws - r0, 1u);
        EXPECT_EQ(strings - s0, 1u);
    }
    EXPECT_EQ(buffers.load(), b0);
    EXPECT_EQ(raws.load(), r0);
    EXPECT_EQ(strings.load(), s0);
}

// A copy has to count itself, because its destructor will count down; otherwise the total would
// end below base. Assignment makes no new object, so a, b and c give 3 and not 4.
TEST(ObjectStatistic, CopiesCount) {
    struct Counted {
        ObjectStatistic<Counted> stat;
    };
    auto &counter = ObjectStatistic<Counted>::getCounter();
    size_t base = counter;
    {
        Counted a;
        Counted b = a;
        Counted c;
        c = a;
        EXPECT_EQ(counter - base, 3u);
    }
    EXPECT_EQ(counter.load(), base);
}
