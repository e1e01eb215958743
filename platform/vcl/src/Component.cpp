// Components and their owners: an owner destroys what it owns, last created
// first.
#include <algorithm>

#include "vcl/Types.h"

namespace vcl {

TComponent::TComponent(TComponent* Owner) : owner_(Owner)
{
    if (owner_) owner_->owned_.push_back(this);
}

TComponent::~TComponent()
{
    DestroyComponents();
    if (owner_) {
        auto& siblings = owner_->owned_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

void TComponent::DestroyComponents()
{
    // Last created first, so that a control goes before the one holding it.
    while (!owned_.empty()) {
        TComponent* last = owned_.back();
        owned_.pop_back();
        last->owner_ = nullptr;
        delete last;
    }
}

}  // namespace vcl
