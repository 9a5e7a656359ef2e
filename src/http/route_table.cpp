/*
 * Builds and queries the per-method route lists. GroupRouter::Add joins prefix and path, then
 * RouteTables::AddRoute picks the table by upper-cased method and stores the path as given beside
 * its RoutingPath key. MethodsMatching compares keys exactly, so its argument must already have
 * gone through RoutingPath. The tables take no lock, so adding has to be over before other threads
 * read them.
 */
#include "http/route_table.hpp"

#include "http/text.hpp"

#include <algorithm>

namespace http {
std::optional<std::size_t> MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == method) return i;
  return std::nullopt;
}

std::string JoinRoutePath(std::string_view prefix, std::string_view path) {
  std::string full;
  if (path.empty()) {
    // With no path the prefix keeps its trailing slash: ("quiz/", "") gives "/quiz/".
    full = prefix;
  } else {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    full = prefix;
    if (path.front() != '/') full += '/';
    full += path;
  }
  if (full.empty() || full.front() != '/') full.insert(full.begin(), '/');
  return full;
}

std::string RoutingPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string key = AsciiLower(path);
  // Only an empty path gets here empty, since the loop above leaves the last character: "/Quiz//"
  // becomes "/quiz" and "//" becomes "/".
  if (key.empty()) key = "/";
  return key;
}

std::string JoinMethods(const std::vector<std::string_view>& methods) {
  std::string out;
  for (const auto m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void RouteTables::AddMiddleware(core::Middleware mw) {
  middleware_ = std::move(mw);
  // The entry takes the next place in each table, so routes added earlier stay ahead of it.
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    tables_[i].push_back(RouteEntry{std::string(kMethods[i]), "/", "/", true, {}});
}

bool RouteTables::AddRoute(std::string_view method, std::string path, Handler handler) {
  std::string upper = AsciiUpper(method);
  const auto index = MethodIndex(upper);
  if (!index) return false;
  // The key must be made before `path` is moved into the entry.
  std::string key = RoutingPath(path);
  tables_[*index].push_back(
      RouteEntry{std::move(upper), std::move(path), std::move(key), false, std::move(handler)});
  return true;
}

std::string RouteTables::RouteList() const {
  std::string out = "Registered routes:\n";
  for (const auto& table : tables_)
    for (const auto& entry : table) out += entry.method + " " + entry.path + "\n";
  return out;
}

std::size_t RouteTables::EntryCount() const {
  std::size_t n = 0;
  for (const auto& table : tables_) n += table.size();
  return n;
}

std::vector<std::string_view> RouteTables::MethodsMatching(std::string_view key) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    const auto& table = tables_[i];
    // Middleware entries carry the key "/" in every table; counting them would make all nine
    // methods match "/".
    if (std::any_of(table.begin(), table.end(),
                    [&](const RouteEntry& e) { return !e.middleware && e.key == key; }))
      out.push_back(kMethods[i]);
  }
  return out;
}

void GroupRouter::Add(std::string_view method, std::string_view path, Handler handler) {
  std::string full = JoinRoutePath(prefix_, path);
  // The callback may be empty; otherwise it gets the method as passed in and the joined path.
  if (!tables_.AddRoute(method, full, std::move(handler)) && onUnknown_) onUnknown_(method, full);
}

}  // namespace http
