#pragma once
// Controllers contribute the routes of one route group each.

#include "http/request_context.hpp"

#include <string>
#include <string_view>

namespace http {

/// The route group a controller registers on; paths are relative to the group's prefix.
class Router {
 public:
  virtual ~Router() = default;
  /// Appends a route to `method`'s table (the method is upper-cased).
  virtual void Add(std::string_view method, std::string_view path, Handler handler) = 0;
  void Put(std::string_view path, Handler handler) { Add("PUT", path, std::move(handler)); }
};

class Controller {
 public:
  virtual ~Controller() = default;
  /// The prefix of the controller's route group.
  virtual std::string Name() const = 0;
  /// Adds the controller's routes to `router`; cannot fail.
  virtual void Register(Router& router) = 0;
};

}  // namespace http
