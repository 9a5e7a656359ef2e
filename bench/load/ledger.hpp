#pragma once
// What the store must hold after the load: every object a 200 answer confirmed, with
// the recipe of its bytes.

#include "content.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace load {

/// The history of one object key that several requests write (a quiz's script, style
/// sheet and fonts). Requests to a key come one after another from one client, so the
/// store must hold the last confirmed bytes, unless a later request that got no 200
/// (its outcome unknown) replaced them.
struct KeyHistory {
  std::optional<Recipe> confirmed;
  std::vector<Recipe> unsettled;  // sent after the confirmed one, without a 200
};

struct ExpectedObject {
  std::string key;
  Recipe confirmed;
  std::vector<Recipe> alsoPossible;
};

/// The keys one customization client writes, all of its own quiz.
class CustomLedger {
 public:
  void Sent(const std::map<std::string, Recipe>& objects, bool confirmed);
  void AppendTo(std::vector<ExpectedObject>& out) const;
  /// The keys that some request answered 200 wrote.
  void ConfirmedKeys(std::set<std::string>& out) const;

 private:
  std::map<std::string, KeyHistory> keys_;
};

}  // namespace load
