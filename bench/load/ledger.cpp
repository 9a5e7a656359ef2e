#include "ledger.hpp"

namespace load {

void CustomLedger::Sent(const std::map<std::string, Recipe>& objects, bool confirmed) {
  for (const auto& [key, recipe] : objects) {
    KeyHistory& h = keys_[key];
    if (confirmed) {
      h.confirmed = recipe;
      h.unsettled.clear();
    } else {
      h.unsettled.push_back(recipe);
    }
  }
}

void CustomLedger::AppendTo(std::vector<ExpectedObject>& out) const {
  // Keys without a confirmed write are left out.
  for (const auto& [key, h] : keys_)
    if (h.confirmed) out.push_back({key, *h.confirmed, h.unsettled});
}

void CustomLedger::ConfirmedKeys(std::set<std::string>& out) const {
  for (const auto& [key, h] : keys_)
    if (h.confirmed) out.insert(key);
}

}  // namespace load
