// Objects and components: a component joins its owner's list when created, leaves it when
// destroyed, and an owner destroys what it still owns when it is destroyed itself.
#pragma once

#include "vcl/System.h"

#include <functional>
#include <vector>

class VCL_API TObject {
  public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class VCL_API TComponent : public TObject {
  public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int Index) const { return FComponents.at(Index); }

    /// The component's name, as the form's layout gives it ("Button1"); empty by default.
    const String& Name() const { return FName; }
    virtual void SetName(const String& Value) { FName = Value; }

  protected:
    /// Destroys every component this one still owns, the last created first. Derived classes
    /// call it from their destructor when what they own must go before their own parts.
    void DestroyComponents();

  private:
    TComponent* FOwner;
    std::vector<TComponent*> FComponents;
    String FName;
};
