// Components: the owner's list, freeing what it owns, and leaving the list when freed.
#include "vcl/Classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records its name in `log` when destroyed.
class Tracked : public TComponent {
  public:
    // The log is held by reference and written to by the destructor, so it has to outlive every
    // Tracked, including those an owner frees.
    Tracked(TComponent* AOwner, std::vector<std::string>& log, std::string name)
        : TComponent(AOwner), m_log(log), m_name(std::move(name)) {}
    // This body runs before the TComponent destructor, which frees the owned components. An
    // owner's name is therefore logged ahead of the names of what it owns.
    ~Tracked() override { m_log.push_back(m_name); }

  private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

TEST(Component, JoinsItsOwnersListInCreationOrder) {
    TComponent owner(nullptr);
    TComponent first(&owner);
    TComponent second(&owner);
    TComponent stranger(nullptr);
    ASSERT_EQ(owner.ComponentCount(), 2);
    EXPECT_EQ(owner.Components(0), &first);
    EXPECT_EQ(owner.Components(1), &second);
    EXPECT_EQ(first.Owner(), &owner);
    EXPECT_EQ(stranger.Owner(), nullptr);
    // Valid indexes run from 0 to ComponentCount() - 1, so with two components 2 is the first one
    // refused.
    EXPECT_THROW(owner.Components(2), std::out_of_range);
}

TEST(Component, OwnerFreesWhatItStillOwnsLastFirstAndNestedOnes) {
    std::vector<std::string> log;
    auto* owner = new Tracked(nullptr, log, "owner");
    auto* a = new Tracked(owner, log, "a");
    new Tracked(a, log, "a.child");
    new Tracked(owner, log, "b");
    new Tracked(owner, log, "c");
    delete owner;
    // The owner logs itself, then its base destructor frees c, b and a, the newest first. In turn
    // a logs itself before freeing its own child.
    EXPECT_EQ(log, (std::vector<std::string>{"owner", "c", "b", "a", "a.child"}));
}

TEST(Component, FreedComponentLeavesItsOwnersListAndIsNotFreedTwice) {
    std::vector<std::string> log;
    {
        // Lives in an inner block, so the owner is destroyed before the log is compared.
        Tracked owner(nullptr, log, "owner");
        auto* a = new Tracked(&owner, log, "a");
        auto* b = new Tracked(&owner, log, "b");
        new Tracked(&owner, log, "c");
        delete b;
        ASSERT_EQ(owner.ComponentCount(), 2);
        EXPECT_EQ(owner.Components(0), a);
        EXPECT_EQ(owner.Components(1)->Owner(), &owner);
    }
    // b is logged once, by its own delete. The owner then frees only what is still in its list, c
    // before a.
    EXPECT_EQ(log, (std::vector<std::string>{"b", "owner", "c", "a"}));
}

TEST(Component, KeepsItsName) {
    TComponent component(nullptr);
    EXPECT_TRUE(component.Name().empty());
    component.SetName(u"Button1");
    EXPECT_EQ(component.Name(), u"Button1");
}

} // namespace
