#include "src/qxinternedname.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/qxnocaseindex.h"
#include "src/qxstring.h"

namespace {

TEST(QxInternedName, OneCopyPerTextFreedWithItsLastHolder) {
    const size_t before = qxInternedName::CountForTest();
    {
        qxInternedName a("Qorval.MySQL.GlobalStatus.Questions");
        qxInternedName b("Qorval.MySQL.GlobalStatus.Questions");
        qxInternedName louder("QORVAL.MYSQL.GLOBALSTATUS.QUESTIONS");
        EXPECT_EQ(a.c_str(), b.c_str());
        EXPECT_STREQ(louder.c_str(), "QORVAL.MYSQL.GLOBALSTATUS.QUESTIONS");
        EXPECT_NE(a.c_str(), louder.c_str());
        EXPECT_EQ(a.size(), 35u);
        EXPECT_EQ(qxInternedName::CountForTest(), before + 2);

        // Moving hands the copy over; the holder moved from is empty and lets go of nothing.
        qxInternedName moved(std::move(a));
        EXPECT_STREQ(a.c_str(), "");
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(moved.c_str(), b.c_str());
        // Assigning lets go of the old text: louder's copy had no other holder.
        louder = std::move(moved);
        EXPECT_EQ(qxInternedName::CountForTest(), before + 1);
        EXPECT_EQ(louder.c_str(), b.c_str());
        b = qxInternedName("Qorval.MySQL.GlobalStatus.Uptime");
        EXPECT_EQ(qxInternedName::CountForTest(), before + 2);
        EXPECT_STREQ(louder.c_str(), "Qorval.MySQL.GlobalStatus.Questions");

        qxInternedName none(nullptr), empty("");
        EXPECT_STREQ(none.c_str(), "");
        EXPECT_EQ(none.c_str(), empty.c_str());

        // A shared holder is one more holder of the same copy: the copy outlives the first.
        std::unique_ptr<qxInternedName> first(new qxInternedName("Qorval.MySQL.GlobalStatus.Shared_only"));
        const size_t held = qxInternedName::CountForTest();
        qxInternedName shared = first->Share();
        EXPECT_EQ(shared.c_str(), first->c_str());
        EXPECT_EQ(shared.Hash(), NoCaseHash("qorval.mysql.globalstatus.SHARED_ONLY"));
        EXPECT_EQ(qxInternedName::CountForTest(), held);
        first.reset();
        EXPECT_STREQ(shared.c_str(), "Qorval.MySQL.GlobalStatus.Shared_only");
        EXPECT_EQ(qxInternedName::CountForTest(), held);
        EXPECT_STREQ(qxInternedName().Share().c_str(), "");
    }
    EXPECT_EQ(qxInternedName::CountForTest(), before);
}

// Threads taking and letting go of the same names at once (collectors of many servers starting
// together, a server removed while another one starts): every holder reads its own text and no
// copy outlives its holders.
TEST(QxInternedName, ConcurrentHoldersShareAndFreeSafely) {
    const size_t before = qxInternedName::CountForTest();
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back("Qorval.MySQL.GlobalStatus.metric_" + std::to_string(i));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                std::vector<qxInternedName> held;
                for (size_t i = (t + round) % 3; i < texts.size(); i += 1 + (t % 2)) {
                    held.emplace_back(texts[i].c_str());
                    if (texts[i] != held.back().c_str()) ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(qxInternedName::CountForTest(), before);
}

struct Named {
    explicit Named(const char* text) : name(text), hash(NoCaseHash(text)) {}
    qxInternedName name;
    uint64_t hash;
};

// Entries are found in any letter case through every growth of the slots, and a near name or
// one never added is not found.
TEST(QxNoCaseIndex, FindsEveryEntryInAnyLetterCaseAfterGrowing) {
    std::vector<std::unique_ptr<Named>> entries;
    qxNoCaseIndex<Named> index(4);
    EXPECT_EQ(index.Find("x", NoCaseHash("x")), nullptr);
    for (int i = 0; i < 500; ++i) {
        entries.push_back(std::make_unique<Named>(("Qorval.MySQL.GlobalVariable.v" + std::to_string(i)).c_str()));
        index.Add(entries.back().get());
    }
    EXPECT_EQ(index.Count(), 500u);
    for (int i = 0; i < 500; ++i) {
        const std::string shouted = "QORVAL.MYSQL.GLOBALVARIABLE.V" + std::to_string(i);
        EXPECT_EQ(index.Find(shouted.c_str(), NoCaseHash(shouted.c_str())), entries[i].get()) << shouted;
    }
    const char* near = "Qorval.MySQL.GlobalVariable.v5000";
    EXPECT_EQ(index.Find(near, NoCaseHash(near)), nullptr);
    EXPECT_EQ(index.Find("", NoCaseHash("")), nullptr);
}

}  // namespace
